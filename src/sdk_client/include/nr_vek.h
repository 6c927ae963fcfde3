// Job archives: the ".vek" format and zip archives, packed and unpacked.
//
// A ".vek" file, all numbers little-endian:
//   header, 72 bytes:
//     0   u32  magic: 0x6612FE10 (entries compressed with zlib's buffer
//              compression) or 0x6612FE11 (entries compressed as gzip files)
//     4   i32  entry count
//     8   64   reserved, written as zero, ignored on reading
//   entry table, count x 144 bytes, right after the header:
//     0   128  file name without folder, zero-terminated (at most 127
//              characters; no '/' or '\\', not "." or "..")
//     128 u32  1 when the stored data is compressed, 0 when it is the file
//     132 u32  stored size in bytes (0: no data, no file)
//     136 u32  uncompressed size in bytes
//     140 u32  reserved, zero
//   data: the stored bytes of the entries, in table order, back to back.
//
// Input of the packers: paths in one buffer, each terminated by a zero byte,
// the list ended by an empty path (a second zero byte); each path holds at
// most 255 characters.
//
// Thread contract: the functions keep no shared state and may run in several
// threads at once on different archives and folders; they never change the
// working directory. The stop flag of nrUnVekEx may be set by another thread
// while it runs.
#pragma once

#include <string>
#include <vector>

// Magic numbers of the two ".vek" forms.
constexpr unsigned int NRVEK_MAGIC_ZLIB = 0x6612FE10u;
constexpr unsigned int NRVEK_MAGIC_GZIP = 0x6612FE11u;

// One path of the packers' list.
struct tag_FileList {
    char Path[256];
};

// Packs the listed files into a ".vek" archive of the zlib form: ".jpg"
// files of at most 50 MiB are compressed when that makes them smaller, every
// other file is stored as it is; empty files get an all-zero entry. *size
// (optional) receives the sum of the non-empty files' sizes, each rounded up
// to a multiple of 4096. False (and no archive left behind) when the list is
// empty, a file cannot be read, a name does not fit its field or the archive
// cannot be written.
bool nrVek(char const* archive, char* files, unsigned int* size);

// The same in the gzip form: every file but ".jpg" files is stored as a gzip
// file; *size grows by every file's size rounded up to a multiple of 4096.
bool nrVek2(char const* archive, char* files, unsigned int* size);

// Packs the listed files into a zip archive (deflate level 1), one entry per
// path, named as the path was given (see g_Zip::AddFile). *size receives the
// space the files take when unpacked. False (archive deleted) when the list
// is empty, the archive cannot be created or a file cannot be added.
bool nrVek3(char const* archive, char* files, unsigned int* size);

// Unpacks an archive into the folder `dest`, which must exist: a file whose
// extension is ".zip" (any case) as a zip archive, every file stored under
// the last part of its name; anything else as a ".vek" archive. True when at
// least one file was written and nothing failed. Entry names that would
// leave the folder, damaged data and data whose size differs from what the
// archive records fail the unpacking; a failed unpacking leaves nothing
// behind (the files it wrote are removed).
bool nrUnVek(char const* archive, char const* dest);

// nrUnVek with a stop flag: when *stop (stop may be null) is non-zero after
// a file has been written, the unpacking ends there with success; a zip
// archive stops even within a file (that file then fails). The files
// written before the stop stay.
bool nrUnVekEx(char const* archive, char const* dest, int* stop);

// Bounds on what an unpacking may become (0: none): the sum of the files'
// unpacked sizes, the number of entries (a zip archive's folders included)
// and the room the destination has, in bytes.
struct nrUnVekLimits {
    unsigned long long maxBytes = 0;
    unsigned long long maxEntries = 0;
    unsigned long long room = 0;
};
// Which bound an unpacking went past, what the archive asks and the bound.
enum class nrUnVekBound { None, Bytes, Entries, Room };
struct nrUnVekRefusal {
    nrUnVekBound bound = nrUnVekBound::None;
    unsigned long long asked = 0;
    unsigned long long allowed = 0;
};

// nrUnVekEx within bounds: the archive's own records (a zip archive's
// directory, a ".vek" entry table) are measured against them before
// anything is written, and no more than they record is written. An archive
// that goes past a bound fails, leaving nothing behind; nrUnVekRefused then
// says which bound.
bool nrUnVekWithin(char const* archive, char const* dest, int* stop, const nrUnVekLimits& limits);

// The bound the calling thread's last unpacking went past (bound None when
// it went past none, or failed for another reason).
nrUnVekRefusal nrUnVekRefused();

// Why the last of the functions above that failed in the calling thread
// failed ("" after a success): the file or entry and the reason, for the
// caller's log. Valid until the thread's next call of one of them.
char const* nrVekLastError();

// The paths of the files the calling thread's last nrUnVek or nrUnVekEx
// wrote, in the order written (after a failure: the files written before
// it). Valid until the thread's next call of one of them.
const std::vector<std::string>& nrUnVekWritten();
