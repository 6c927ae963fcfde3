// General helpers of libqueuecore: memory, texts, paths, files and folders,
// temporary files, free disk space, host names and the text of the last
// system error.
//
// Thread contract: every function may be called from any thread; none keeps
// shared state (gSetLocale's text is made once, thread-safely) and none logs.
// A g_FindFile or gFileList object is used by one thread at a time.
//
// Paths are plain terminated texts. The library's path buffers hold 256
// bytes, so a path is at most 255 characters; every output buffer named
// "path buffer" below must hold at least 256 bytes.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

namespace QVString {
class CStr;
}

// ---------------------------------------------------------------------------
// Memory

// Largest request gMalloc serves: requests must stay below 256 MiB.
constexpr size_t G_MALLOC_LIMIT = (static_cast<size_t>(1) << 28) - 1;

// Allocates n bytes rounded up to the next multiple of 8 above n (always 1 to
// 8 bytes more than asked); not zeroed. Null when n exceeds G_MALLOC_LIMIT or
// the system has no memory. Blocks are released with free().
void* gMalloc(size_t n);

// gMalloc of count * size bytes; null when the product overflows or exceeds
// what gMalloc serves.
void* gMallocArray(size_t count, size_t size);

// ---------------------------------------------------------------------------
// Texts

// ASCII a-z to A-Z in place; returns the text (null stays null).
char* g_strupr(char* text);
// 0 when both texts are equal ignoring ASCII case; 1 when either is null or
// empty or their lengths differ (two empty texts differ); otherwise the byte
// comparison of their upper-cased forms.
int g_stricmp(char const* a, char const* b);
// First blank, tab, LF or CR, or the terminator; null for a null text.
char* gFirstBlank(char* text);
// First character that is none of those four, or the terminator; null for a
// null text.
char* gFirstNonBlank(char* text);
// Reverses the byte order of each whole 32-bit word of a buffer of bytes
// bytes; a trailing part shorter than 4 bytes is left alone.
void gSwapByte4(unsigned int* buffer, int bytes);
// Name of the locale used for text handling: always "C". Changes nothing.
char const* gSetLocale();

// The text of the current errno as "%s (%d)" (system message, blank, number
// in parentheses), at most 254 characters. errno is left as it was.
void gSysError(QVString::CStr& text);
// The same text into a buffer of at least 256 bytes; returns the buffer.
char* gSysError(char* buffer);

// ---------------------------------------------------------------------------
// Paths

// Appends '/' unless the text ends in '/' or '\\'; "" becomes "/". The
// buffer must have room for one more character.
void gAppendSlash(char* path);
// Removes one trailing '/' or '\\'.
void gRemoveSlash(char* path);
// Every '/' to '\\', or every '\\' to '/'; a null text is left alone.
void gSlashesToBackward(char* path);
void gSlashesToForward(char* path);
// Splits a path into directory (up to and including the last '/', '\\' or
// ':'), base name and extension (from the base name's last dot on, dot
// included). Each output is optional (null to skip) and is a path buffer;
// a part longer than 255 characters is cut there. A null path does nothing.
//   "a/b.c/d"              -> "a/b.c/", "d", ""
//   "file.tar.gz"          -> "", "file.tar", ".gz"
//   "C:\\jobs\\scene.dat"  -> "C:\\jobs\\", "scene", ".dat"
void gSplitPath(char const* path, char* dir, char* base, char* ext);

// ---------------------------------------------------------------------------
// Files and folders

// Modification time and size of a file: twelve 32-bit words.
struct tag_gFileInfo {
    uint32_t Year;       // years since 1900
    uint32_t Month;      // 0-11
    uint32_t Reserved0;
    uint32_t Day;
    uint32_t Hour;
    uint32_t Minute;
    uint32_t Second;
    uint32_t Reserved1;
    uint32_t Reserved2;
    uint32_t Size;       // bytes; files of 4 GiB and more read 0xFFFFFFFF
    uint8_t IsDir;       // the flag is the word's first byte
    uint8_t Pad[3];
    uint32_t Reserved3;
};
static_assert(sizeof(tag_gFileInfo) == 48, "tag_gFileInfo is twelve 32-bit words");

// One path: the element of the file lists that gZapDir and the job handling
// collect.
struct tag_FileDir {
    char Path[257];
};

// True when the path exists, whatever its kind (folders included).
bool gIsFile(char const* path);
// Sets *size (may be null) to 0, then to the file's size (a size of 4 GiB or
// more reads 0xFFFFFFFF). False when the path does not exist.
bool gFileSize(char const* path, unsigned int* size);
// Renames (moves) a file; true on success.
bool g_move(char const* from, char const* to);
// Copies a file; the destination is created (truncated) only once the source
// is open. True when both opened and every byte was written.
bool g_copy(char const* from, char const* to);
// Zeroes *info, then fills it from the file's status (local time). False when
// the path does not exist.
bool gGetFileInfo(char const* path, tag_gFileInfo* info);
// Free space in KiB (blocks reserved for the superuser included) of the file
// system holding the path; one trailing slash is removed first. 0 for a null
// path or a failed query; 0xFFFFFFFF when the figure does not fit.
unsigned int gWrkDiskSpace(char const* path);
// Bytes an account without the superuser's reserve may still write on the
// file system of path (0 when it cannot be read): what an unpacking may
// take without filling the disk for everybody else.
unsigned long long gWrkDiskAvailable(char const* path);
// The temporary folder with a slash appended into a path buffer: $TEMP, else
// $TMP, else "." (a value too long for the buffer is passed over). True.
bool gTempPath(char* path);
// Creates a new, empty temporary file "<temp folder>__nrapi_temp_%10u.tmp"
// atomically (exclusive create, mode 0600) and writes its name into the path
// buffer. With fd null the file is closed again; otherwise *fd receives the
// open read/write descriptor, which the caller closes. False when no name
// could be created (the buffer then holds the empty text).
bool gTempFile(char* path, int* fd = nullptr);
// Deletes the entries of a folder that match the pattern ("*" when null) and
// are not folders, names collected first and removed in the order found.
// False at the first file that cannot be deleted (the rest stay); true
// otherwise, also for a missing folder.
bool gZapDir(char const* folder, char const* pattern);
// Number of entries of a folder that match the pattern ("*" when null),
// folders included; "." and ".." are never counted.
int gFileCount(char const* folder, char const* pattern);

// A wildcard scan of one folder. FindFirst takes a path whose last part is
// the pattern ("/data/jobs/*.xml"); names are matched by shell wildcard rules
// where a leading dot must be matched by a dot in the pattern; "." and ".."
// are never reported. Entries come in the order the system lists them.
class g_FindFile {
public:
    g_FindFile();
    explicit g_FindFile(char const* path);
    ~g_FindFile();

    g_FindFile(g_FindFile const&) = delete;
    g_FindFile& operator=(g_FindFile const&) = delete;

    // Opens the scan and moves to the first match; false when the folder
    // cannot be opened or nothing matches.
    bool FindFirst(char const* path);
    // Moves to the next match; false at the end or with no scan open.
    bool FindNext();
    // Full path of the current match ("" before the first match).
    char* FullFileName();
    // The current match's name after the last '/'; null with no scan open or
    // no current name.
    char* FileName();
    // The current match's base name without extension into a path buffer
    // ("" with no current name).
    void FileNameNoExt(char* buffer);
    // Size of the current match; 0 when it cannot be read.
    unsigned int FileSize();
    // True when the current match is a folder (symbolic links followed).
    bool IsDir();
    // True for "." and ".."; the scan never reports them, so always false.
    bool IsDot();
    // Closes an open scan.
    void Reset();

private:
    char m_fullName[256];
    char m_dir[256];
    DIR* m_stream;
    char m_pattern[256];
};

// A buffer of names, each with its terminator, ended by one extra zero byte.
class gFileList {
public:
    gFileList();
    virtual ~gFileList();

    gFileList(gFileList const&) = delete;
    gFileList& operator=(gFileList const&) = delete;

    // Appends a name; nothing changes when the buffer cannot grow.
    virtual void Add(char const* name);
    // The buffer; null while empty.
    virtual char* Buffer();
    // Bytes used by the names and their terminators (not the extra zero).
    virtual unsigned int Allocated();

private:
    uint32_t m_used;
    char* m_buffer;
};

// ---------------------------------------------------------------------------
// Host names

// The host name, cut at its first dot, into a buffer of size bytes (always
// terminated). False when the system call fails.
bool gGetHostName(char* buffer, unsigned int size);
// gGetHostName with a 256-byte buffer.
bool gGetMachineName(char* buffer);
