// File and folder helpers (g_util.h): status queries, move and copy, free
// disk space, temporary files, the wildcard folder scan and the helpers
// built on it.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "g_list.h"
#include "g_util.h"

namespace {

// Copies a text into a path buffer; false (buffer untouched) when it does
// not fit in 255 characters.
bool CopyPath(char* out, char const* text)
{
    size_t len = std::strlen(text);
    if (len > 255)
        return false;
    // The extra byte is the terminating zero, so a text of exactly 255 characters fills a 256-byte
    // buffer.
    std::memcpy(out, text, len + 1);
    return true;
}

// Saturates instead of wrapping: a 5 GiB file reports 4294967295, where a plain cast would give
// 1073741824.
unsigned int Clamp32(unsigned long long v)
{
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(v);
}

// Closes a stdio stream when it goes out of scope.
struct FileCloser {
    FILE* f;
    ~FileCloser()
    {
        if (f)
            std::fclose(f);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Status, move and copy

bool gIsFile(char const* path)
{
    // True for whatever stat can reach, folders included. Symbolic links are followed, so a
    // dangling link gives false.
    struct stat st;
    return path && ::stat(path, &st) == 0;
}

// The size is zeroed before anything can fail, so a caller that ignores the result still reads 0.
// With a null size the call only tells whether stat succeeds.
bool gFileSize(char const* path, unsigned int* size)
{
    if (size)
        *size = 0;
    struct stat st;
    if (!path || ::stat(path, &st) != 0)
        return false;
    if (size)
        *size = Clamp32(static_cast<unsigned long long>(st.st_size));
    return true;
}

// Relies on rename alone: an existing target file is replaced, and a move to another file system
// fails because there is no fallback to copying.
bool g_move(char const* from, char const* to)
{
    return from && to && std::rename(from, to) == 0;
}

bool g_copy(char const* from, char const* to)
{
    if (!from || !to)
        return false;
    // The source is opened first, so a missing source fails before the target is created or
    // truncated.
    FileCloser in{std::fopen(from, "rb")};
    if (!in.f)
        return false;
    FileCloser out{std::fopen(to, "wb")};
    if (!out.f)
        return false;
    // A copy that fails (a full disk, say) leaves no file behind.
    auto failed = [&] {
        if (out.f)
            std::fclose(out.f);
        // Clearing the pointer keeps the FileCloser from closing the same stream a second time.
        out.f = nullptr;
        std::remove(to);
        return false;
    };
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof(block), in.f)) > 0) {
        if (std::fwrite(block, 1, got, out.f) != got)
            return failed();
    }
    // fread returns 0 both at the end of the file and on a read error; only ferror tells a
    // complete copy from a cut one.
    if (std::ferror(in.f))
        return failed();
    // The stream is taken from its guard and closed by hand because buffered data may be written
    // only in fclose. A disk that fills up at that point must still count as a failed copy.
    FILE* f = out.f;
    out.f = nullptr;
    if (std::fclose(f) != 0) {
        std::remove(to);
        return false;
    }
    return true;
}

bool gGetFileInfo(char const* path, tag_gFileInfo* info)
{
    if (info)
        std::memset(info, 0, sizeof(*info));
    struct stat st;
    if (!path || !info || ::stat(path, &st) != 0)
        return false;
    struct tm local;
    time_t when = st.st_mtime;
    if (localtime_r(&when, &local)) {
        // The tm fields are stored as they are: years count from 1900 and months from 0, so March
        // 2024 becomes Year 124, Month 2. If the conversion fails, the date stays zero and the
        // call still succeeds.
        info->Year = static_cast<uint32_t>(local.tm_year);
        info->Month = static_cast<uint32_t>(local.tm_mon);
        info->Day = static_cast<uint32_t>(local.tm_mday);
        info->Hour = static_cast<uint32_t>(local.tm_hour);
        info->Minute = static_cast<uint32_t>(local.tm_min);
        info->Second = static_cast<uint32_t>(local.tm_sec);
    }
    info->Size = Clamp32(static_cast<unsigned long long>(st.st_size));
    info->IsDir = S_ISDIR(st.st_mode) ? 1 : 0;
    return true;
}

// The result is in KiB and saturates at 32 bits: 1000000 free blocks of 4096 bytes give 4000000. 0
// stands for a failure as well as for a full disk.
unsigned int gWrkDiskSpace(char const* path)
{
    if (!path)
        return 0;
    char local[256];
    if (!CopyPath(local, path))
        return 0;
    gRemoveSlash(local);
    // An empty path, given as such or left after the slash is removed, means the root folder.
    if (!local[0])
        std::strcpy(local, "/");
    struct statfs fs;
    if (::statfs(local, &fs) != 0)
        return 0;
    // Free blocks, those reserved for the superuser included.
    unsigned __int128 bytes = static_cast<unsigned __int128>(fs.f_bfree) *
                              static_cast<unsigned long long>(fs.f_bsize);
    unsigned __int128 kib = bytes / 1024;
    return kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(kib);
}

// Unlike gWrkDiskSpace, this counts bytes and uses f_bavail, which leaves out the blocks reserved
// for the superuser. The product is formed in 128 bits so that it can be clamped rather than
// overflow.
unsigned long long gWrkDiskAvailable(char const* path)
{
    struct statfs fs;
    if (!path || ::statfs(*path ? path : "/", &fs) != 0)
        return 0;
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
    return bytes > ~0ull ? ~0ull : static_cast<unsigned long long>(bytes);
}

// ---------------------------------------------------------------------------
// Temporary files

bool gTempPath(char* path)
{
    if (!path)
        return false;
    // Room for the slash: the value itself may take 254 characters.
    for (char const* name : {"TEMP", "TMP"}) {
        // TEMP wins over TMP; a value that is unset, empty or too long passes the choice on. 254
        // characters, the slash and the zero make 256 bytes, which the caller's buffer must hold.
        char const* value = std::getenv(name);
        if (value && *value && std::strlen(value) <= 254) {
            std::strcpy(path, value);
            gAppendSlash(path);
            return true;
        }
    }
    std::strcpy(path, "./");
    return true;
}

namespace {

// Start numbers for temporary names: a random seed per process, then a
// counter, so concurrent callers begin on different names.
unsigned int NextTempStart()
{
    static std::atomic<unsigned int> next{[] {
        std::random_device rd;
        return static_cast<unsigned int>(rd());
    }()};
    // The mask keeps start + i at or below 65535 + 9999 = 75534, so the sum never wraps.
    // Neighbouring callers' ranges still overlap; the exclusive create in gTempFile settles any
    // clash.
    return next.fetch_add(1, std::memory_order_relaxed) & 0xFFFFu;
}

}  // namespace

// On success the file exists, and the caller owns the descriptor if it passed fd; otherwise the
// file is left closed and empty. On failure path is empty and *fd is -1.
bool gTempFile(char* path, int* fd)
{
    if (fd)
        *fd = -1;
    if (!path)
        return false;
    char folder[256];
    gTempPath(folder);
    unsigned int start = NextTempStart();
    for (unsigned int i = 0; i < 10000; ++i) {
        char name[256];
        int len = std::snprintf(name, sizeof(name), "%s__nrapi_temp_%10u.tmp", folder, start + i);
        // The number is padded with blanks to ten places, so the name has the same length on each
        // turn and another try could not fit either.
        if (len < 0 || len > 255)
            break;
        // Exclusive create: an existing name (a file, a link planted by
        // someone else) is never opened, only passed over.
        int handle = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only a taken name is worth another number; errors such as a missing folder would repeat
        // for each one.
        if (handle < 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        std::memcpy(path, name, static_cast<size_t>(len) + 1);
        if (fd)
            *fd = handle;
        else
            ::close(handle);
        return true;
    }
    path[0] = '\0';
    return false;
}

// ---------------------------------------------------------------------------
// Folder scan

g_FindFile::g_FindFile() : m_stream(nullptr)
{
    m_fullName[0] = '\0';
    m_dir[0] = '\0';
    m_pattern[0] = '\0';
}

// The result of FindFirst is not kept; a null FileName afterwards shows that nothing was found.
g_FindFile::g_FindFile(char const* path) : g_FindFile()
{
    FindFirst(path);
}

g_FindFile::~g_FindFile()
{
    Reset();
}

void g_FindFile::Reset()
{
    // Only the stream is closed. m_fullName keeps the last match, while FileName returns null from
    // here on.
    if (m_stream) {
        ::closedir(m_stream);
        m_stream = nullptr;
    }
}

bool g_FindFile::FindFirst(char const* path)
{
    Reset();
    m_fullName[0] = '\0';
    if (!path)
        return false;
    char dir[256], base[256], ext[256];
    gSplitPath(path, dir, base, ext);
    if (std::strlen(base) + std::strlen(ext) > 255 || std::strlen(path) > 255)
        return false;
    std::strcpy(m_pattern, base);
    std::strcat(m_pattern, ext);
    // The root folder keeps its slash; every other one loses it.
    if (std::strcmp(dir, "/") != 0)
        gRemoveSlash(dir);
    // A path without a folder part is refused; the current folder is not assumed.
    if (!dir[0])
        return false;
    std::strcpy(m_dir, dir);
    m_stream = ::opendir(m_dir);
    if (!m_stream)
        return false;
    return FindNext();
}

bool g_FindFile::FindNext()
{
    if (!m_stream)
        return false;
    bool root = std::strcmp(m_dir, "/") == 0;
    while (struct dirent* entry = ::readdir(m_stream)) {
        char const* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // FNM_PERIOD makes a leading dot match only a literal dot: "*" passes over ".profile",
        // ".*" finds it.
        if (::fnmatch(m_pattern, name, FNM_PERIOD) != 0)
            continue;
        char full[256];
        int len = std::snprintf(full, sizeof(full), "%s%s%s", m_dir, root ? "" : "/", name);
        // A name whose full path does not fit a path buffer is passed over
        // rather than cut into the name of some other file.
        if (len < 0 || len > 255)
            continue;
        std::memcpy(m_fullName, full, static_cast<size_t>(len) + 1);
        return true;
    }
    m_fullName[0] = '\0';
    return false;
}

char* g_FindFile::FullFileName()
{
    return m_fullName;
}

// The pointer leads into m_fullName, so the next FindNext overwrites the text.
char* g_FindFile::FileName()
{
    if (!m_stream || !m_fullName[0])
        return nullptr;
    char* slash = std::strrchr(m_fullName + 1, '/');
    return slash ? slash + 1 : m_fullName;
}

void g_FindFile::FileNameNoExt(char* buffer)
{
    if (!buffer)
        return;
    buffer[0] = '\0';
    if (!m_fullName[0])
        return;
    gSplitPath(m_fullName, nullptr, buffer, nullptr);
}

unsigned int g_FindFile::FileSize()
{
    unsigned int size = 0;
    if (!m_fullName[0] || !gFileSize(m_fullName, &size))
        return 0;
    return size;
}

// stat follows links, so a link to a folder counts as a folder and gZapDir leaves it alone.
bool g_FindFile::IsDir()
{
    struct stat st;
    return m_fullName[0] && ::stat(m_fullName, &st) == 0 && S_ISDIR(st.st_mode);
}

bool g_FindFile::IsDot()
{
    char const* name = FileName();
    return name && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0);
}

namespace {

// "<folder>/<pattern>" ("*" for a null pattern) into a path buffer; false
// when it does not fit.
bool SearchPath(char* out, char const* folder, char const* pattern)
{
    if (!folder)
        return false;
    // 255 characters, an appended slash and the zero need 257 bytes.
    char path[258];
    if (std::strlen(folder) > 255)
        return false;
    std::strcpy(path, folder);
    gAppendSlash(path);
    int len = std::snprintf(out, 256, "%s%s", path, pattern ? pattern : "*");
    return len >= 0 && len <= 255;
}

}  // namespace

// Deletes matching entries that are not folders, without descending. Having nothing to delete
// counts as success, as does a search path that cannot be built. The first failed unlink stops the
// work and leaves the remaining files.
bool gZapDir(char const* folder, char const* pattern)
{
    char search[256];
    if (!SearchPath(search, folder, pattern))
        return true;
    // Names are collected first and deleted after the scan, since removing entries while readdir
    // walks the folder could disturb the walk.
    gList<tag_FileDir, false> files;
    g_FindFile scan;
    for (bool more = scan.FindFirst(search); more; more = scan.FindNext()) {
        if (scan.IsDir())
            continue;
        tag_FileDir entry;
        std::memset(&entry, 0, sizeof(entry));
        std::strcpy(entry.Path, scan.FullFileName());
        if (files.Add(&entry, 1) < 0)
            return false;
    }
    scan.Reset();
    while (files.Count() > 0) {
        if (::unlink(files[0].Path) != 0)
            return false;
        files.Delete(0, 1);
    }
    return true;
}

// Subfolders that match are counted too, unlike in gZapDir; hidden names count only if the pattern
// starts with a dot.
int gFileCount(char const* folder, char const* pattern)
{
    char search[256];
    if (!SearchPath(search, folder, pattern))
        return 0;
    int count = 0;
    g_FindFile scan;
    for (bool more = scan.FindFirst(search); more; more = scan.FindNext())
        if (!scan.IsDot())
            ++count;
    return count;
}

// ---------------------------------------------------------------------------
// Name list

gFileList::gFileList() : m_used(0), m_buffer(nullptr) {}

gFileList::~gFileList()
{
    std::free(m_buffer);
}

// Names are packed one after another, each with its zero, and one more zero ends the list. Adding
// "a" and then "bc" gives a, 0, b, c, 0, 0 with m_used at 5. If the name is null or memory runs
// out, the list stays as it was.
void gFileList::Add(char const* name)
{
    if (!name)
        return;
    size_t len = std::strlen(name);
    size_t bytes = static_cast<size_t>(m_used) + len + 2;
    // Keeps m_used, a 32-bit count, from wrapping when the name and its zero are added.
    if (len > 0xFFFFFFFFu - 1 - m_used)
        return;
    char* block = static_cast<char*>(gMalloc(bytes));
    if (!block)
        return;
    std::memset(block, 0, bytes);
    if (m_buffer)
        std::memcpy(block, m_buffer, m_used);
    std::free(m_buffer);
    std::memcpy(block + m_used, name, len + 1);
    m_buffer = block;
    m_used += static_cast<uint32_t>(len + 1);
}

// Null until the first successful Add. The list keeps ownership, and each later successful Add
// frees this block, so the pointer must be fetched again.
char* gFileList::Buffer()
{
    return m_buffer;
}

// The closing extra zero is not included, so the block is one byte larger than this once a name is
// stored.
unsigned int gFileList::Allocated()
{
    return m_used;
}
