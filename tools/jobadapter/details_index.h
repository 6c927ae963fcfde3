// Reaching a block's tasks in a job details file without reading the whole
// file.
//
// The details file keeps its format. Beside it, "<details file>.idx" records
// where the task list's content lies and where each Task element of it
// begins and ends. An index is written only once the whole file has been
// through every check a block's reading makes (job_details.cpp): it holds
// the verdict on the whole file, and either the map of a file that passed
// or the message of its refusal, so that a block read through it refuses
// what the whole file refuses and nothing else. An adapter run then reads
// the text around the task list (the command template, the folders, the job
// parameters) and the Task elements of its block only.
//
// The index speaks for one content of the file. It names the file's size,
// modification and change times, inode and device, and a digest of the
// whole content. Size and times alone do not tell a rewrite: times may be
// kept to the second, a rewrite in place keeps the inode, a file replaced
// whole may get the inode number back that an earlier one freed, and
// `touch -d` or `cp -p` put the modification time back. Only the change
// time is the file system's own (no call sets it); once a file's change
// time lies further back than any file system's time step when the file
// is looked at, every later write gives it another. So an index made of a
// file that had been left alone that long, on a file system known to keep
// change times so, is "settled": a run trusts it when all the names match.
// Any other index is trusted only when the file's digest matches, and the
// first run that finds the file left alone long enough makes it settled.
// A block then costs the same whatever the size of its job, but for the
// first seconds after the file was written.
//
// Failures follow adapter_sys.h: bool and no message; a caller that gets
// false reads the whole details file instead.
//
// Thread contract: plain functions over files; the index is written beside
// the details file under a temporary name and renamed into place, so runs of
// the adapter that build it at the same time never read a partial index.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "g_fileio.h"

namespace details_index {

// Byte range [begin, end) in the details file.
struct Span {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// Where the parts of a details file lie.
struct Layout {
    // The task list's content: from the end of "<TaskList ...>" to the "<"
    // of "</TaskList>".
    Span list;
    // One span per Task element of the task list, in file order, from its
    // "<" to the end of its closing tag.
    std::vector<Span> tasks;
};

// What a scan found.
enum class Scan {
    Laid,      // the layout is filled in
    TooDeep,   // an element lies more than `maxLevels` levels deep
    Other,     // not laid out so: the caller reads the whole file
};

// Finds the task list of the root's first "cmdData" element and the Task
// elements in it. Other when the text is not laid out so (no root, no
// cmdData or TaskList, an empty TaskList element, a comment, section or tag
// left open, a closing tag that does not match); TooDeep when an element up
// to the task list's end is nested more than `maxLevels` levels deep (the
// root is level 1).
Scan scan(const char* text, size_t size, size_t maxLevels, Layout& layout);

// The index path of a details file.
std::string indexPath(const std::string& detailsPath);

// What a details file was when a run looked at it: its status, the clock
// (CLOCK_REALTIME, as the file system takes it) read just before the status
// was taken, and whether its file system keeps change times of its own.
struct Stamp {
    struct stat info {};
    struct timespec before {};
    bool ownChangeTimes = false;
};

// How long a file's change time must lie back, when the file is looked at,
// for an index made then to be settled: longer than the time step of any
// file system whose change times are trusted (a second, for ext4 with
// 128-byte inodes).
constexpr int64_t kSettledAfterNs = 2000000000;

// The clock, for a Stamp's `before`.
struct timespec clockNow();
// Whether the open file lies on a file system that sets change times itself
// only (the local ones of this system: ext2/3/4, XFS, Btrfs, tmpfs, overlay).
// Elsewhere (FAT keeps the modification time as change time, a network file
// system takes another host's clock) every index is checked by its digest.
bool keepsOwnChangeTimes(int fd);
// A Stamp of the open file, `before` taken by the caller before `info`.
Stamp stampOf(int fd, const struct stat& info, const struct timespec& before);

// Whether an index made at `details` would be settled.
bool settled(const Stamp& details);

// The digest an index keeps of the whole content.
uint64_t digest(std::string_view content);
// The same of the first `size` bytes of an open file; false on a short read.
bool digestOf(int fd, uint64_t size, uint64_t& out);

// A current index of a details file, open for reading. The index is read
// through the one descriptor it was checked on, so a run never mixes two
// index files.
class IndexReader {
public:
    // Opens the index and checks it against the details file open as
    // `detailsFd` and described by `details`; false when there is no index,
    // it is damaged, or it was made for another content of the file. An
    // index that is not settled is checked by the file's digest, and made
    // settled when the file is now.
    bool open(const std::string& indexFile, int detailsFd, const Stamp& details);

    // Whether the file was refused when it was indexed, and the message
    // then (after open).
    bool refused() const { return !m_Refusal.empty(); }
    // Whether the index is settled (after open): trusted by the file's
    // names without a look at its content.
    bool settled() const { return m_Settled; }
    const std::string& refusal() const { return m_Refusal; }
    // The task list's content and the number of tasks (after open).
    Span list() const { return m_List; }
    uint64_t taskCount() const { return m_TaskCount; }
    // The spans of tasks [first, first + count) (the caller keeps the range
    // inside the task count).
    bool readSpans(uint64_t first, uint64_t count, std::vector<Span>& spans) const;

private:
    gFd m_Fd;
    Span m_List;
    uint64_t m_TaskCount = 0;
    std::string m_Refusal;
    bool m_Settled = false;
};

// Longest refusal message an index keeps.
constexpr size_t kMaxRefusal = 4096;

// Writes the index of `layout` for the details file described by `details`
// whose whole content, read after `details` was taken, is `content`
// (temporary file and rename). False when it cannot be written; nothing is
// left behind then.
bool write(const std::string& indexFile, const Stamp& details, std::string_view content,
           const Layout& layout);
// Writes the index of a refused details file: the refusal's message (at most
// kMaxRefusal bytes, not empty) in place of the map.
bool writeRefusal(const std::string& indexFile, const Stamp& details, std::string_view content,
                  const std::string& message);

// Reads `length` bytes at `offset` of the file; false on a short read.
bool readRange(int fd, uint64_t offset, uint64_t length, std::string& out);

}  // namespace details_index
