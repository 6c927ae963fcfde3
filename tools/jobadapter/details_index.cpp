// The index of a large job details file: the scan that finds the task list's
// Task elements, and the index file beside the details file.
#include "details_index.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "adapter_sys.h"
#include "g_fileio.h"
#include "g_stream_digest.h"
#include "g_xml_tags.h"

namespace details_index {

namespace {

// "3": keyed by the change time and the content's digest as well ("2" was
// keyed by size, modification time, inode and device alone, "1" made from
// the block's tasks alone); an older index is made again.
constexpr char kMagic[8] = {'Q', 'V', 'D', 'T', 'I', 'D', 'X', '3'};

// The index file's head, in the host's byte order (the index is made and
// read on the same host).
struct Header {
    char magic[8];
    uint64_t size;
    int64_t mtimeSec;
    int64_t mtimeNsec;
    int64_t ctimeSec;
    int64_t ctimeNsec;
    uint64_t inode;
    uint64_t device;
    uint64_t digest;
    // 1: made of a file left alone long enough (see the header file); the
    // names are enough to trust it.
    uint64_t settled;
    uint64_t listBegin;
    uint64_t listEnd;
    uint64_t taskCount;
    // Bytes of the refusal's message after the head (0: the file passed).
    uint64_t refusal;
};

// The head of an index of the file as `details` describes it: its names
// (the digest and the verdict are the writer's to fill in).
Header headerFor(const Stamp& details)
{
    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.size = static_cast<uint64_t>(details.info.st_size);
    h.mtimeSec = static_cast<int64_t>(details.info.st_mtim.tv_sec);
    h.mtimeNsec = static_cast<int64_t>(details.info.st_mtim.tv_nsec);
    h.ctimeSec = static_cast<int64_t>(details.info.st_ctim.tv_sec);
    h.ctimeNsec = static_cast<int64_t>(details.info.st_ctim.tv_nsec);
    h.inode = static_cast<uint64_t>(details.info.st_ino);
    h.device = static_cast<uint64_t>(details.info.st_dev);
    return h;
}

// The head of a new index of the file whose whole content, read after
// `details` was taken, is `content`.
Header headerFor(const Stamp& details, std::string_view content)
{
    Header h = headerFor(details);
    h.digest = digest(content);
    h.settled = settled(details) ? 1 : 0;
    return h;
}

bool sameNames(const Header& a, const Header& b)
{
    return a.size == b.size && a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec &&
           a.ctimeSec == b.ctimeSec && a.ctimeNsec == b.ctimeNsec && a.inode == b.inode &&
           a.device == b.device;
}

// The index is a cache that is made again when it is missing or stale:
// every writer below counts a file renamed into place as written, its
// folder synced or not.

// Writes the index `h` with the bytes after the head taken from the open
// index `from` (`bytes` of them): the same index, another head.
bool rewriteHead(const std::string& indexFile, const Header& h, int from, uint64_t bytes)
{
    return gReplaceFile(indexFile, 0600, [&](int fd) {
        if (!adapter_sys::writeAll(fd, &h, sizeof h)) return false;
        std::vector<char> buffer(1u << 16);
        for (uint64_t at = 0; at < bytes;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - at));
            const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(sizeof h + at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !adapter_sys::writeAll(fd, buffer.data(), static_cast<size_t>(n))) return false;
            at += static_cast<uint64_t>(n);
        }
        return true;
    }).Replaced();
}

}  // namespace

struct timespec clockNow()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

bool keepsOwnChangeTimes(int fd)
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:   // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

Stamp stampOf(int fd, const struct stat& info, const struct timespec& before)
{
    Stamp stamp;
    stamp.info = info;
    stamp.before = before;
    stamp.ownChangeTimes = keepsOwnChangeTimes(fd);
    return stamp;
}

bool settled(const Stamp& details)
{
    if (!details.ownChangeTimes) return false;
    const int64_t before = static_cast<int64_t>(details.before.tv_sec) * 1000000000 + details.before.tv_nsec;
    const int64_t changed =
        static_cast<int64_t>(details.info.st_ctim.tv_sec) * 1000000000 + details.info.st_ctim.tv_nsec;
    // A change time ahead of the clock (the clock was put back) is never
    // settled.
    return before - changed >= kSettledAfterNs;
}

uint64_t digest(std::string_view content)
{
    gStreamDigest d;
    d.add(content.data(), content.size());
    return d.value();
}

// What digestOf reads at a time.
constexpr uint64_t kDigestPiece = 64 * 1024;

bool digestOf(int fd, uint64_t size, uint64_t& out)
{
    gStreamDigest d;
    // A small buffer, used over and over: every block's run is a fresh
    // process, where each page of a larger one was a page fault of its own
    // (a megabyte cost some 250 of them, about as much as the rest of the
    // block's start).
    std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(size, kDigestPiece)));
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        d.add(buffer.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    out = d.value();
    return true;
}

namespace {

// The three elements on the road to the tasks, met as the tags go by.
class Scanner {
public:
    Scanner(Layout& layout, size_t maxLevels) : m_Layout(layout), m_MaxLevels(maxLevels) {}

    bool tooDeep() const { return m_TooDeep; }

    gXmlStep Open(std::string_view name, size_t depth, size_t at, size_t after, bool empty)
    {
        if (depth >= m_MaxLevels) {
            m_TooDeep = true;
            return gXmlStep::Fail;
        }
        if (m_InList && depth == m_ListDepth + 1 && name == "Task") {
            m_TaskBegin = at;
            if (empty) m_Layout.tasks.push_back(Span{at, after});
            else m_InTask = true;
        } else if (depth == 0) {
            // One root, with content: the parser reads the first only.
            if (m_RootSeen || empty) return gXmlStep::Fail;
            m_RootSeen = true;
        } else if (!m_CmdSeen && depth == 1 && name == "cmdData") {
            m_CmdSeen = true;
            m_InCmd = !empty;
        } else if (m_InCmd && !m_ListSeen && depth == 2 && name == "TaskList") {
            m_ListSeen = true;
            if (empty) return gXmlStep::Fail;   // nothing to index
            m_InList = true;
            m_ListDepth = depth;
            m_Layout.list.begin = after;
        }
        return gXmlStep::Go;
    }

    gXmlStep Close(std::string_view, size_t depth, size_t at, size_t after)
    {
        if (m_InTask && depth == m_ListDepth + 1) {
            m_Layout.tasks.push_back(Span{m_TaskBegin, after});
            m_InTask = false;
        } else if (m_InList && depth == m_ListDepth) {
            m_Layout.list.end = at;
            return gXmlStep::Done;
        } else if (m_InCmd && depth == 1) {
            return gXmlStep::Fail;   // cmdData ended without its task list
        }
        return gXmlStep::Go;
    }

private:
    Layout& m_Layout;
    size_t m_MaxLevels;
    bool m_TooDeep = false;
    bool m_RootSeen = false;
    bool m_CmdSeen = false;
    bool m_InCmd = false;
    bool m_ListSeen = false;
    bool m_InList = false;
    size_t m_ListDepth = 0;
    bool m_InTask = false;
    size_t m_TaskBegin = 0;
};

}  // namespace

Scan scan(const char* text, size_t size, size_t maxLevels, Layout& layout)
{
    layout = Layout{};
    Scanner scanner(layout, maxLevels);
    if (gWalkXmlTags(text, size, scanner)) return Scan::Laid;
    layout = Layout{};
    return scanner.tooDeep() ? Scan::TooDeep : Scan::Other;
}

std::string indexPath(const std::string& detailsPath)
{
    return detailsPath + ".idx";
}

bool readRange(int fd, uint64_t offset, uint64_t length, std::string& out)
{
    out.resize(static_cast<size_t>(length));
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(length) - done,
                            static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool IndexReader::open(const std::string& indexFile, int detailsFd, const Stamp& details)
{
    m_Fd.reset();
    m_Refusal.clear();
    m_Settled = false;
    gFd fd(::open(indexFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return false;
    Header h{};
    struct stat own {};
    if (::pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        ::fstat(fd.get(), &own) != 0)
        return false;
    const Header want = headerFor(details);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || !sameNames(h, want)) return false;
    const uint64_t after = static_cast<uint64_t>(own.st_size) - sizeof h;
    std::string refusal;
    if (h.refusal > 0) {
        if (h.refusal > kMaxRefusal || after != h.refusal ||
            !readRange(fd.get(), sizeof h, h.refusal, refusal))
            return false;
    } else if (h.listBegin > h.listEnd || h.listEnd > h.size ||
               h.taskCount > after / sizeof(Span) || after != h.taskCount * sizeof(Span)) {
        // The spans must all be there and the list must lie inside the file.
        return false;
    }
    m_Settled = h.settled == 1;
    if (!m_Settled) {
        // Made of a file that may have been written again since with all
        // its names kept: the content decides.
        uint64_t now = 0;
        if (!digestOf(detailsFd, h.size, now) || now != h.digest) return false;
        if (details_index::settled(details)) {
            // It is for good now: later runs need not read the whole file.
            // (Not written is no failure: the next run checks again.)
            Header made = h;
            made.settled = 1;
            m_Settled = rewriteHead(indexFile, made, fd.get(), after);
        }
    }
    if (h.refusal > 0) {
        m_Refusal = std::move(refusal);
        m_List = Span{};
        m_TaskCount = 0;
    } else {
        m_List = Span{h.listBegin, h.listEnd};
        m_TaskCount = h.taskCount;
    }
    m_Fd = std::move(fd);
    return true;
}

bool IndexReader::readSpans(uint64_t first, uint64_t count, std::vector<Span>& spans) const
{
    spans.assign(static_cast<size_t>(count), Span{});
    if (count == 0) return true;
    if (!m_Fd.valid()) return false;
    const size_t bytes = static_cast<size_t>(count) * sizeof(Span);
    const off_t offset = static_cast<off_t>(sizeof(Header) + first * sizeof(Span));
    return ::pread(m_Fd.get(), spans.data(), bytes, offset) == static_cast<ssize_t>(bytes);
}

bool write(const std::string& indexFile, const Stamp& details, std::string_view content,
           const Layout& layout)
{
    Header h = headerFor(details, content);
    h.listBegin = layout.list.begin;
    h.listEnd = layout.list.end;
    h.taskCount = layout.tasks.size();
    // A private file (0600) beside the index, synced and renamed over it.
    return gReplaceFile(indexFile, 0600, [&](int fd) {
        return adapter_sys::writeAll(fd, &h, sizeof h) &&
               adapter_sys::writeAll(fd, layout.tasks.data(), layout.tasks.size() * sizeof(Span));
    }).Replaced();
}

bool writeRefusal(const std::string& indexFile, const Stamp& details, std::string_view content,
                  const std::string& message)
{
    if (message.empty() || message.size() > kMaxRefusal) return false;
    Header h = headerFor(details, content);
    h.refusal = message.size();
    return gReplaceFile(indexFile, 0600, [&](int fd) {
        return adapter_sys::writeAll(fd, &h, sizeof h) &&
               adapter_sys::writeAll(fd, message.data(), message.size());
    }).Replaced();
}

}  // namespace details_index
