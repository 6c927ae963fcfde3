// The dependency-list document and the small helpers the job's users share:
// job handles from text, file transfer messages and numbered file names.
#include "nr_job.h"

#include "g_util.h"
#include "nr_api_res.h"
#include "qv_parse.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- nrCJobDependency ------------------------------------------------------

nrCJobDependency::nrCJobDependency() = default;

nrCJobDependency::~nrCJobDependency() = default;

int nrCJobDependency::ListCount()
{
    return Count();
}

bool nrCJobDependency::Save()
{
    if (!nrXml::Save())
        return false;
    if (NoChildren())
        CreateBasic();
    TiXmlNode* list = ResetPath("/DependJobs");
    if (!list)
        return false;
    for (int i = 0; i < Count(); ++i) {
        if (!AddValue(list, "Handle", (*this)[i]))
            return false;
    }
    return true;
}

bool nrCJobDependency::Load()
{
    Reset();
    if (!nrXml::Load())
        return false;
    TiXmlNode* list = FindPath("/DependJobs");
    if (!list)
        return true;
    for (TiXmlElement* e = list->FirstChildElement("Handle"); e; e = e->NextSiblingElement("Handle")) {
        CStrParse text(GetElementText(e));
        text.Clean();
        unsigned int handle = static_cast<unsigned int>(text);
        if (Add(&handle, 1) < 0)
            return false;
    }
    return true;
}

// ---- job handles from text -------------------------------------------------

namespace {

// Reads an unsigned number the way "%u"/"%X" do (leading blanks, an
// optional sign, digits of the base; "0x" allowed in base 16), wrapping a
// negative number modulo 2^32. False when no digit was read; a number
// beyond 32 bits gives NRJOB_NO_HANDLE.
bool ReadHandle(const char* text, int base, unsigned int* out)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    if (std::isspace(static_cast<unsigned char>(*text)))
        return false;   // strtoull would skip blanks after the sign
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, base);
    if (end == text)
        return false;
    if (errno == ERANGE || value > 0xFFFFFFFFull) {
        *out = NRJOB_NO_HANDLE;
        return true;
    }
    unsigned int v = static_cast<unsigned int>(value);
    *out = negative ? 0u - v : v;
    return true;
}

}  // namespace

unsigned int nrStringToJob(char const* text, bool hex)
{
    if (!text)
        return NRJOB_NO_HANDLE;
    unsigned int handle = NRJOB_NO_HANDLE;
    bool read;
    if (text[0] != '\0' && (text[1] == 'x' || text[1] == 'X'))
        read = ReadHandle(text + 2, 16, &handle);
    else
        read = ReadHandle(text, hex ? 16 : 10, &handle);
    return read ? handle : NRJOB_NO_HANDLE;
}

// ---- file transfer messages ------------------------------------------------

QVString::CStr& nrFileTransferError(int status, char const* file, QVString::CStr& message)
{
    constexpr int kFirstMessage = 1040;
    if (status < 1 || status > 5)
        return message;
    const char* name = file ? file : "";
    nrResourceMgr* res = nrResManager();
    if (res)
        message.Printf(res->GetString(kFirstMessage + status), name);
    else
        message.Printf("@#$ missing message: %d $#@", kFirstMessage + status);
    return message;
}

// ---- numbered file names ---------------------------------------------------

int nrNumberedFilename(char const* path, char* out, size_t size, int number)
{
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    if (!path)
        return 0;
    char dir[256];
    char base[256];
    char ext[256];
    gSplitPath(path, dir, base, ext);
    int n;
    if (number >= 0) {
        n = std::snprintf(out, size, "%s%s%04d%s", dir, base, number, ext);
    } else {
        long long magnitude = -static_cast<long long>(number);
        n = std::snprintf(out, size, "%s%s-%03lld%s", dir, base, magnitude, ext);
    }
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<int>(std::strlen(out));
}

int nrNumberedFilename(char const* path, char* out, int number)
{
    return nrNumberedFilename(path, out, 256, number);
}
