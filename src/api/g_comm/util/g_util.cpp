// Memory, text, path and host-name helpers (g_util.h). The file and folder
// helpers are in g_files.cpp.
#include "g_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv_string.h"

// ---------------------------------------------------------------------------
// Memory

void* gMalloc(size_t n)
{
    if (n > G_MALLOC_LIMIT)
        return nullptr;
    // 1 to 8 spare bytes: n + 8 with the three low bits cleared.
    size_t bytes = (n + 8) & ~static_cast<size_t>(7);
    // A request of 13 gives 16 bytes, 16 gives 24, and 0 still gives a block of 8.
    return std::malloc(bytes);
}

void* gMallocArray(size_t count, size_t size)
{
    // Dividing the limit avoids a product that could overflow before it is checked; a size of 0 is
    // kept out of the division.
    if (size != 0 && count > G_MALLOC_LIMIT / size)
        return nullptr;
    return gMalloc(count * size);
}

// ---------------------------------------------------------------------------
// Texts

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char Upper(char c)
{
    // Only ASCII letters change, whatever the locale; bytes of a multi-byte character pass
    // through.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

char* g_strupr(char* text)
{
    if (!text)
        return text;
    for (char* p = text; *p; ++p)
        *p = Upper(*p);
    return text;
}

int g_stricmp(char const* a, char const* b)
{
    // A null or empty text equals nothing, not even another empty one. Texts of different length
    // also give 1 in either order, so the sign is an ordering only between equal lengths.
    if (!a || !b || !*a || !*b)
        return 1;
    size_t len = std::strlen(a);
    if (len != std::strlen(b))
        return 1;
    // Compare the upper-cased forms byte by byte; no copies are needed.
    for (size_t i = 0; i < len; ++i) {
        // Unsigned, so that bytes above 127 sort after ASCII.
        unsigned char ca = static_cast<unsigned char>(Upper(a[i]));
        unsigned char cb = static_cast<unsigned char>(Upper(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return 0;
}

char* gFirstBlank(char* text)
{
    if (!text)
        return nullptr;
    while (*text && !IsBlank(*text))
        ++text;
    // Without a blank this points at the terminating zero, not null.
    return text;
}

char* gFirstNonBlank(char* text)
{
    if (!text)
        return nullptr;
    while (*text && IsBlank(*text))
        ++text;
    return text;
}

void gSwapByte4(unsigned int* buffer, int bytes)
{
    if (!buffer || bytes < 4)
        return;
    // One to three bytes past the last whole word stay as they are. 0x11223344 becomes 0x44332211.
    int words = bytes / 4;
    for (int i = 0; i < words; ++i) {
        unsigned int v = buffer[i];
        buffer[i] = (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
    }
}

char const* gSetLocale()
{
    static QVString::CStr const locale("C");
    return locale.Data();
}

// The buffer needs room for 255 bytes.
char* gSysError(char* buffer)
{
    if (!buffer)
        return buffer;
    // Taken before other calls can change errno, and put back at the end so that the caller can
    // still test it.
    int err = errno;
    char message[256];
    message[0] = '\0';
    // The GNU strerror_r may return a static text instead of filling ours.
    char const* text = strerror_r(err, message, sizeof(message));
    if (!text)
        text = "";
    // At most 254 characters of the result are kept.
    std::snprintf(buffer, 255, "%s (%d)", text, err);
    errno = err;
    return buffer;
}

void gSysError(QVString::CStr& text)
{
    // Saved here too, because the assignment to the text may change errno.
    int err = errno;
    char buffer[256];
    gSysError(buffer);
    text = buffer;
    errno = err;
}

// ---------------------------------------------------------------------------
// Paths

void gAppendSlash(char* path)
{
    if (!path)
        return;
    // The caller provides room for one more character. An empty path becomes "/".
    size_t len = std::strlen(path);
    if (len > 0 && (path[len - 1] == '/' || path[len - 1] == '\\'))
        return;
    path[len] = '/';
    path[len + 1] = '\0';
}

void gRemoveSlash(char* path)
{
    if (!path)
        return;
    size_t len = std::strlen(path);
    // At most one separator goes; a lone "/" becomes empty.
    if (len > 0 && (path[len - 1] == '/' || path[len - 1] == '\\'))
        path[len - 1] = '\0';
}

void gSlashesToBackward(char* path)
{
    if (!path)
        return;
    for (char* p = path; *p; ++p)
        if (*p == '/')
            *p = '\\';
}

void gSlashesToForward(char* path)
{
    if (!path)
        return;
    for (char* p = path; *p; ++p)
        if (*p == '\\')
            *p = '/';
}

namespace {

// Copies count characters into a path buffer, cut at 255.
void CopyPart(char* out, char const* from, size_t count)
{
    // A null buffer means that this part is not wanted; others need 256 bytes.
    if (!out)
        return;
    if (count > 255)
        count = 255;
    std::memcpy(out, from, count);
    out[count] = '\0';
}

}  // namespace

// "a/b.tar.gz" gives "a/", "b.tar" and ".gz"; "C:x" gives "C:", "x" and "". A name such as ".rc"
// is all extension. A null path leaves the buffers untouched.
void gSplitPath(char const* path, char* dir, char* base, char* ext)
{
    if (!path)
        return;
    size_t len = std::strlen(path);
    size_t nameStart = 0;
    for (size_t i = 0; i < len; ++i)
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
            nameStart = i + 1;
    size_t extStart = len;
    for (size_t i = len; i > nameStart; --i)
        if (path[i - 1] == '.') {
            extStart = i - 1;
            break;
        }
    CopyPart(dir, path, nameStart);
    CopyPart(base, path + nameStart, extStart - nameStart);
    CopyPart(ext, path + extStart, len - extStart);
}

// ---------------------------------------------------------------------------
// Host names

bool gGetHostName(char* buffer, unsigned int size)
{
    if (!buffer || size == 0)
        return false;
    char name[256];
    if (gethostname(name, sizeof(name)) != 0) {
        buffer[0] = '\0';
        return false;
    }
    // A name cut by gethostname may come without its terminator.
    name[sizeof(name) - 1] = '\0';
    if (char* dot = std::strchr(name, '.'))
        *dot = '\0';
    size_t len = std::strlen(name);
    // A name that is too long is cut and still counts as success.
    if (len >= size)
        len = size - 1;
    std::memcpy(buffer, name, len);
    buffer[len] = '\0';
    return true;
}

bool gGetMachineName(char* buffer)
{
    // The caller's buffer must hold 256 bytes.
    return gGetHostName(buffer, 256);
}
