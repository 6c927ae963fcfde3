// Compressed buffers (zlib) and zip archives (minizip).
#include "g_zip.h"

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "g_coding.h"
#include "g_util.h"

namespace {

constexpr size_t kPiece = 64 * 1024;   // zip data moves in pieces of this size

// Blocks come from gMalloc, which uses malloc, so they must go back through free and not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeDeleter>;

struct FileCloser {
    void operator()(FILE* f) const { if (f) std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool IsSep(char c) { return c == '/' || c == '\\'; }

// minizip's standard file functions, but every archive file is opened
// close-on-exec so that no child process inherits it.
voidpf ZCALLBACK OpenCloseOnExec(voidpf, const void* filename, int mode)
{
    const char* how = nullptr;
    // The masked test for plain reading comes first, since opening an existing archive for change
    // sets the read bit as well. The "e" sets close-on-exec within the open itself, leaving no gap
    // in which another thread could start a child process.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        how = "rbe";
    else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
        how = "r+be";
    else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
        how = "wbe";
    // A null result is how minizip learns that the open failed.
    if (!filename || !how)
        return nullptr;
    return std::fopen(static_cast<const char*>(filename), how);
}

zlib_filefunc64_def* FileFunctions()
{
    // Built once, on first use. Only the open function is replaced: minizip's own read, write,
    // seek and close work on a FILE*, which the replacement still returns.
    static zlib_filefunc64_def def = [] {
        zlib_filefunc64_def d;
        fill_fopen64_filefunc(&d);
        d.zopen64_file = OpenCloseOnExec;
        return d;
    }();
    return &def;
}

bool StopRequested(int* stop)
{
    // The flag may be set from another thread while an extraction runs, hence the atomic read. It
    // carries no other data, so relaxed order will do. A null pointer means that the work cannot
    // be stopped.
    return stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0;
}

// ---- entry names -----------------------------------------------------------

// An entry name checked for use below a target folder.
struct EntryPath {
    std::vector<std::string> parts;   // components without "." and empty ones
    bool folder = false;              // the name ends in a separator
};

// Splits a raw entry name ('/' and '\\' both separate). Returns an empty text
// when the name is usable, else why it is refused.
std::string CheckEntryName(const char* name, size_t storedLength, EntryPath* out)
{
    // This must come before strlen: of a longer name the caller's 256-byte buffer holds only a cut
    // copy, whose length says nothing.
    if (storedLength >= 256)
        return "name longer than 255 characters";
    // Text functions would see only the part before the zero byte, a different name from the
    // stored one.
    if (std::strlen(name) != storedLength)
        return "name holds a zero byte";
    if (storedLength == 0)
        return "empty name";
    if (IsSep(name[0]))
        return "absolute name";
    // A one-character name is fine here: name[1] is then the terminator.
    if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
        return "name with a drive letter";
    out->parts.clear();
    out->folder = IsSep(name[storedLength - 1]);
    std::string part;
    // The loop runs one step past the last character so that the final component is closed like
    // the others. "a/./b//c.txt" gives a, b and c.txt, while "a/../b" is refused although it would
    // stay below the target.
    for (size_t i = 0; i <= storedLength; ++i) {
        if (i == storedLength || IsSep(name[i])) {
            if (part == "..")
                return "name with a \"..\" component";
            if (!part.empty() && part != ".")
                out->parts.push_back(part);
            part.clear();
        } else {
            part += name[i];
        }
    }
    // Without this, "a/." would pass as a file called "a", because the "." was dropped above. It
    // also ensures that a file has at least one part, which ExtractCurrent relies on when it takes
    // the last one.
    if (!out->folder) {
        // A file needs a usable last component of its own.
        size_t last = storedLength;
        size_t begin = last;
        while (begin > 0 && !IsSep(name[begin - 1]))
            --begin;
        std::string tail(name + begin, last - begin);
        if (tail.empty() || tail == ".")
            return "name without a file name";
    }
    return std::string();
}

std::string SizeText(uint64_t bytes)
{
    char text[64];
    // The shift rounds down: 1572864 bytes read as "1 MiB".
    if (bytes >= (1ull << 20))
        std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

// The name under which AddFile stores a path: a leading '/' and leading "."
// and ".." components are left out, "." components dropped and ".." taken
// back against the component before it. Empty when nothing remains.
std::string ArchiveName(const char* path, bool folder)
{
    // "/srv/a/../b/./c.txt" becomes "srv/b/c.txt" and "../x" becomes "x". Only '/' separates here;
    // a backslash stays part of the name.
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\0') {
            if (part == "..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            part.clear();
            if (*p == '\0')
                break;
        } else {
            part += *p;
        }
    }
    std::string name;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            name += '/';
        name += parts[i];
    }
    // The trailing slash is what marks an entry as a folder in a zip archive.
    if (!name.empty() && folder)
        name += '/';
    return name;
}

}  // namespace

// ---- g_Comp ----------------------------------------------------------------

g_Comp::g_Comp() : m_data(nullptr), m_length(0) {}

g_Comp::~g_Comp() { Clear(); }

void g_Comp::Clear()
{
    std::free(m_data);
    m_data = nullptr;
    m_length = 0;
}

void* g_Comp::Release()
{
    // The caller now owns the block and must release it with free; the destructor no longer sees
    // it.
    void* data = m_data;
    m_data = nullptr;
    m_length = 0;
    return data;
}

// The result is an eight-byte header, the original length in big-endian order and four zero bytes,
// followed by the zlib stream. Every failure leaves the object empty.
bool g_Comp::Compress(void* data, unsigned int len)
{
    if (!data || len == 0) {
        Clear();
        return false;
    }
    size_t n = len;
    size_t room = n + std::max<size_t>(n / 4, 256);
    // compressBound is the floor, so that data which does not shrink still fits. 100 bytes get 356
    // bytes of room, 4000 get 5000.
    room = std::max<size_t>(room, compressBound(static_cast<uLong>(n)));
    Block out(static_cast<unsigned char*>(gMalloc(8 + room)));
    if (!out) {
        Clear();
        return false;
    }
    uLongf produced = static_cast<uLongf>(room);
    int rc = compress2(out.get() + 8, &produced, static_cast<const Bytef*>(data), static_cast<uLong>(n), 9);
    // Header and stream together must fit the 32-bit length field.
    if (rc != Z_OK || produced > room || 8 + static_cast<size_t>(produced) > UINT32_MAX) {
        Clear();
        return false;
    }
    unsigned char* b = out.get();
    gcode::PutU32BE(b, len);
    b[4] = b[5] = b[6] = b[7] = 0;
    Clear();   // only now: data may be this object's own buffer
    m_data = out.release();
    m_length = static_cast<uint32_t>(8 + produced);
    return true;
}

uint32_t g_Comp::Announced(const void* data, unsigned int len)
{
    // Reads the header without inflating, so this is what the data claims, not a checked size.
    // Bytes 00 00 01 00 give 256; data shorter than the header gives 0.
    return data != nullptr && len >= 8 ? gcode::GetU32BE(static_cast<const unsigned char*>(data)) : 0;
}

bool g_Comp::Decompress(void* data, unsigned int len, uint32_t limit)
{
    // Cleared first, so that the flag speaks of this call and not of an earlier one.
    m_tooLarge = false;
    if (!data || len < 8) {
        Clear();
        return false;
    }
    const unsigned char* in = static_cast<const unsigned char*>(data);
    uint32_t m = gcode::GetU32BE(in);
    // The lower of the two limits applies, and before any allocation, so a huge recorded length
    // costs no memory. The test for a zlib stream follows its two-byte header: 78 9C has method 8
    // in the low four bits, and 0x789C is 30876, which is 996 times 31.
    if (m > std::min(limit, kMaxUncompressed)) {
        // Said only of what is a zlib stream: other bytes are no
        // compressed data at all, whatever their first four read as.
        m_tooLarge = len >= 10 && (in[8] & 0x0F) == Z_DEFLATED && ((in[8] << 8) | in[9]) % 31 == 0;
        Clear();
        return false;
    }
    // Exactly the recorded length plus the terminator and four more zero
    // bytes (a text is parsed where it lies: nrXml::ParsePadded): a stream
    // that inflates to more fails with Z_BUF_ERROR, one that inflates to
    // less is refused.
    Block out(static_cast<unsigned char*>(gMalloc(static_cast<size_t>(m) + kZeroTail)));
    if (!out) {
        Clear();
        return false;
    }
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    uLongf produced = m;
    int rc = uncompress(out.get(), &produced, in + 8, static_cast<uLong>(len - 8));
    if (rc != Z_OK || produced != m) {
        Clear();
        return false;
    }
    std::memset(out.get() + m, 0, kZeroTail);
    // The old buffer goes only after inflating, since the input may be that very buffer.
    Clear();
    m_data = out.release();
    m_length = m;
    return true;
}

// ---- g_Zip -----------------------------------------------------------------

g_Zip::g_Zip() : m_zip(nullptr), m_uncompressed(0) {}

g_Zip::~g_Zip() { Close(); }

bool g_Zip::Close()
{
    if (!m_zip)
        return true;
    // zipClose writes the archive's central directory, so a failure here means the archive is
    // incomplete even if every AddFile succeeded.
    int rc = zipClose(static_cast<zipFile>(m_zip), nullptr);
    // Dropped whatever the result, so that a second Close, such as the destructor's, does nothing.
    m_zip = nullptr;
    return rc == ZIP_OK;
}

bool g_Zip::Open(char const* path, bool append)
{
    // The result for a previous archive is lost here; a caller who needs it calls Close first.
    Close();
    m_uncompressed = 0;
    if (!path || !*path)
        return false;
    // With append, the existing bytes of the file are kept and a new archive starts behind them;
    // entries are not merged into an archive already there.
    m_zip = zipOpen2_64(path, append ? APPEND_STATUS_CREATEAFTER : APPEND_STATUS_CREATE, nullptr,
                        FileFunctions());
    return m_zip != nullptr;
}

bool g_Zip::AddFile(char const* path, int level)
{
    // The default level becomes 1, zlib's fastest, while 0 stores the data uncompressed.
    if (level == -1)
        level = 1;
    if (!m_zip || !path || !*path)
        return false;

    // The file's status: the path with one trailing slash removed.
    std::string statPath(path);
    // The size test keeps "/" itself from becoming empty.
    if (statPath.size() > 1 && IsSep(statPath.back()))
        statPath.pop_back();
    struct stat st;
    bool haveStat = ::stat(statPath.c_str(), &st) == 0;
    bool folder = haveStat && S_ISDIR(st.st_mode);

    std::string name = ArchiveName(path, folder);
    if (name.empty())
        return false;

    File in;
    // The source is opened and the buffer allocated before the entry is begun, so a failure of
    // either leaves no empty entry in the archive.
    if (!folder) {
        in.reset(std::fopen(path, "rbe"));
        if (!in)
            return false;
    }
    Block buffer(static_cast<unsigned char*>(gMalloc(kPiece)));
    if (!buffer)
        return false;

    zip_fileinfo zi;
    std::memset(&zi, 0, sizeof(zi));
    time_t when = haveStat ? st.st_mtime : 0;
    struct tm local;
    if (localtime_r(&when, &local)) {
        zi.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        zi.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        zi.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        zi.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        zi.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        // struct tm counts years from 1900 and minizip takes the full year; both count months from
        // 0, so the month needs no change.
        zi.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    }
    if (folder)
        zi.external_fa = 0x10;   // the folder attribute
    // Decided before any data is written, because the entry's local header comes first. The value
    // 0xffffffff itself needs zip64, since in the 32-bit size field it marks a size stored
    // elsewhere.
    int zip64 = haveStat && static_cast<uint64_t>(st.st_size) >= 0xffffffffu ? 1 : 0;
    int method = (level != 0 && !folder) ? Z_DEFLATED : 0;
    zipFile zf = static_cast<zipFile>(m_zip);
    if (zipOpenNewFileInZip64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, method,
                              method ? level : 0, zip64) != ZIP_OK)
        return false;

    bool ok = true;
    uint64_t total = 0;
    // For a folder no file is open, so the loop is skipped and the entry stays empty.
    while (in) {
        size_t got = std::fread(buffer.get(), 1, kPiece, in.get());
        if (got > 0) {
            if (zipWriteInFileInZip(zf, buffer.get(), static_cast<unsigned>(got)) != ZIP_OK) {
                ok = false;
                break;
            }
            total += got;
        }
        // A short read is the end or an error. A file of exactly 131072 bytes needs a third read,
        // which returns 0, to get here.
        if (got < kPiece) {
            if (std::ferror(in.get()) || !std::feof(in.get()))
                ok = false;
            break;
        }
    }
    // Closed after a failed write too, so that no half-open entry is left on the handle.
    if (zipCloseFileInZip(zf) != ZIP_OK)
        ok = false;
    if (!ok)
        return false;
    if (!folder) {
        // Raises each file to the next multiple of 2048, always by at least one byte: 0 gives
        // 2048, 2048 gives 4096 and 5000 gives 6144. The running sum stops at the 32-bit maximum
        // instead of wrapping.
        uint64_t raised = (total / 2048 + 1) * 2048;
        uint64_t sum = static_cast<uint64_t>(m_uncompressed) + raised;
        m_uncompressed = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
    }
    return true;
}

unsigned int g_Zip::GetUncompressed() { return m_uncompressed; }

// ---- g_UnZip ---------------------------------------------------------------

g_UnZip::g_UnZip() : m_unz(nullptr)
{
    m_folder[0] = '\0';
}

g_UnZip::~g_UnZip() { Close(); }

bool g_UnZip::Open(char const* archive, char const* folder)
{
    m_folder[0] = '\0';
    Close();
    m_lastError.clear();
    if (folder && *folder) {
        // The bounded length stops at the buffer's size; the copy below takes n + 1 bytes to
        // include the terminator.
        size_t n = strnlen(folder, sizeof(m_folder));
        if (n >= sizeof(m_folder)) {
            m_lastError = "extraction folder longer than 255 characters";
            return false;
        }
        std::memcpy(m_folder, folder, n + 1);
    } else if (!::getcwd(m_folder, sizeof(m_folder))) {
        // An empty folder makes TargetFolder fall back to ".".
        m_folder[0] = '\0';
    }
    if (!archive || !*archive)
        return false;
    m_unz = unzOpen2_64(archive, FileFunctions());
    return m_unz != nullptr;
}

void g_UnZip::Close()
{
    if (!m_unz)
        return;
    unzFile uf = static_cast<unzFile>(m_unz);
    // With no entry open this only returns an error, which is ignored.
    unzCloseCurrentFile(uf);
    unzClose(uf);
    m_unz = nullptr;
}

int g_UnZip::FileCount()
{
    if (!m_unz)
        return 0;
    unz_global_info64 gi;
    if (unzGetGlobalInfo64(static_cast<unzFile>(m_unz), &gi) != UNZ_OK)
        return 0;
    // Capped so that a huge recorded count does not turn negative.
    return gi.number_entry > static_cast<ZPOS64_T>(INT_MAX) ? INT_MAX : static_cast<int>(gi.number_entry);
}

bool g_UnZip::GetFileInfo(int index, tag_GZIPFILEINFO* info)
{
    if (!info)
        return false;
    std::memset(info, 0, sizeof(*info));
    // The archive's own count bounds the entries, as for the extraction: a
    // directory that holds more than its end record says is read no further.
    if (!m_unz || index < 0 || index >= FileCount())
        return false;
    unzFile uf = static_cast<unzFile>(m_unz);
    // Reaching an entry takes a walk from the first one, so the cost grows with the index. The
    // walk also moves the archive's current entry, which is where ExtractAll begins.
    if (unzGoToFirstFile(uf) != UNZ_OK)
        return false;
    for (int i = 0; i < index; ++i)
        if (unzGoToNextFile(uf) != UNZ_OK)
            return false;
    unz_file_info64 fi;
    char name[256];
    if (unzGetCurrentFileInfo64(uf, &fi, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    // size_filename is the stored length even when the copy was cut. A name of 255 characters
    // still fits with its terminator.
    if (fi.size_filename >= sizeof(name))
        return false;   // the name does not fit the record
    name[fi.size_filename] = '\0';
    std::memcpy(info->name, name, fi.size_filename + 1);
    info->versionMadeBy = static_cast<uint32_t>(fi.version);
    info->versionNeeded = static_cast<uint32_t>(fi.version_needed);
    info->flags = static_cast<uint32_t>(fi.flag);
    info->method = static_cast<uint32_t>(fi.compression_method);
    info->time.year = fi.tmu_date.tm_year;
    info->time.month = fi.tmu_date.tm_mon;
    info->time.dayOfWeek = 0;
    info->time.day = fi.tmu_date.tm_mday;
    info->time.hour = fi.tmu_date.tm_hour;
    info->time.minute = fi.tmu_date.tm_min;
    info->time.second = fi.tmu_date.tm_sec;
    info->time.millisecond = 0;
    info->crc = static_cast<uint32_t>(fi.crc);
    // A size of 4 GiB or more is reported as 4294967295.
    info->compressedSize = static_cast<uint32_t>(std::min<ZPOS64_T>(fi.compressed_size, UINT32_MAX));
    info->uncompressedSize = static_cast<uint32_t>(std::min<ZPOS64_T>(fi.uncompressed_size, UINT32_MAX));
    size_t n = std::strlen(info->name);
    info->isFolder = n > 0 && IsSep(info->name[n - 1]);
    return true;
}

// Creates target/parts[0]/.../parts[n-1] one level at a time (0775); folders
// that exist already are fine. True when the last one exists as a folder.
bool g_UnZip::MakeFolders(const std::string& target, const std::vector<std::string>& parts, size_t n)
{
    std::string path = target;
    for (size_t i = 0; i < n; ++i) {
        path += '/';
        path += parts[i];
        // Only folders made here are recorded, so RemoveWritten leaves alone those that existed
        // before.
        if (::mkdir(path.c_str(), 0775) == 0)
            m_madeFolders.push_back(path);
        else if (errno != EEXIST)
            return false;
    }
    // EEXIST is also the answer when a plain file has that name, so the last level is checked to
    // be a folder.
    struct stat st;
    return n == 0 || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

void g_UnZip::RemoveWritten()
{
    // Files go first, because rmdir removes only empty folders.
    for (const std::string& path : m_written)
        ::unlink(path.c_str());
    m_written.clear();
    // The deepest first; a folder that holds something else stays.
    for (auto it = m_madeFolders.rbegin(); it != m_madeFolders.rend(); ++it)
        ::rmdir(it->c_str());
    m_madeFolders.clear();
}

bool g_UnZip::Measure(uint64_t& bytes, uint64_t& entries)
{
    bytes = 0;
    entries = 0;
    if (!m_unz)
        return false;
    unzFile uf = static_cast<unzFile>(m_unz);
    // The walk goes no further than the archive's own count, as the
    // extraction does, and ends where it began.
    unz64_file_pos start;
    unz_global_info64 gi;
    if (unzGetFilePos64(uf, &start) != UNZ_OK || unzGetGlobalInfo64(uf, &gi) != UNZ_OK)
        return false;
    bool ok = true;
    for (ZPOS64_T i = 0; i < gi.number_entry; ++i) {
        unz_file_info64 fi;
        if (unzGetCurrentFileInfo64(uf, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            ok = false;
            break;
        }
        ++entries;
        // Stops at the maximum: a wrapped sum could look small and pass the byte limit.
        bytes = fi.uncompressed_size > UINT64_MAX - bytes ? UINT64_MAX : bytes + fi.uncompressed_size;
        // A directory that ends before its recorded count is no failure; `entries` then tells how
        // many were met.
        if (unzGoToNextFile(uf) != UNZ_OK)
            break;
    }
    // The entry's place and number both (a bare offset would lose the
    // number that ends the walk of an extraction).
    if (unzGoToFilePos64(uf, &start) != UNZ_OK)
        ok = false;
    return ok;
}

std::string g_UnZip::TargetFolder(char const* folder) const
{
    std::string target;
    // The folder given with the call wins over the one given to Open, and "." is the last resort.
    if (folder && *folder)
        target = folder;
    else if (m_folder[0])
        target = m_folder;
    else
        target = ".";
    // One trailing separator is dropped; "/" stays the root.
    while (target.size() > 1 && IsSep(target.back()))
        target.pop_back();
    return target;
}

// Extracts the current entry below target. 0 on success, else the unzip
// library's error or one of the GZIP_ERR_ codes; m_lastError says why.
int g_UnZip::ExtractCurrent(const std::string& target, bool flatten, int* stop)
{
    unzFile uf = static_cast<unzFile>(m_unz);
    unz_file_info64 fi;
    char name[256];
    int rc = unzGetCurrentFileInfo64(uf, &fi, name, sizeof(name), nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) {
        m_lastError = "unreadable entry in the archive directory";
        return rc;
    }
    // The stored length can exceed the buffer, and minizip adds a terminator only when there is
    // room for one.
    size_t stored = static_cast<size_t>(fi.size_filename);
    if (stored < sizeof(name))
        name[stored] = '\0';
    else
        name[sizeof(name) - 1] = '\0';   // cut for the message only

    EntryPath entry;
    std::string why = CheckEntryName(name, stored, &entry);
    if (!why.empty()) {
        m_lastError = std::string("entry \"") + name + "\" refused: " + why;
        return GZIP_ERR_BAD_NAME;
    }

    if (entry.folder) {
        // Folders are created when they are kept and never fail the archive.
        if (!flatten)
            MakeFolders(target, entry.parts, entry.parts.size());
        // A folder that could not be made shows up later, when a file inside it cannot be created.
        return UNZ_OK;
    }

    std::string path = target;
    // For target "out", the entry "a/b.txt" goes to "out/a/b.txt", or flattened to "out/b.txt".
    // When flattened names coincide, the later entry replaces the earlier file.
    if (flatten) {
        path += '/';
        path += entry.parts.back();
    } else {
        // The result is not needed: if a folder is missing, the open below fails and reports the
        // reason.
        MakeFolders(target, entry.parts, entry.parts.size() - 1);
        for (const std::string& part : entry.parts) {
            path += '/';
            path += part;
        }
    }

    Block buffer(static_cast<unsigned char*>(gMalloc(kPiece)));
    if (!buffer) {
        m_lastError = "out of memory";
        return UNZ_INTERNALERROR;
    }
    rc = unzOpenCurrentFile(uf);
    if (rc != UNZ_OK) {
        m_lastError = std::string("entry \"") + name + "\": its data cannot be read";
        return rc;
    }
    // An existing file is emptied and reused. O_NOFOLLOW makes the open fail when the path itself
    // is a symbolic link, so the data does not land in the link's target.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        char sys[256];
        // The error text is taken before the entry is closed, which could change errno.
        m_lastError = "cannot create " + path + ": " + gSysError(sys);
        unzCloseCurrentFile(uf);
        return GZIP_ERR_CREATE;
    }

    uint64_t produced = 0;
    for (;;) {
        // Asked once per piece, so a stop takes effect after at most 64 KiB more data.
        if (StopRequested(stop)) {
            m_lastError = "extraction stopped";
            rc = GZIP_ERR_STOPPED_OR_WRITE;
            break;
        }
        int got = unzReadCurrentFile(uf, buffer.get(), static_cast<unsigned>(kPiece));
        if (got < 0) {
            m_lastError = std::string("entry \"") + name + "\": damaged data";
            rc = got;
            break;
        }
        if (got == 0)
            break;
        produced += static_cast<uint64_t>(got);
        // The budget covers the whole archive and not a single entry. Excess data in an early
        // entry may therefore pass here, and is then caught by the size comparison after the loop.
        if (m_bounded) {
            // The directory was measured against the bounds; data past what
            // it recorded is refused before it is written.
            if (static_cast<uint64_t>(got) > m_byteBudget) {
                m_lastError = std::string("entry \"") + name + "\": more data than the archive records";
                rc = GZIP_ERR_LIMIT;
                break;
            }
            m_byteBudget -= static_cast<uint64_t>(got);
        }
        ssize_t put = 0;
        // write may take only part of the piece, so it is repeated from where it stopped. An
        // interrupted call is tried again; a result of 0 ends the loop, which would otherwise
        // spin.
        while (put < got) {
            ssize_t w = ::write(fd, buffer.get() + put, static_cast<size_t>(got - put));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            put += w;
        }
        if (put != got) {
            char sys[256];
            m_lastError = "cannot write " + path + ": " + gSysError(sys);
            rc = GZIP_ERR_STOPPED_OR_WRITE;
            break;
        }
    }
    if (rc == UNZ_OK && produced != fi.uncompressed_size) {
        m_lastError = std::string("entry \"") + name + "\": data size differs from the recorded size";
        rc = GZIP_ERR_SIZE;
    }
    if (rc == UNZ_OK) {
        // The entry's time, as local time.
        struct tm t;
        std::memset(&t, 0, sizeof(t));
        unsigned year = fi.tmu_date.tm_year;
        // Accepts a full year as well as one counted from 1900: 2024 and 124 both give 124.
        t.tm_year = static_cast<int>(year > 1900 ? year - 1900 : year);
        t.tm_mon = static_cast<int>(fi.tmu_date.tm_mon);
        t.tm_mday = static_cast<int>(fi.tmu_date.tm_mday);
        t.tm_hour = static_cast<int>(fi.tmu_date.tm_hour);
        t.tm_min = static_cast<int>(fi.tmu_date.tm_min);
        t.tm_sec = static_cast<int>(fi.tmu_date.tm_sec);
        // Lets mktime work out whether daylight saving time applied on that date.
        t.tm_isdst = -1;
        time_t when = mktime(&t);
        if (when != static_cast<time_t>(-1)) {
            // The first element is the access time, the second the modification time. They are set
            // after the last write, which would otherwise replace them; a failure is ignored and
            // the file still counts as extracted.
            struct timespec times[2];
            times[0].tv_sec = when;
            times[0].tv_nsec = 0;
            times[1] = times[0];
            ::futimens(fd, times);
        }
    }
    // close may be the first to report a failed write. It must stand before the rc test: the other
    // way round, the descriptor would stay open after an earlier error. An earlier error also
    // keeps its own message.
    if (::close(fd) != 0 && rc == UNZ_OK) {
        char sys[256];
        m_lastError = "cannot write " + path + ": " + gSysError(sys);
        rc = GZIP_ERR_STOPPED_OR_WRITE;
    }
    int closed = unzCloseCurrentFile(uf);   // reports a CRC mismatch
    if (rc == UNZ_OK && closed != UNZ_OK) {
        m_lastError = std::string("entry \"") + name + "\": " +
                      (closed == UNZ_CRCERROR ? "CRC mismatch" : "damaged data");
        rc = closed;
    }
    if (rc != UNZ_OK)
        ::unlink(path.c_str());   // no partial or damaged file stays behind
    else
        m_written.push_back(path);
    return rc;
}

int g_UnZip::ExtractAll(bool flatten, char const* folder, int* stop)
{
    m_lastError.clear();
    m_written.clear();
    m_madeFolders.clear();
    // Results of an earlier run are cleared before the first return, so the caller never reads
    // them as this run's.
    m_limitHit = gUnzipLimitHit();
    m_bounded = false;
    if (!m_unz)
        return 0;
    std::string target = TargetFolder(folder);
    unzFile uf = static_cast<unzFile>(m_unz);
    int entries = FileCount();
    if (m_limits.maxBytes != 0 || m_limits.maxEntries != 0) {
        // The count first: a directory of millions of entries is not walked.
        uint64_t bytes = 0;
        // This is the recorded count, capped by FileCount. Measure replaces it with the number of
        // entries it met, which is not capped, so the entry limit is compared a second time.
        uint64_t count = static_cast<uint64_t>(entries);
        if (m_limits.maxEntries != 0 && count > m_limits.maxEntries) {
            m_limitHit = {gUnzipBound::Entries, count, m_limits.maxEntries};
        } else if (!Measure(bytes, count)) {
            m_lastError = "unreadable entry in the archive directory";
            return 0;
        } else if (m_limits.maxEntries != 0 && count > m_limits.maxEntries) {
            m_limitHit = {gUnzipBound::Entries, count, m_limits.maxEntries};
        } else if (m_limits.maxBytes != 0 && bytes > m_limits.maxBytes) {
            m_limitHit = {gUnzipBound::Bytes, bytes, m_limits.maxBytes};
        }
        if (m_limitHit.bound == gUnzipBound::Entries) {
            m_lastError = "the archive holds " + std::to_string(m_limitHit.asked) + " entries, more than " +
                          std::to_string(m_limitHit.allowed);
            return 0;
        }
        if (m_limitHit.bound == gUnzipBound::Bytes) {
            m_lastError = "the archive unpacks to " + SizeText(m_limitHit.asked) + ", more than " +
                          SizeText(m_limitHit.allowed);
            return 0;
        }
        m_bounded = true;
        // The budget is the measured sum, not the configured limit: with 10 MiB recorded and 100
        // MiB allowed, data past 10 MiB is already refused.
        m_byteBudget = bytes;
    }
    int done = 0;
    int rc = UNZ_OK;
    // Starts at the archive's current entry, which after Open is the first.
    for (int i = 0; i < entries; ++i) {
        rc = ExtractCurrent(target, flatten, stop);
        if (rc != UNZ_OK)
            break;
        ++done;
        if (unzGoToNextFile(uf) != UNZ_OK)
            break;
    }
    // Switched off again, so that a later ExtractNamed is not charged against a used-up budget.
    m_bounded = false;
    // A failure removes everything this run wrote. After a requested stop the finished files stay,
    // and only the one in progress has been deleted.
    if (rc != UNZ_OK && !StopRequested(stop))
        RemoveWritten();
    m_madeFolders.clear();
    // Folder entries count as well. After a failure this is still the number of entries done
    // before it, although their files are gone, so m_lastError is what tells the cases apart.
    return done;
}

bool g_UnZip::ExtractNamed(char const* name, bool flatten, char const* folder, int* stop)
{
    m_lastError.clear();
    m_written.clear();
    m_madeFolders.clear();
    m_limitHit = gUnzipLimitHit();
    if (!m_unz || !name)
        return false;
    std::string target = TargetFolder(folder);
    // The 1 asks for a case-sensitive match. A hit becomes the current entry, which ExtractCurrent
    // then works on.
    if (unzLocateFile(static_cast<unzFile>(m_unz), name, 1) != UNZ_OK) {
        m_lastError = std::string("no entry \"") + name + "\" in the archive";
        return false;
    }
    // The limits play no part for a single entry. If it fails, its partial file is deleted, but
    // folders made for it stay.
    return ExtractCurrent(target, flatten, stop) == UNZ_OK;
}

// Without a stop flag the extraction runs to its end or to the first error.
int g_UnZip::Extract(bool flatten, char const* folder) { return ExtractAll(flatten, folder, nullptr); }

bool g_UnZip::ExtractFile(char const* name, bool flatten, char const* folder)
{
    return ExtractNamed(name, flatten, folder, nullptr);
}

int g_UnZipEx::Extract(bool flatten, char const* folder, int* stop)
{
    // The flag is read while the extraction runs, so it must stay valid until this returns; null
    // is accepted.
    return ExtractAll(flatten, folder, stop);
}

bool g_UnZipEx::ExtractFile(char const* name, bool flatten, char const* folder, int* stop)
{
    return ExtractNamed(name, flatten, folder, stop);
}
