// Job archives: ".vek" packing and unpacking, and the zip form through the
// zip wrappers. The layout is described in nr_vek.h.
#include "nr_vek.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "g_coding.h"
#include "g_fileio.h"
#include "g_format.h"
#include "g_list.h"
#include "g_util.h"
#include "g_zip.h"

namespace {

// Packing and unpacking both place the entry table directly after these 72 bytes, and the data
// directly after the table. With 2 entries the data starts at 72 + 2 * 144 = 360.
constexpr size_t kHeaderSize = 72;
// 128 bytes of name and four 32-bit numbers. The row offsets 128 to 140 in Pack and Unpack depend
// on this sum.
constexpr size_t kEntrySize = 144;
constexpr size_t kNameSize = 128;
constexpr size_t kChunk = 1024 * 1024;                 // raw and gzip data move in 1 MiB
// StoreJpg holds the whole file and a second buffer of twice its size, so this bound keeps one
// file's need at about 150 MiB.
constexpr uint64_t kMaxJpgInMemory = 52428800;         // 50 MiB

// Results are kept per thread, so jobs that pack or unpack side by side do not overwrite each
// other's error text, file list or refusal.
thread_local std::string t_lastError;
thread_local std::vector<std::string> t_written;
thread_local nrUnVekRefusal t_refusal;

void SetError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    t_lastError = gFormatV(format, args, 1023);
    va_end(args);
}

// Returns a string rather than a pointer because the text buffer is local. Call it right after the
// failing call, before anything else can change errno.
std::string SysText()
{
    char sys[256];
    return gSysError(sys);
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeDeleter>;

// The result of fclose is dropped here. That does for files being read; Pack closes its archive by
// hand because a late write error shows only in that result.
struct FileCloser {
    void operator()(FILE* f) const { if (f) std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One row of the entry table, as it is read and written field by field.
struct VekEntry {
    // Filled from an archive this need not hold a zero byte, so it must not be used as a C string
    // before FlatName has accepted it.
    char name[kNameSize];
    uint32_t compressed;
    uint32_t stored;
    uint32_t uncompressed;
    uint32_t reserved;
};

bool WriteAll(FILE* f, const void* data, size_t n)
{
    return n == 0 || std::fwrite(data, 1, n, f) == n;
}

bool HasExtension(const char* path, const char* ext)
{
    char found[256];
    gSplitPath(path, nullptr, nullptr, found);
    return g_stricmp(found, ext) == 0;
}

// Rounds up to whole 4096-byte blocks: 1 gives 4096, 4096 stays, 4097 gives 8192.
uint32_t Round4096(uint64_t size)
{
    return static_cast<uint32_t>((size + 4095) / 4096 * 4096);
}

void AddToSize(unsigned int* size, uint64_t add)
{
    if (!size)
        return;
    // Added in 64 bits and held at the largest unsigned int, so a big job shows the maximum and
    // does not wrap to a small number. A null size means the caller does not want the sum.
    uint64_t sum = static_cast<uint64_t>(*size) + add;
    *size = sum > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(sum);
}

// Copies the packers' path list into the list. False for an empty list or a
// path of 256 characters or more.
bool ReadPathList(const char* files, gList<tag_FileList, false>& list)
{
    if (!files || !*files) {
        SetError("no files to pack");
        return false;
    }
    // The list is a run of zero-terminated paths closed by an empty one. For "a", "bc" the bytes
    // are a 0 b c 0 0, and p moves by 2, then by 3, to the closing zero.
    for (const char* p = files; *p;) {
        // The length search is bounded by the field, so an overlong path is refused without
        // reading on for its end. The zeroed item then supplies the terminator for what is copied.
        size_t n = strnlen(p, sizeof(tag_FileList::Path));
        if (n >= sizeof(tag_FileList::Path)) {
            SetError("a path of the list is longer than 255 characters");
            return false;
        }
        tag_FileList item;
        std::memset(&item, 0, sizeof(item));
        std::memcpy(item.Path, p, n);
        if (list.Add(&item, 1) < 0) {
            SetError("out of memory");
            return false;
        }
        p += n + 1;
    }
    return true;
}

// The entry name of a path: its base name and extension. False when that
// does not make a usable flat name of at most 127 characters.
bool EntryName(const char* path, char (&name)[kNameSize])
{
    char base[256];
    char ext[256];
    gSplitPath(path, nullptr, base, ext);
    std::string full = std::string(base) + ext;
    // The field needs one byte for the ending zero, hence at most 127 characters. FlatName refuses
    // "." and ".." when unpacking, so they are not packed in the first place.
    if (full.empty() || full == "." || full == ".." || full.size() >= kNameSize) {
        SetError("%s: the file name does not fit an archive entry (1 to 127 characters)", path);
        return false;
    }
    std::memset(name, 0, kNameSize);
    std::memcpy(name, full.data(), full.size());
    return true;
}

// The size of a listed file: 0 when it does not exist. False for anything
// but a regular file, or a file too large for the format's 32-bit sizes.
bool ListedFileSize(const char* path, uint64_t* size, bool* exists)
{
    struct stat st;
    *size = 0;
    *exists = false;
    // A path that stat cannot reach counts as size 0 and is no error here; each packing form
    // decides what to do with it.
    if (::stat(path, &st) != 0)
        return true;
    *exists = true;
    if (!S_ISREG(st.st_mode)) {
        SetError("%s: not a regular file", path);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        SetError("%s: 4 GiB or larger", path);
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Copies the file's bytes into the archive as they are.
bool StoreRaw(FILE* out, const char* path, VekEntry* e)
{
    File in(std::fopen(path, "rbe"));
    if (!in) {
        SetError("%s: cannot open: %s", path, SysText().c_str());
        return false;
    }
    Block buffer(static_cast<unsigned char*>(gMalloc(kChunk)));
    if (!buffer) {
        SetError("out of memory");
        return false;
    }
    // The entry records the bytes really copied, not the size found earlier, so the table matches
    // the data even when the file changed in between.
    uint64_t copied = 0;
    for (;;) {
        size_t got = std::fread(buffer.get(), 1, kChunk, in.get());
        if (got == 0)
            break;
        copied += got;
        // Checked before the piece is written, so the counts stored in the 32-bit fields below
        // cannot be truncated.
        if (copied > UINT32_MAX) {
            SetError("%s: 4 GiB or larger", path);
            return false;
        }
        if (!WriteAll(out, buffer.get(), got)) {
            SetError("cannot write the archive: %s", SysText().c_str());
            return false;
        }
    }
    // fread gives 0 at the end of the file and on an error alike; only ferror tells a complete
    // copy from a broken one.
    if (std::ferror(in.get())) {
        SetError("%s: read error", path);
        return false;
    }
    e->compressed = 0;
    e->stored = static_cast<uint32_t>(copied);
    e->uncompressed = static_cast<uint32_t>(copied);
    return true;
}

// nrVek's rule for a ".jpg" file of at most 50 MiB: compressed with zlib
// when that makes it smaller, else stored as it is.
bool StoreJpg(FILE* out, const char* path, uint64_t size, VekEntry* e)
{
    // The caller has made sure that size is above 0 and at most kMaxJpgInMemory.
    File in(std::fopen(path, "rbe"));
    if (!in) {
        SetError("%s: cannot open: %s", path, SysText().c_str());
        return false;
    }
    Block data(static_cast<unsigned char*>(gMalloc(static_cast<size_t>(size))));
    Block packed(static_cast<unsigned char*>(gMalloc(static_cast<size_t>(size) * 2)));
    if (!data || !packed) {
        SetError("out of memory");
        return false;
    }
    // The size was taken before the file was opened; a file that has shrunk since then fails here
    // and is not packed with stale bytes.
    if (std::fread(data.get(), 1, static_cast<size_t>(size), in.get()) != size) {
        SetError("%s: short read", path);
        return false;
    }
    // Goes in as the room in packed and comes back as the bytes used. A tiny file can need more
    // than twice its size, for example 1 byte; compress then reports an error and the file is
    // stored as it is.
    uLongf packedSize = static_cast<uLongf>(size * 2);
    int rc = compress(packed.get(), &packedSize, data.get(), static_cast<uLong>(size));
    e->uncompressed = static_cast<uint32_t>(size);
    bool ok;
    // Equal size counts as no gain, so such a file is stored raw and unpacking it needs no
    // inflating.
    if (rc == Z_OK && packedSize < size) {
        e->compressed = 1;
        e->stored = static_cast<uint32_t>(packedSize);
        ok = WriteAll(out, packed.get(), packedSize);
    } else {
        e->compressed = 0;
        e->stored = static_cast<uint32_t>(size);
        ok = WriteAll(out, data.get(), static_cast<size_t>(size));
    }
    if (!ok)
        SetError("cannot write the archive: %s", SysText().c_str());
    return ok;
}

// nrVek2's rule: the file as one gzip file, written straight into the
// archive. False on any failure; the caller then stores the file raw.
bool StoreGzip(FILE* out, const char* path, VekEntry* e)
{
    // Failures set no error text, because the caller answers them with StoreRaw, which reports its
    // own. The entry's numbers are written only at the end, so a failed attempt leaves them at
    // zero.
    File in(std::fopen(path, "rbe"));
    if (!in)
        return false;
    Block inBuf(static_cast<unsigned char*>(gMalloc(kChunk)));
    Block outBuf(static_cast<unsigned char*>(gMalloc(kChunk)));
    if (!inBuf || !outBuf)
        return false;
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer in place of
    // zlib's own.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // Set up only after deflateInit2 has succeeded; from here each return releases the
    // compressor's memory.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
    uint64_t fed = 0;
    uint64_t stored = 0;
    int flush = Z_NO_FLUSH;
    do {
        size_t got = std::fread(inBuf.get(), 1, kChunk, in.get());
        // A short read means the end or an error. A file of exactly 1 MiB gives a full read first,
        // then an empty one that turns on Z_FINISH without new input.
        if (got < kChunk) {
            if (std::ferror(in.get()))
                return false;
            flush = Z_FINISH;
        }
        fed += got;
        zs.next_in = inBuf.get();
        zs.avail_in = static_cast<uInt>(got);
        int rc;
        // A full output buffer may mean that more is waiting, so deflate is called again until it
        // leaves room. Only then has it used all input and may the input buffer be filled anew.
        do {
            zs.next_out = outBuf.get();
            zs.avail_out = static_cast<uInt>(kChunk);
            rc = deflate(&zs, flush);
            // Only this code ends the attempt. Z_BUF_ERROR can follow when the previous call
            // filled the buffer exactly and nothing was left, which is harmless.
            if (rc == Z_STREAM_ERROR)
                return false;
            size_t have = kChunk - zs.avail_out;
            stored += have;
            if (!WriteAll(out, outBuf.get(), have))
                return false;
        } while (zs.avail_out == 0);
        if (flush == Z_FINISH && rc != Z_STREAM_END)
            return false;
    } while (flush != Z_FINISH);
    // Tested after the data is written; the caller seeks back over it when this fails.
    if (fed > UINT32_MAX || stored > UINT32_MAX)
        return false;
    e->compressed = 1;
    e->stored = static_cast<uint32_t>(stored);
    e->uncompressed = static_cast<uint32_t>(fed);
    return true;
}

// The start of every packing: a fresh error text, an archive path and the
// list of the files to pack.
bool StartPacking(const char* archive, char* files, gList<tag_FileList, false>& list)
{
    t_lastError.clear();
    if (!archive || !*archive) {
        SetError("no archive path");
        return false;
    }
    return ReadPathList(files, list);
}

enum class Form { Zlib, Gzip };

bool Pack(const char* archive, char* files, unsigned int* size, Form form)
{
    gList<tag_FileList, false> list;
    // Nothing has touched the archive path yet, so an archive already there survives a bad
    // argument or path list. After the open below it is truncated.
    if (!StartPacking(archive, files, list))
        return false;
    int count = list.Count();

    int fd = ::open(archive, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetError("%s: cannot create: %s", archive, SysText().c_str());
        return false;
    }
    File out(::fdopen(fd, "wb"));
    if (!out) {
        ::close(fd);
        ::unlink(archive);
        SetError("%s: cannot create: %s", archive, SysText().c_str());
        return false;
    }
    if (size)
        *size = 0;

    std::vector<VekEntry> table(static_cast<size_t>(count));
    // An entry that is never filled has to reach the file as an all-zero row, which unpacking
    // skips.
    std::memset(table.data(), 0, table.size() * sizeof(VekEntry));

    unsigned char header[kHeaderSize];
    std::memset(header, 0, sizeof(header));
    gcode::PutU32LE(header, form == Form::Zlib ? NRVEK_MAGIC_ZLIB : NRVEK_MAGIC_GZIP);
    gcode::PutU32LE(header + 4, static_cast<uint32_t>(count));
    // Zeros hold the table's place, since stored sizes are known only once the data has been
    // written. The real rows go over them at the end.
    std::vector<unsigned char> zeros(static_cast<size_t>(count) * kEntrySize, 0);
    bool ok = WriteAll(out.get(), header, sizeof(header)) && WriteAll(out.get(), zeros.data(), zeros.size());
    if (!ok)
        SetError("%s: cannot write: %s", archive, SysText().c_str());

    for (int i = 0; ok && i < count; ++i) {
        const char* path = list[i].Path;
        VekEntry& e = table[static_cast<size_t>(i)];
        uint64_t fileSize = 0;
        bool exists = false;
        if (!ListedFileSize(path, &fileSize, &exists)) {
            ok = false;
            break;
        }
        bool jpg = HasExtension(path, ".jpg");
        if (form == Form::Zlib) {
            // The row still counts in the header's number of entries, so skipping a file shifts no
            // other row.
            if (fileSize == 0)
                continue;   // empty or missing: the entry stays all zero
            AddToSize(size, Round4096(fileSize));
            if (!EntryName(path, e.name)) {
                ok = false;
                break;
            }
            if (fileSize > kMaxJpgInMemory || !jpg)
                ok = StoreRaw(out.get(), path, &e);
            else
                ok = StoreJpg(out.get(), path, fileSize, &e);
        } else {
            // Unlike the zlib form, an empty file goes on from here: it gets a named row with
            // stored size 0. A missing file fails in StoreRaw, which cannot open it.
            AddToSize(size, Round4096(fileSize));
            if (!EntryName(path, e.name)) {
                ok = false;
                break;
            }
            bool packed = false;
            // ".jpg" files go straight to raw storage in this form, and an empty file has nothing
            // to compress.
            if (!jpg && fileSize > 0) {
                off_t start = ftello(out.get());
                packed = start >= 0 && StoreGzip(out.get(), path, &e);
                // A failed gzip attempt may have left bytes behind. Going back to start lets
                // StoreRaw write over them; if that cannot be done, the later entries would no
                // longer follow each other without gaps, so packing stops.
                if (!packed && (start < 0 || fseeko(out.get(), start, SEEK_SET) != 0)) {
                    SetError("%s: cannot write: %s", archive, SysText().c_str());
                    ok = false;
                    break;
                }
            }
            if (!packed)
                ok = StoreRaw(out.get(), path, &e);
        }
    }

    if (ok) {
        // The data ends here; a gzip attempt that fell back to raw storage
        // may have written further before the seek back.
        off_t end = ftello(out.get());
        // Rows are put together number by number instead of writing the structs, so the file does
        // not depend on the machine's byte order or on struct padding.
        std::vector<unsigned char> rows(static_cast<size_t>(count) * kEntrySize, 0);
        for (int i = 0; i < count; ++i) {
            const VekEntry& e = table[static_cast<size_t>(i)];
            unsigned char* row = rows.data() + static_cast<size_t>(i) * kEntrySize;
            std::memcpy(row, e.name, kNameSize);
            gcode::PutU32LE(row + 128, e.compressed);
            gcode::PutU32LE(row + 132, e.stored);
            gcode::PutU32LE(row + 136, e.uncompressed);
            gcode::PutU32LE(row + 140, 0);
        }
        // The order matters: the rows overwrite the zeros, fflush hands the buffered bytes to the
        // descriptor, and only then does ftruncate cut the file at end. Cutting first could let a
        // later flush change the file again.
        ok = end >= 0 && fseeko(out.get(), static_cast<off_t>(kHeaderSize), SEEK_SET) == 0 &&
             WriteAll(out.get(), rows.data(), rows.size()) && std::fflush(out.get()) == 0 &&
             ::ftruncate(fileno(out.get()), end) == 0;
        if (!ok)
            SetError("%s: cannot write: %s", archive, SysText().c_str());
    }
    // release keeps the smart pointer from closing a second time. fclose stands first in the test
    // so that it runs on failure too, while an earlier error text is kept.
    if (std::fclose(out.release()) != 0 && ok) {
        SetError("%s: cannot write: %s", archive, SysText().c_str());
        ok = false;
    }
    // A failed packing leaves no partial archive that could be taken for a whole one.
    if (!ok)
        ::unlink(archive);
    return ok;
}

// ---- unpacking -------------------------------------------------------------

// A name from the entry table that may be used as a file name in the
// destination folder: terminated inside its field, not empty, no separator,
// not "." or "..".
bool FlatName(const VekEntry& e, std::string* name)
{
    // memchr looks only inside the 128 bytes, so a name without an end cannot lead the read into
    // the numbers behind it.
    const void* end = std::memchr(e.name, 0, kNameSize);
    if (!end) {
        SetError("entry name not terminated within its 128 bytes");
        return false;
    }
    name->assign(e.name, static_cast<const char*>(end) - e.name);
    // The name is appended to the destination folder, so a separator could lead out of it: "../x"
    // is refused here. The backslash is refused as well, although it is an ordinary character in
    // Linux file names.
    if (name->empty() || *name == "." || *name == ".." || name->find_first_of("/\\") != std::string::npos) {
        SetError("entry name \"%s\" refused: not a plain file name", name->c_str());
        return false;
    }
    return true;
}

// Reads exactly n bytes.
bool ReadExact(FILE* in, unsigned char* to, size_t n)
{
    return std::fread(to, 1, n, in) == n;
}

// Copies stored bytes as they are.
bool CopyRaw(FILE* in, uint64_t stored, int fd, const std::string& path)
{
    // The caller has already placed the stream at the entry's first byte; exactly stored bytes are
    // taken from there.
    Block buffer(static_cast<unsigned char*>(gMalloc(kChunk)));
    if (!buffer) {
        SetError("out of memory");
        return false;
    }
    while (stored > 0) {
        // For 2.5 MiB the pieces are 1 MiB, 1 MiB and 0.5 MiB, so memory use does not grow with
        // the entry.
        size_t n = static_cast<size_t>(std::min<uint64_t>(stored, kChunk));
        if (!ReadExact(in, buffer.get(), n)) {
            SetError("the archive's data is cut short");
            return false;
        }
        if (!gWriteAll(fd, buffer.get(), n)) {
            SetError("%s: cannot write: %s", path.c_str(), SysText().c_str());
            return false;
        }
        stored -= n;
    }
    return true;
}

// Inflates one entry's stored bytes (a zlib stream, or gzip members) into
// the file. The output must be exactly `expected` bytes long.
bool Inflate(FILE* in, uint64_t stored, int fd, uint32_t expected, Form form, const std::string& path)
{
    Block inBuf(static_cast<unsigned char*>(gMalloc(kChunk)));
    Block outBuf(static_cast<unsigned char*>(gMalloc(kChunk)));
    if (!inBuf || !outBuf) {
        SetError("out of memory");
        return false;
    }
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    // The wrapper must match the one used in packing: 15 for a zlib stream from StoreJpg, 15 + 16
    // for a gzip file from StoreGzip.
    if (inflateInit2(&zs, form == Form::Zlib ? 15 : 15 + 16) != Z_OK) {
        SetError("out of memory");
        return false;
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    uint64_t remaining = stored;
    uint64_t produced = 0;
    // The next piece of the stored bytes as the stream's input.
    auto Refill = [&]() {
        // Never takes more than remaining, so the decompressor cannot run on into the next entry's
        // bytes.
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kChunk));
        if (!ReadExact(in, inBuf.get(), n)) {
            SetError("the archive's data is cut short");
            return false;
        }
        remaining -= n;
        zs.next_in = inBuf.get();
        zs.avail_in = static_cast<uInt>(n);
        return true;
    };
    for (;;) {
        // New input is read only when the old is used up; a full output buffer can leave input
        // over for the next round. No input and nothing remaining before the stream's end means
        // that it was cut.
        if (zs.avail_in == 0) {
            if (remaining == 0) {
                SetError("%s: compressed data cut short", path.c_str());
                return false;
            }
            if (!Refill())
                return false;
        }
        zs.next_out = outBuf.get();
        zs.avail_out = static_cast<uInt>(kChunk);
        int rc = inflate(&zs, Z_NO_FLUSH);
        // Everything else ends the entry, including a request for a preset dictionary, which this
        // format does not supply.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            SetError("%s: damaged compressed data", path.c_str());
            return false;
        }
        size_t have = kChunk - zs.avail_out;
        produced += have;
        // Tested before the write, so the file never grows past its recorded size. Unpack adds up
        // these recorded sizes for its limits, and this is what makes the sum binding.
        if (produced > expected) {
            SetError("%s: data larger than the recorded %u bytes", path.c_str(), expected);
            return false;
        }
        if (!gWriteAll(fd, outBuf.get(), have)) {
            SetError("%s: cannot write: %s", path.c_str(), SysText().c_str());
            return false;
        }
        if (rc == Z_STREAM_END) {
            // gzip readers go on with a further member that follows.
            if (form == Form::Gzip && zs.avail_in == 0 && remaining > 0 && !Refill())
                return false;
            // 0x1f is the first byte of a gzip header. Other bytes after the end of a member are
            // ignored. inflateReset keeps the input position, so the next member goes on in the
            // same buffer, and produced runs on over all members.
            if (form == Form::Gzip && zs.avail_in > 0 && zs.next_in[0] == 0x1f) {
                if (inflateReset(&zs) != Z_OK) {
                    SetError("%s: damaged compressed data", path.c_str());
                    return false;
                }
                continue;
            }
            break;
        }
    }
    // Too much was caught in the loop, so what remains here is a stream that ended early.
    if (produced != expected) {
        SetError("%s: data of %llu bytes where the archive records %u", path.c_str(),
                 static_cast<unsigned long long>(produced), expected);
        return false;
    }
    return true;
}

// The archive's records measured against the bounds: true when it stays
// within them; else the refusal is kept and the error says which bound.
bool WithinLimits(const char* archive, unsigned long long bytes, unsigned long long entries,
                  const nrUnVekLimits& limits)
{
    // A bound of 0 means no bound, and the first one exceeded is reported. With 500 bytes,
    // maxBytes 0 and room 400 the refusal names Room. Callers that know only the count pass 0
    // bytes, which exceeds nothing.
    if (limits.maxEntries != 0 && entries > limits.maxEntries)
        t_refusal = {nrUnVekBound::Entries, entries, limits.maxEntries};
    else if (limits.maxBytes != 0 && bytes > limits.maxBytes)
        t_refusal = {nrUnVekBound::Bytes, bytes, limits.maxBytes};
    else if (limits.room != 0 && bytes > limits.room)
        t_refusal = {nrUnVekBound::Room, bytes, limits.room};
    else
        return true;
    if (t_refusal.bound == nrUnVekBound::Entries)
        SetError("%s: %llu entries, more than the %llu allowed", archive, entries, limits.maxEntries);
    else
        SetError("%s: %llu bytes unpacked, more than the %llu %s", archive, bytes, t_refusal.allowed,
                 t_refusal.bound == nrUnVekBound::Room ? "free" : "allowed");
    return false;
}

bool UnpackZip(const char* archive, const char* dest, int* stop, bool withStop, const nrUnVekLimits* limits)
{
    g_UnZipEx zip;
    if (!zip.Open(archive, nullptr)) {
        SetError("%s: not a readable zip archive", archive);
        return false;
    }
    if (limits) {
        // The count first: a directory of millions of entries is not walked.
        uint64_t bytes = 0;
        uint64_t entries = static_cast<uint64_t>(zip.FileCount());
        if (!WithinLimits(archive, 0, entries, *limits))
            return false;
        // Fills in both totals from the directory, so the second check below covers the entries as
        // well as the bytes.
        if (!zip.Measure(bytes, entries)) {
            SetError("%s: unreadable entry in the archive directory", archive);
            return false;
        }
        if (!WithinLimits(archive, bytes, entries, *limits))
            return false;
        // Written no further than the directory records.
        zip.SetLimits({limits->maxBytes != 0 ? limits->maxBytes : UINT64_MAX, limits->maxEntries});
    }
    int done = zip.Extract(true, dest, withStop ? stop : nullptr);
    // Taken before the result is judged, because Failed() needs the list to remove what a broken
    // extraction wrote.
    t_written = zip.Written();
    // Another thread may set the flag while this one works, so it is read atomically. Relaxed
    // order is enough, as no other data is passed along with it.
    bool stopped = withStop && stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0;
    // An error reported after a requested stop is not treated as a damaged archive.
    if (*zip.LastError() && !stopped) {
        // Entries before the failure were written; the archive still fails.
        SetError("%s: %s", archive, zip.LastError());
        return false;
    }
    if (done <= 0) {
        SetError("%s: no file in the archive", archive);
        return false;
    }
    return true;
}

// The files a failed unpacking wrote go again.
bool Failed()
{
    // Only finished files are listed. The error text must be set before this call, because unlink
    // can change errno. The constant false lets callers end with return Failed().
    for (const std::string& path : t_written)
        ::unlink(path.c_str());
    t_written.clear();
    return false;
}

bool Unpack(const char* archive, const char* dest, int* stop, bool withStop, const nrUnVekLimits* limits)
{
    // Cleared before the first check, so the accessors never show an earlier run's error, files or
    // refusal after this call.
    t_lastError.clear();
    t_written.clear();
    t_refusal = nrUnVekRefusal();
    if (!archive || !*archive || !dest || !*dest) {
        SetError("no archive or no destination folder");
        return false;
    }
    // The extension alone chooses the reader; other names must begin with one of the two magic
    // numbers.
    if (HasExtension(archive, ".zip"))
        return UnpackZip(archive, dest, stop, withStop, limits) || Failed();

    File in(std::fopen(archive, "rbe"));
    if (!in) {
        SetError("%s: cannot open: %s", archive, SysText().c_str());
        return false;
    }
    struct stat st;
    if (::fstat(fileno(in.get()), &st) != 0) {
        SetError("%s: cannot read: %s", archive, SysText().c_str());
        return false;
    }
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);

    unsigned char header[kHeaderSize];
    if (!ReadExact(in.get(), header, sizeof(header))) {
        SetError("%s: shorter than the archive header", archive);
        return false;
    }
    uint32_t magic = gcode::GetU32LE(header);
    // Read as signed, so a stored count of 2^31 or more turns negative and is refused together
    // with 0.
    int32_t count = static_cast<int32_t>(gcode::GetU32LE(header + 4));
    if ((magic != NRVEK_MAGIC_ZLIB && magic != NRVEK_MAGIC_GZIP) || count <= 0) {
        SetError("%s: not an archive (magic %08X, %d entries)", archive, magic, count);
        return false;
    }
    Form form = magic == NRVEK_MAGIC_ZLIB ? Form::Zlib : Form::Gzip;
    // The count is tested before anything is allocated from it; the byte bounds have to wait until
    // the table has been read.
    if (limits && !WithinLimits(archive, 0, static_cast<unsigned long long>(count), *limits))
        return false;
    uint64_t tableSize = static_cast<uint64_t>(count) * kEntrySize;
    // Ties the count to the real file size before the vectors below are sized, so a small file
    // with a huge count cannot ask for much memory.
    if (kHeaderSize + tableSize > fileSize) {
        SetError("%s: the entry table is cut short", archive);
        return false;
    }

    // The whole table is read and checked before any file is written.
    std::vector<VekEntry> table(static_cast<size_t>(count));
    std::vector<std::string> names(static_cast<size_t>(count));
    uint64_t dataSize = 0;
    uint64_t unpacked = 0;   // what the entries become: each writes no more
    for (int32_t i = 0; i < count; ++i) {
        unsigned char row[kEntrySize];
        if (!ReadExact(in.get(), row, sizeof(row))) {
            SetError("%s: the entry table is cut short", archive);
            return false;
        }
        VekEntry& e = table[static_cast<size_t>(i)];
        std::memcpy(e.name, row, kNameSize);
        e.compressed = gcode::GetU32LE(row + 128);
        e.stored = gcode::GetU32LE(row + 132);
        e.uncompressed = gcode::GetU32LE(row + 136);
        e.reserved = gcode::GetU32LE(row + 140);
        // Packing writes such rows for empty files, and in the zlib form they have no name, so
        // they are passed over before the name check. Their place in names stays empty.
        if (e.stored == 0)
            continue;
        if (!FlatName(e, &names[static_cast<size_t>(i)])) {
            // The text is copied first because SetError assigns to the very string this argument
            // would point into.
            SetError("%s: entry %d: %s", archive, i, std::string(t_lastError).c_str());
            return false;
        }
        if (e.compressed > 1) {
            SetError("%s: entry %d: unknown storage %u", archive, i, e.compressed);
            return false;
        }
        dataSize += e.stored;
        // A raw entry writes its stored bytes whatever its uncompressed field says, so that is the
        // number to count. With fewer than 2^31 entries of 32-bit sizes, neither sum can overflow
        // 64 bits.
        unpacked += e.compressed ? e.uncompressed : e.stored;
    }
    // A single entry of 100 stored bytes needs a file of at least 72 + 144 + 100 = 316 bytes.
    // Extra bytes at the end are accepted.
    if (kHeaderSize + tableSize + dataSize > fileSize) {
        SetError("%s: the data is cut short (%llu bytes recorded, %llu present)", archive,
                 static_cast<unsigned long long>(dataSize),
                 static_cast<unsigned long long>(fileSize - kHeaderSize - tableSize));
        return false;
    }

    if (limits && !WithinLimits(archive, unpacked, static_cast<unsigned long long>(count), *limits))
        return false;

    std::string folder = dest;
    // dest was found not empty above, so back() is valid.
    if (folder.back() != '/' && folder.back() != '\\')
        folder += '/';
    uint64_t offset = kHeaderSize + tableSize;
    bool any = false;
    for (int32_t i = 0; i < count; ++i) {
        const VekEntry& e = table[static_cast<size_t>(i)];
        if (e.stored == 0)
            continue;
        any = true;
        // Placed anew for each entry, because Inflate can stop before the end of the stored bytes
        // and leave the stream anywhere. The offset follows the table's sizes alone, and skipped
        // rows add nothing to it.
        if (fseeko(in.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
            SetError("%s: cannot read: %s", archive, SysText().c_str());
            return Failed();
        }
        offset += e.stored;
        std::string path = folder + names[static_cast<size_t>(i)];
        // O_NOFOLLOW makes the open fail when the name is already a symbolic link in the folder,
        // so nothing is written through it. An ordinary file of that name is replaced.
        gFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.valid()) {
            SetError("%s: cannot create: %s", path.c_str(), SysText().c_str());
            return Failed();
        }
        bool ok = e.compressed ? Inflate(in.get(), e.stored, out.get(), e.uncompressed, form, path)
                               : CopyRaw(in.get(), e.stored, out.get(), path);
        // reset comes first in the test so that the file is closed in either case; its result
        // counts only if no earlier error is to be reported.
        if (!out.reset() && ok) {
            SetError("%s: cannot write: %s", path.c_str(), SysText().c_str());
            ok = false;
        }
        if (!ok) {
            ::unlink(path.c_str());   // no partial or damaged file stays behind
            // Held in its own string while the archive's name is put in front, for the same reason
            // as above.
            std::string why = t_lastError;
            SetError("%s: %s", archive, why.c_str());
            return Failed();
        }
        // Listed only once complete, which is why the failure path above unlinks the current file
        // itself.
        t_written.push_back(path);
        // Asked between entries, so a stop lets the current file finish. The result is then true
        // and the files written so far stay; nrUnVekWritten tells which they are.
        if (withStop && stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0)
            return true;
    }
    // An archive made only of empty files ends here as a failure, though its table was in order.
    if (!any) {
        SetError("%s: no entry carries data", archive);
        return false;
    }
    return true;
}

}  // namespace

bool nrVek(char const* archive, char* files, unsigned int* size)
{
    return Pack(archive, files, size, Form::Zlib);
}

bool nrVek2(char const* archive, char* files, unsigned int* size)
{
    return Pack(archive, files, size, Form::Gzip);
}

bool nrVek3(char const* archive, char* files, unsigned int* size)
{
    gList<tag_FileList, false> list;
    if (!StartPacking(archive, files, list))
        return false;
    bool ok;
    {
        // The inner block ends the zip object's life before the path may be unlinked below.
        g_Zip zip;
        ok = zip.Open(archive, false);
        if (!ok)
            SetError("%s: cannot create", archive);
        for (int i = 0; ok && i < list.Count(); ++i) {
            ok = zip.AddFile(list[i].Path, -1);
            if (!ok)
                SetError("%s: cannot add %s", archive, list[i].Path);
        }
        // Set only on success and taken from the zip object, without the rounding to 4096 that the
        // other two forms apply.
        if (ok && size)
            *size = zip.GetUncompressed();
        // Close stands first so that it runs after a failed AddFile too; the error text of that
        // earlier failure is then kept.
        if (!zip.Close() && ok) {
            SetError("%s: cannot write", archive);
            ok = false;
        }
    }
    if (!ok)
        ::unlink(archive);
    return ok;
}

bool nrUnVek(char const* archive, char const* dest)
{
    return Unpack(archive, dest, nullptr, false, nullptr);
}

// *stop may be set by another thread while this runs; null means that the work cannot be stopped.
bool nrUnVekEx(char const* archive, char const* dest, int* stop)
{
    return Unpack(archive, dest, stop, true, nullptr);
}

bool nrUnVekWithin(char const* archive, char const* dest, int* stop, const nrUnVekLimits& limits)
{
    return Unpack(archive, dest, stop, true, &limits);
}

// Speaks of this thread's last unpacking and is back at its default when that run met no bound, so
// a failure without a refusal had another cause.
nrUnVekRefusal nrUnVekRefused() { return t_refusal; }

// The pointer is good until the next packing or unpacking on the same thread; copy the text to
// keep it.
char const* nrVekLastError() { return t_lastError.c_str(); }

// A reference to this thread's own list, which the next unpacking clears. After a failed run it is
// empty, because the files were removed.
const std::vector<std::string>& nrUnVekWritten() { return t_written; }
