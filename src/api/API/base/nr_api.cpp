// The error base of the library's objects, the library's error type and the
// library's module description.
#include "nr_api.h"

#include <cstdio>
#include <cstring>

#include <mutex>

#include "nr_api_res.h"
#include "nr_module_info.h"
#include "nr_spath_imp.h"

namespace {

// The message texts for an error: a client that never made a system path
// (the client API alone) still reads them from the message file. The path
// object made for it lives as long as the process.
nrResourceMgr* ErrorResources()
{
    nrResourceMgr* res = nrResManager();
    if (res && res->IsStarted()) return res;
    static std::once_flag once;
    static nrSPathImp* texts = nullptr;
    std::call_once(once, [] {
        texts = new nrSPathImp();
        // The installation's texts, wherever the program was started.
        texts->FindInstallForTexts();
        texts->InitResource();
    });
    return nrResManager();
}

}  // namespace

nrApiError::nrApiError(int code, const char* text) noexcept : m_Code(code)
{
    m_Text[0] = '\0';
    if (text) snprintf(m_Text, sizeof m_Text, "%s", text);
}

nrApi::nrApi() noexcept : m_GError(0), m_Error(0)
{
    m_ErrorText[0] = '\0';
}

nrApi::~nrApi() = default;

int nrApi::MessageId(int code) noexcept
{
    // Codes 5 and 6 take 1008 and 1007 in this order; 17 to 19 and 21 and
    // above have no text of their own.
    static constexpr int kIds[] = {1000, 1003, 1004, 1005, 1006, 1008, 1007, 1009, 1010,
                                   1011, 1012, 1013, 1014, 1015, 1016, 1017, 1018};
    if (code >= 0 && code < static_cast<int>(sizeof kIds / sizeof kIds[0])) return kIds[code];
    if (code == 20) return 1019;
    return -1;
}

const char* nrApi::GetErrorText()
{
    nrResourceMgr* res = ErrorResources();
    if (!res || !res->IsStarted()) return "Unknown Error (Resources Not Loaded)";
    int id = MessageId(m_Error);
    if (id >= 0) return res->GetString(id);
    snprintf(m_ErrorText, sizeof m_ErrorText, "#%d %s", m_Error, res->GetString(1020));
    return m_ErrorText;
}

int nrApi::TranslateError(int status) noexcept
{
    switch (status) {
    case NRAPI_SOCK_TIMEOUT:
        m_GError = 0;
        return NRAPI_ERR_TIMEOUT;
    case NRAPI_SOCK_STATUS1:
        m_GError = 0;
        return 2;
    case NRAPI_SOCK_STATUS2:
        m_GError = 0;
        return 3;
    default:
        m_GError = status;
        return NRAPI_ERR_SOCKET;
    }
}

void nrApi::ThrowError(int code)
{
    m_Error = code;
    throw nrApiError(code, GetErrorText());
}

void nrGetModuleInfo(tag_nrModuleInfo& info)
{
    memset(&info, 0, sizeof info);
    info.Type = 1;
    info.VersionMajor = 2016;
    info.VersionMinor = 0;
    info.VersionPoint = 0;
    info.VersionBuild = 1727;
    snprintf(info.Platform, sizeof info.Platform, "%s", "Linux");
}
