// Reaching a block's tasks in a job details file without reading the whole
// file.
//
// The details file keeps its format. Beside it, "<details file>.idx" records
// where the task list's content lies and where each Task element of it
// begins and ends; the index names the details file's size, modification
// time, inode and device, and is made again when they differ. An index is
// written only once the whole file has been through every check a block's
// reading makes (job_details.cpp): it holds the verdict on the whole file,
// and either the map of a file that passed or the message of its refusal,
// so that a block read through it refuses what the whole file refuses and
// nothing else. An adapter run then reads the text around the task
// list (the command template, the folders, the job parameters) and the Task
// elements of its block only.
//
// Failures follow adapter_sys.h: bool and no message; a caller that gets
// false reads the whole details file instead.
//
// Thread contract: plain functions over files; the index is written beside
// the details file under a temporary name and renamed into place, so runs of
// the adapter that build it at the same time never read a partial index.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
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

// A current index of a details file, open for reading. The index is read
// through the one descriptor it was checked on, so a run never mixes two
// index files.
class IndexReader {
public:
    // Opens the index and checks it against the details file described by
    // `details`; false when there is no index, it is damaged, or it was made
    // for another state of the file.
    bool open(const std::string& indexFile, const struct stat& details);

    // Whether the file was refused when it was indexed, and the message
    // then (after open).
    bool refused() const { return !m_Refusal.empty(); }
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
};

// Longest refusal message an index keeps.
constexpr size_t kMaxRefusal = 4096;

// Writes the index of `layout` for the details file described by `details`
// (temporary file and rename). False when it cannot be written; nothing is
// left behind then.
bool write(const std::string& indexFile, const struct stat& details, const Layout& layout);
// Writes the index of a refused details file: the refusal's message (at most
// kMaxRefusal bytes, not empty) in place of the map.
bool writeRefusal(const std::string& indexFile, const struct stat& details,
                  const std::string& message);

// Reads `length` bytes at `offset` of the file; false on a short read.
bool readRange(int fd, uint64_t offset, uint64_t length, std::string& out);

}  // namespace details_index
