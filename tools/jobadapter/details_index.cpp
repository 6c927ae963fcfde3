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

namespace details_index {

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'D', 'T', 'I', 'D', 'X', '1'};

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

bool isNameEnd(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>';
}

// The element scan: a stack of open element names and the three elements
// on the road to the tasks.
class Scanner {
public:
    Scanner(const char* text, size_t size) : m_Text(text), m_Size(size) {}

    bool run(Layout& layout)
    {
        size_t at = 0;
        while (at < m_Size) {
            const void* open = std::memchr(m_Text + at, '<', m_Size - at);
            if (!open) return false;   // the task list never closed
            at = static_cast<size_t>(static_cast<const char*>(open) - m_Text);
            if (startsWith(at, "<!--")) {
                if (!skipPast(at, "-->")) return false;
            } else if (startsWith(at, "<![CDATA[")) {
                if (!skipPast(at, "]]>")) return false;
            } else if (startsWith(at, "<?")) {
                if (!skipPast(at, "?>")) return false;
            } else if (startsWith(at, "<!")) {
                return false;   // a declaration of its own: leave it to the parser
            } else if (startsWith(at, "</")) {
                if (!closeTag(at, layout)) return false;
                if (m_Done) return true;
            } else if (!openTag(at, layout)) {
                return false;
            }
        }
        return false;
    }

private:
    bool startsWith(size_t at, const char* text) const
    {
        size_t n = std::strlen(text);
        return at + n <= m_Size && std::memcmp(m_Text + at, text, n) == 0;
    }

    bool skipPast(size_t& at, const char* end)
    {
        std::string_view rest(m_Text + at, m_Size - at);
        size_t found = rest.find(end, 2);
        if (found == std::string_view::npos) return false;
        at += found + std::strlen(end);
        return true;
    }

    std::string_view nameAt(size_t from) const
    {
        size_t end = from;
        while (end < m_Size && !isNameEnd(m_Text[end])) ++end;
        return std::string_view(m_Text + from, end - from);
    }

    // Past the tag's ">", minding quoted attribute values; `empty` tells a
    // "/>" ending.
    bool tagEnd(size_t from, size_t& after, bool& empty) const
    {
        char quote = 0;
        for (size_t i = from; i < m_Size; ++i) {
            char c = m_Text[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                empty = i > from && m_Text[i - 1] == '/';
                after = i + 1;
                return true;
            }
        }
        return false;
    }

    bool openTag(size_t& at, Layout& layout)
    {
        std::string_view name = nameAt(at + 1);
        if (name.empty()) return false;
        size_t after = 0;
        bool empty = false;
        if (!tagEnd(at + 1 + name.size(), after, empty)) return false;
        const size_t depth = m_Open.size();
        if (m_InList && depth == m_ListDepth + 1 && name == "Task") {
            m_TaskBegin = at;
            if (empty) layout.tasks.push_back(Span{at, after});
            else m_InTask = true;
        } else if (!m_RootSeen && depth == 0) {
            m_RootSeen = true;
        } else if (!m_CmdSeen && depth == 1 && name == "cmdData") {
            m_CmdSeen = true;
            m_InCmd = !empty;
        } else if (m_InCmd && !m_ListSeen && depth == 2 && name == "TaskList") {
            m_ListSeen = true;
            if (empty) return false;   // nothing to index
            m_InList = true;
            m_ListDepth = depth;
            layout.list.begin = after;
        }
        if (!empty) m_Open.push_back(name);
        at = after;
        return true;
    }

    bool closeTag(size_t& at, Layout& layout)
    {
        std::string_view name = nameAt(at + 2);
        size_t after = 0;
        bool empty = false;
        if (!tagEnd(at + 2 + name.size(), after, empty)) return false;
        if (m_Open.empty() || m_Open.back() != name) return false;
        m_Open.pop_back();
        const size_t depth = m_Open.size();
        if (m_InTask && depth == m_ListDepth + 1) {
            layout.tasks.push_back(Span{m_TaskBegin, after});
            m_InTask = false;
        } else if (m_InList && depth == m_ListDepth) {
            layout.list.end = at;
            m_Done = true;
        } else if (m_InCmd && depth == 1) {
            return false;   // cmdData ended without its task list
        }
        at = after;
        return true;
    }

    const char* m_Text;
    size_t m_Size;
    std::vector<std::string_view> m_Open;
    bool m_RootSeen = false;
    bool m_CmdSeen = false;
    bool m_InCmd = false;
    bool m_ListSeen = false;
    bool m_InList = false;
    size_t m_ListDepth = 0;
    bool m_InTask = false;
    size_t m_TaskBegin = 0;
    bool m_Done = false;
};

}  // namespace

bool scan(const char* text, size_t size, Layout& layout)
{
    layout = Layout{};
    Scanner scanner(text, size);
    if (!scanner.run(layout)) {
        layout = Layout{};
        return false;
    }
    return true;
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

}  // namespace details_index
