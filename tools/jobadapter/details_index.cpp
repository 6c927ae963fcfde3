// The index of a large job details file: the scan that finds the task list's
// Task elements, and the index file beside the details file.
#include "details_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "adapter_sys.h"
#include "g_fileio.h"
#include "g_xml_tags.h"

namespace details_index {

namespace {

// "2": the index of a file whose whole content was checked (an index of
// "1" was made from the block's tasks alone and is made again).
constexpr char kMagic[8] = {'Q', 'V', 'D', 'T', 'I', 'D', 'X', '2'};

// The index file's head, in the host's byte order (the index is made and
// read on the same host).
struct Header {
    char magic[8];
    uint64_t size;
    int64_t mtimeSec;
    int64_t mtimeNsec;
    uint64_t inode;
    uint64_t device;
    uint64_t listBegin;
    uint64_t listEnd;
    uint64_t taskCount;
    // Bytes of the refusal's message after the head (0: the file passed).
    uint64_t refusal;
};

Header headerFor(const struct stat& details)
{
    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.size = static_cast<uint64_t>(details.st_size);
    h.mtimeSec = static_cast<int64_t>(details.st_mtim.tv_sec);
    h.mtimeNsec = static_cast<int64_t>(details.st_mtim.tv_nsec);
    h.inode = static_cast<uint64_t>(details.st_ino);
    h.device = static_cast<uint64_t>(details.st_dev);
    return h;
}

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

bool IndexReader::open(const std::string& indexFile, const struct stat& details)
{
    m_Fd.reset();
    m_Refusal.clear();
    gFd fd(::open(indexFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return false;
    Header h{};
    struct stat own {};
    if (::pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        ::fstat(fd.get(), &own) != 0)
        return false;
    const Header want = headerFor(details);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.size != want.size ||
        h.mtimeSec != want.mtimeSec || h.mtimeNsec != want.mtimeNsec || h.inode != want.inode ||
        h.device != want.device)
        return false;
    if (h.refusal > 0) {
        if (h.refusal > kMaxRefusal || static_cast<uint64_t>(own.st_size) != sizeof h + h.refusal ||
            !readRange(fd.get(), sizeof h, h.refusal, m_Refusal))
            return false;
        m_List = Span{};
        m_TaskCount = 0;
        m_Fd = std::move(fd);
        return true;
    }
    m_Refusal.clear();
    // The spans must all be there and the list must lie inside the file.
    if (h.listBegin > h.listEnd || h.listEnd > h.size ||
        h.taskCount > (static_cast<uint64_t>(own.st_size) - sizeof h) / sizeof(Span) ||
        static_cast<uint64_t>(own.st_size) != sizeof h + h.taskCount * sizeof(Span))
        return false;
    m_List = Span{h.listBegin, h.listEnd};
    m_TaskCount = h.taskCount;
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

bool write(const std::string& indexFile, const struct stat& details, const Layout& layout)
{
    Header h = headerFor(details);
    h.listBegin = layout.list.begin;
    h.listEnd = layout.list.end;
    h.taskCount = layout.tasks.size();
    // A private file (0600) beside the index, synced and renamed over it.
    return gReplaceFile(indexFile, 0600, [&](int fd) {
        return adapter_sys::writeAll(fd, &h, sizeof h) &&
               adapter_sys::writeAll(fd, layout.tasks.data(), layout.tasks.size() * sizeof(Span));
    });
}

bool writeRefusal(const std::string& indexFile, const struct stat& details,
                  const std::string& message)
{
    if (message.empty() || message.size() > kMaxRefusal) return false;
    Header h = headerFor(details);
    h.refusal = message.size();
    return gReplaceFile(indexFile, 0600, [&](int fd) {
        return adapter_sys::writeAll(fd, &h, sizeof h) &&
               adapter_sys::writeAll(fd, message.data(), message.size());
    });
}

}  // namespace details_index
