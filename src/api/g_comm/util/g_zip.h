// Compressed buffers and zip archives.
//
// g_Comp frames one buffer for the manager protocol's "compress" option:
//   offset 0  4 bytes  uncompressed length, unsigned 32-bit, big-endian
//   offset 4  4 bytes  reserved, written as zero, ignored on reading
//   offset 8  rest     the data as one zlib stream (RFC 1950), level 9
// Nothing marks the end of the buffer but the length the transport gives.
//
// g_Zip writes a zip archive file by file; g_UnZip and g_UnZipEx list and
// extract one. Extraction builds every output path from the target folder
// and never changes the process's working directory. Entry names that would
// leave the target folder (absolute names, ".." components), names longer
// than 255 characters and names with a zero byte inside are refused; names
// ending in '/' or '\\' are folders. An extraction may be bounded (SetLimits)
// in the entries it takes and the bytes it writes: the archive's own
// directory is measured against the bounds before anything is written, and
// the bytes written are counted against them while it runs. An extraction
// that fails, for any reason but its stop flag, leaves nothing behind: the
// files it wrote and the folders it made are removed.
//
// Thread contract: every object belongs to one thread at a time; objects are
// independent of each other, so several extractions may run at once in one
// process (into different folders). The stop flag of g_UnZipEx is the one
// exception: another thread may set it while an extraction runs; it is read
// atomically before every piece of an entry is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "g_time.h"

// Error results of the extraction step beyond the unzip library's own codes
// (UNZ_BADZIPFILE -103, UNZ_INTERNALERROR -104, UNZ_CRCERROR -105, ...).
enum : int {
    GZIP_ERR_STOPPED_OR_WRITE = -1,    // stop flag set, or a short write
    GZIP_ERR_BAD_NAME = -200,          // entry name refused (see above)
    GZIP_ERR_CREATE = -201,            // the target file could not be created
    GZIP_ERR_SIZE = -202,              // data longer or shorter than recorded
    GZIP_ERR_LIMIT = -203,             // the archive goes past a bound (LimitHit says which)
};

// The bounds of an extraction (0: none) and, after a refusal, which one the
// archive went past.
struct gUnzipLimits {
    uint64_t maxBytes = 0;     // the sum of the unpacked sizes of the entries
    uint64_t maxEntries = 0;   // entries, folders included
};
enum class gUnzipBound { None, Bytes, Entries };
struct gUnzipLimitHit {
    gUnzipBound bound = gUnzipBound::None;
    uint64_t asked = 0;     // what the archive holds (bytes or entries)
    uint64_t allowed = 0;   // the bound it went past
};

// The description of one archive entry.
struct tag_GZIPFILEINFO {
    char name[256];               // terminated
    uint32_t versionMadeBy;       // as stored in the archive
    uint32_t versionNeeded;
    uint32_t flags;
    uint32_t method;              // 0 stored, 8 deflate
    tag_GTIME time;               // full year, month 0-11, day of week 0, day,
                                  // hour, minute, second, millisecond 0
    uint32_t crc;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    bool isFolder;                // the name ends in '/' or '\\'
    unsigned char reserved[3];    // zero
};

// One framed, compressed buffer (see the layout above).
class g_Comp {
public:
    g_Comp();
    ~g_Comp();
    g_Comp(const g_Comp&) = delete;
    g_Comp& operator=(const g_Comp&) = delete;

    // Frames and compresses len bytes. False (and empty) for no data or when
    // zlib fails.
    bool Compress(void* data, unsigned int len);
    // Given a framed buffer and its total length: Data() becomes the
    // uncompressed bytes followed by five zero bytes (a terminator and the
    // room an XML parse reads past it, nrXml::ParsePadded), Length() their
    // count.
    // False (and empty) when the buffer is shorter than its header, the zlib
    // stream is damaged, or it does not inflate to exactly the length the
    // header records; also when the header records more than `limit` (at
    // most kMaxUncompressed), before anything is allocated: TooLarge() then
    // tells so when the bytes are a zlib stream. The stream inflates into
    // exactly the recorded length and never beyond it.
    bool Decompress(void* data, unsigned int len, uint32_t limit = kMaxUncompressed);
    // The last Decompress refused a zlib stream whose header records more
    // than its limit.
    bool TooLarge() const { return m_tooLarge; }
    // The uncompressed length a framed buffer's header records (0 when the
    // buffer is shorter than its header).
    static uint32_t Announced(const void* data, unsigned int len);

    // The zero bytes after inflated bytes: their terminator and the four
    // more an XML parse reads past it (nrXml::ParsePadded).
    static constexpr unsigned int kZeroTail = 5;

    void* Data() const { return m_data; }
    unsigned int Length() const { return m_length; }
    // Hands the bytes over without a copy: the block Data() showed (its
    // terminating zero byte after an inflation included), to be freed
    // with free; the object is left empty.
    void* Release();

    // The largest uncompressed length Decompress accepts from a header.
    static constexpr uint32_t kMaxUncompressed = 200u * 1024u * 1024u;

private:
    void Clear();

    unsigned char* m_data;   // gMalloc block, null when empty
    uint32_t m_length;
    bool m_tooLarge = false;
};

// Writes a zip archive.
class g_Zip {
public:
    g_Zip();
    virtual ~g_Zip();   // closes an open archive (no archive comment)
    g_Zip(const g_Zip&) = delete;
    g_Zip& operator=(const g_Zip&) = delete;

    // Closes an archive opened before (estimate back to 0) and creates the
    // archive file: append false replaces the file, true writes the archive
    // after the file's existing content. True when it could be opened.
    virtual bool Open(char const* path, bool append);
    // Adds the file at path as one entry, deflated at level (-1 becomes 1;
    // 0 stores it). The entry is named as the path was given; a leading '/'
    // and leading "." or ".." components are left out of the name so that
    // every entry unpacks inside a target folder. A folder becomes a folder
    // entry (name ending in '/', no data). True when the entry was written.
    virtual bool AddFile(char const* path, int level);
    // Space the added files take when unpacked: each file's size raised to
    // the next multiple of 2048 (plus 2048 when it already is one), summed.
    virtual unsigned int GetUncompressed();

    // Writes the archive's directory and closes the file; true when every
    // write succeeded. The destructor does the same when it was not called.
    bool Close();

private:
    void* m_zip;                 // zipFile of minizip, null when none
    uint32_t m_uncompressed;
};

// Reads and extracts a zip archive.
class g_UnZip {
public:
    g_UnZip();
    virtual ~g_UnZip();   // Close
    g_UnZip(const g_UnZip&) = delete;
    g_UnZip& operator=(const g_UnZip&) = delete;

    // The extraction folder becomes folder when it is a non-empty text, else
    // the current working directory; an archive opened before is closed.
    // The archive's current entry is its first. True when it could be opened.
    virtual bool Open(char const* archive, char const* folder);
    // Closes the current entry and the archive.
    virtual void Close();
    // Number of entries; 0 with no archive or an unreadable directory.
    virtual int FileCount();
    // Zeroes *info, moves to entry index (0-based) and describes it; that
    // entry stays the current one. False with no archive, an index out of
    // range or an unreadable entry.
    virtual bool GetFileInfo(int index, tag_GZIPFILEINFO* info);
    // Extracts from the current entry to the last into folder (when empty:
    // the extraction folder of Open). flatten stores each file under the
    // part of its name after the last separator and skips folder entries;
    // otherwise folders are kept and folder entries create folders. Returns
    // the number of entries handled before the first failure; after a
    // failure (not the stop flag's) their files and folders are gone again.
    // With bounds set, an archive whose directory goes past them fails
    // (GZIP_ERR_LIMIT) before anything is written.
    virtual int Extract(bool flatten, char const* folder);
    // Extracts the one entry named exactly name; true when it was found and
    // extracted.
    virtual bool ExtractFile(char const* name, bool flatten, char const* folder);

    // Bounds for the extractions that follow (Extract; not ExtractFile).
    void SetLimits(const gUnzipLimits& limits) { m_limits = limits; }
    // What the entries from the current one to the last hold, as the
    // archive's directory records it: the sum of their unpacked sizes and
    // their number (folders included); the current entry stays the current
    // one. False with no archive or an unreadable directory.
    bool Measure(uint64_t& bytes, uint64_t& entries);
    // The bound the last extraction went past (bound None when it went past
    // none).
    const gUnzipLimitHit& LimitHit() const { return m_limitHit; }

    // Why the last extraction stopped early ("" when it did not): the entry's
    // name and the reason, for the caller's messages.
    const char* LastError() const { return m_lastError.c_str(); }
    // The paths of the files the last extraction wrote, in the order written
    // (a file that failed is not among them; none after a failure that
    // removed them).
    const std::vector<std::string>& Written() const { return m_written; }

protected:
    int ExtractAll(bool flatten, char const* folder, int* stop);
    bool ExtractNamed(char const* name, bool flatten, char const* folder, int* stop);

private:
    std::string TargetFolder(char const* folder) const;
    int ExtractCurrent(const std::string& target, bool flatten, int* stop);
    // The failed extraction's files and the folders it made go again.
    void RemoveWritten();
    // Creates target/parts[0]/.../parts[n-1], keeping the folders it made.
    bool MakeFolders(const std::string& target, const std::vector<std::string>& parts, size_t n);

    void* m_unz;                 // unzFile of minizip, null when none
    char m_folder[256];          // extraction folder of Open
    std::string m_lastError;
    std::vector<std::string> m_written;
    std::vector<std::string> m_madeFolders;   // by the running extraction, in order
    gUnzipLimits m_limits;
    gUnzipLimitHit m_limitHit;
    uint64_t m_byteBudget = 0;   // bytes the running extraction may still write (bounded runs)
    bool m_bounded = false;
};

// g_UnZip with a stop flag: a non-null flag that another thread sets to
// non-zero ends the extraction before the next piece of data is read; the
// entry being written then fails with -1 and its partial file is removed.
class g_UnZipEx : public g_UnZip {
public:
    using g_UnZip::Extract;
    using g_UnZip::ExtractFile;

    virtual int Extract(bool flatten, char const* folder, int* stop);
    virtual bool ExtractFile(char const* name, bool flatten, char const* folder, int* stop);
};
