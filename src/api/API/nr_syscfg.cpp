// nr_syscfg.cpp: the system configuration file "quorvel.xml".
#include "nr_syscfg.h"

#include "g_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Keeps the general, timer and log settings in three structures and moves them to and from
// sections of an XML tree. Reading sets each group to its defaults and then overwrites them from
// its section, so an absent section counts as success with defaults. Writing goes the other way:
// each section is reset and filled from its structure. SaveConfiguration first merges with the
// file on disk, then lets Save put the three sections into the tree, and writes the result out
// last.
constexpr int16_t kDefaultManagerPort = 3234;
constexpr int16_t kDefaultServerPort = 3233;
constexpr uint32_t kDefaultMaxBlockSize = 128000;
constexpr uint32_t kDefaultNetworkMask = 0xFFFFFF00u;  // 255.255.255.0
constexpr int32_t kDefaultAckTimeout = 20000;
constexpr int32_t kDefaultAckRetries = 6;
constexpr int32_t kDefaultFastTimeout = 4000;
constexpr uint32_t kDefaultLogMaxFileSize = 10485760;  // 10 MiB

// SaveConfiguration compares this with the root element of an existing file and refuses to
// overwrite a file with another root.
constexpr char kRootName[] = "SystemConfiguration";

// Reads a required signed switch into an unsigned field.
bool GetSwitch(const nrXml& xml, TiXmlNode* section, const char* name, uint32_t* field)
{
    int value = 0;
    // The text is read as a signed int and then converted, so -1 is stored as 0xFFFFFFFF. When the
    // value cannot be read, the field keeps what it had.
    if (!xml.GetValue(section, name, &value))
        return false;
    *field = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

nrXmlSystemCfg::nrXmlSystemCfg()
{
    nrXmlSystemCfg::SetDefaults();
}

nrXmlSystemCfg::nrXmlSystemCfg(const char* path) : nrXml(path)
{
    // The defaults come first because Load can stop before it reaches the later groups, and those
    // would otherwise be uninitialized. The qualified calls name this class's own versions; a
    // constructor would not dispatch to a derived class anyway.
    nrXmlSystemCfg::SetDefaults();
    if (!nrXmlSystemCfg::Load())
        ThrowError(NRAPI_ERR_LOAD);
}

nrXmlSystemCfg::nrXmlSystemCfg(const nrXml& other) : nrXml(other)
{
    nrXmlSystemCfg::SetDefaults();
    if (!nrXmlSystemCfg::Load())
        ThrowError(NRAPI_ERR_LOAD);
}

nrXmlSystemCfg::~nrXmlSystemCfg() = default;

bool nrXmlSystemCfg::CreateBasic()
{
    return nrXml::CreateBasic();
}

// ---------------------------------------------------------------------------
// defaults

void nrXmlSystemCfg::SetDefaults()
{
    // The structures are cleared as a whole before the Init functions assign their fields one by
    // one, so a field without a default of its own starts as zero.
    std::memset(&m_General, 0, sizeof(m_General));
    std::memset(&m_Timer, 0, sizeof(m_Timer));
    std::memset(&m_Log, 0, sizeof(m_Log));
    InitGeneral(&m_General);
    InitTime(&m_Timer);
    InitLog(&m_Log);
}

void nrXmlSystemCfg::InitGeneral(GeneralSettings* settings)
{
    if (!settings)
        return;
    settings->ManagerPort = kDefaultManagerPort;
    settings->ServerPort = kDefaultServerPort;
    settings->MaxBlockSize = kDefaultMaxBlockSize;
    // The mask is held in host byte order; GetGeneralCfg and SetGeneralCfg convert it from and to
    // network order.
    settings->NetworkMask = kDefaultNetworkMask;
    std::memset(settings->HttpRedirection, 0, sizeof(settings->HttpRedirection));
}

void nrXmlSystemCfg::InitTime(TimeSettings* settings)
{
    if (!settings)
        return;
    settings->AckTimeout = kDefaultAckTimeout;
    settings->AckRetries = kDefaultAckRetries;
    settings->FastTimeout = kDefaultFastTimeout;
}

void nrXmlSystemCfg::InitLog(LogSettings* settings)
{
    if (!settings)
        return;
    settings->LogError = 1;
    settings->LogWarning = 1;
    settings->LogInfo = 1;
    settings->LogDebug = 0;
    settings->LogDebugex = 0;
    settings->LogMaxFileSize = kDefaultLogMaxFileSize;
}

// ---------------------------------------------------------------------------
// reading

bool nrXmlSystemCfg::Load()
{
    // The groups are read in this order and the first failure ends the chain, so the groups after
    // it keep the values they had before the call.
    return nrXml::Load() && GetGeneralCfg() && GetTimerCfg() && GetLogCfg();
}

bool nrXmlSystemCfg::GetGeneralCfg()
{
    // Going back to the defaults first means that a reload of a tree without this section does not
    // keep values from an earlier one.
    InitGeneral(&m_General);
    TiXmlNode* section = FindPath(NR_SYSCFG_GENERAL);
    if (!section)
        return true;
    // Once the section exists, the two ports, the block size and the mask are all required. A
    // failure part way leaves the fields read so far changed.
    if (!GetValue(section, "ManagerPort", &m_General.ManagerPort) ||
        !GetValue(section, "ServerPort", &m_General.ServerPort) ||
        !GetValue(section, "MaxBlockSize", &m_General.MaxBlockSize))
        return false;
    char mask[64];
    if (!GetValue(section, "NetworkMask", mask, sizeof(mask)))
        return false;
    // Not an IPv4 address: inet_addr's error value, all ones.
    m_General.NetworkMask = ntohl(inet_addr(mask));
    // The redirection is optional: its result is ignored, and InitGeneral has already zeroed the
    // field.
    GetValue(section, "HttpRedirection", m_General.HttpRedirection,
             sizeof(m_General.HttpRedirection));
    return true;
}

bool nrXmlSystemCfg::GetTimerCfg()
{
    InitTime(&m_Timer);
    TiXmlNode* section = FindPath(NR_SYSCFG_TIMER);
    if (!section)
        return true;
    // As in the general group, a section that exists must hold all three values.
    return GetValue(section, "AckTimeout", &m_Timer.AckTimeout) &&
           GetValue(section, "AckRetries", &m_Timer.AckRetries) &&
           GetValue(section, "FastTimeout", &m_Timer.FastTimeout);
}

bool nrXmlSystemCfg::GetLogCfg()
{
    InitLog(&m_Log);
    TiXmlNode* section = FindPath(NR_SYSCFG_LOG);
    if (!section)
        return true;
    if (!GetSwitch(*this, section, "LogError", &m_Log.LogError) ||
        !GetSwitch(*this, section, "LogWarning", &m_Log.LogWarning) ||
        !GetSwitch(*this, section, "LogInfo", &m_Log.LogInfo) ||
        !GetSwitch(*this, section, "LogDebug", &m_Log.LogDebug) ||
        !GetSwitch(*this, section, "LogDebugex", &m_Log.LogDebugex))
        return false;
    // A section written before the size existed: rotation off.
    unsigned int size = 0;
    // A missing size gives 0 here, not the 10485760 set by InitLog; that default remains when the
    // whole section is absent.
    if (!GetValue(section, "LogMaxFileSize", &size))
        size = 0;
    m_Log.LogMaxFileSize = size;
    return true;
}

// ---------------------------------------------------------------------------
// writing

bool nrXmlSystemCfg::SetGeneralCfg()
{
    TiXmlNode* section = ResetPath(NR_SYSCFG_GENERAL);
    if (!section)
        return false;
    in_addr address{};
    address.s_addr = htonl(m_General.NetworkMask);
    char mask[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &address, mask, sizeof(mask)))
        return false;
    char redirection[sizeof(m_General.HttpRedirection)];
    CopyText(redirection, sizeof(redirection), m_General.HttpRedirection);  // field may be unterminated
    // The value names must match those GetGeneralCfg looks up, or the next Load fails on the
    // required ones. The first value that cannot be added ends the chain.
    return AddValue(section, "ManagerPort", static_cast<short>(m_General.ManagerPort)) &&
           AddValue(section, "ServerPort", static_cast<short>(m_General.ServerPort)) &&
           AddValue(section, "MaxBlockSize", static_cast<unsigned int>(m_General.MaxBlockSize)) &&
           AddValue(section, "NetworkMask", static_cast<const char*>(mask)) &&
           AddValue(section, "HttpRedirection", static_cast<const char*>(redirection));
}

bool nrXmlSystemCfg::SetTimerCfg()
{
    TiXmlNode* section = ResetPath(NR_SYSCFG_TIMER);
    if (!section)
        return false;
    return AddValue(section, "AckTimeout", static_cast<int>(m_Timer.AckTimeout)) &&
           AddValue(section, "AckRetries", static_cast<int>(m_Timer.AckRetries)) &&
           AddValue(section, "FastTimeout", static_cast<int>(m_Timer.FastTimeout));
}

bool nrXmlSystemCfg::SetLogCfg()
{
    TiXmlNode* section = ResetPath(NR_SYSCFG_LOG);
    if (!section)
        return false;
    // The switches go out as signed ints, matching GetSwitch, so a stored 0xFFFFFFFF is written as
    // -1 and reads back unchanged.
    return AddValue(section, "LogError", static_cast<int>(m_Log.LogError)) &&
           AddValue(section, "LogWarning", static_cast<int>(m_Log.LogWarning)) &&
           AddValue(section, "LogInfo", static_cast<int>(m_Log.LogInfo)) &&
           AddValue(section, "LogDebug", static_cast<int>(m_Log.LogDebug)) &&
           AddValue(section, "LogDebugex", static_cast<int>(m_Log.LogDebugex)) &&
           AddValue(section, "LogMaxFileSize", static_cast<unsigned int>(m_Log.LogMaxFileSize));
}

bool nrXmlSystemCfg::AddAppDetails()
{
    TiXmlNode* root = FindPath(NR_SYSCFG_ROOT);
    return root && AddItem(root, "AppDetails") != nullptr;
}

bool nrXmlSystemCfg::Save()
{
    if (!nrXml::Save())
        return false;
    // This is noted before the sections are added, because afterwards the tree has children in
    // either case. The answer is needed again at the end, where a tree that started empty also
    // gets its AppDetails item.
    bool empty = NoChildren();
    if (empty && !CreateBasic())
        return false;
    if (!SetGeneralCfg() || !SetTimerCfg() || !SetLogCfg())
        return false;
    return empty ? AddAppDetails() : true;
}

bool nrXmlSystemCfg::SaveConfiguration()
{
    const char* path = m_ConfigFile.Data();
    if (!*path) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "No configuration file name is set.");
        return false;
    }

    // Take the file's present content first, so that sections written by
    // other programs survive. A file that is there but cannot be read as a
    // configuration is left alone: writing our sections over it would lose
    // everything else it holds.
    struct stat info {};
    // ENOENT is the one stat failure that lets the save go on: there is no file whose content
    // could be lost. An empty file is treated the same way and skips the merge.
    if (::stat(path, &info) != 0) {
        if (errno != ENOENT) {
            char error[256];
            gSysError(error);
            nrSysLog::GlobalLog(NRLOG_ERROR,
                                "Configuration file %s cannot be read (%s); it is not overwritten.",
                                path, error);
            return false;
        }
    } else if (info.st_size > 0) {
        nrXml current;
        if (!current.OpenRead(path)) {
            nrSysLog::GlobalLog(NRLOG_ERROR,
                                "Configuration file %s cannot be read (%s); it is not overwritten.",
                                path, current.Error() ? current.ErrorText() : "open failed");
            return false;
        }
        // The file is closed before the same path is opened for writing below; the parsed tree is
        // still used after that.
        current.Close();
        TiXmlElement* root = current.GetDocument()->RootElement();
        // A document without a root element passes this check, since it holds no foreign
        // configuration.
        if (root && std::strcmp(root->Value(), kRootName) != 0) {
            nrSysLog::GlobalLog(NRLOG_ERROR,
                                "Configuration file %s holds %s, not %s; it is not overwritten.",
                                path, root->Value(), kRootName);
            return false;
        }
        Copy(current);
    }

    // Save has to follow Copy, so that the current settings replace the file's old sections in the
    // merged tree. It also comes before OpenWrite, so a failure here leaves the file unopened.
    if (!Save())
        return false;
    if (!OpenWrite(path))
        return false;
    bool written = Write();
    // Close runs even after a failed Write, and a failure of either one is reported.
    bool closed = Close();
    return written && closed;
}
