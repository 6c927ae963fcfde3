// nr_mgr_read_ahead.cpp: the description readers of a queue's load.
#include "nr_mgr_read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "g_util.h"
#include "nr_api_xml.h"
#include "nr_plugin.h"
#include "nr_task.h"

namespace {

// The bytes of the open file `fd`, read to its end: in one read of its size
// when it is a regular file that did not grow meanwhile. False (errno set)
// when a read fails; a file that is not regular and has nothing to read at
// once (it was opened without waiting) reads as failed too.
bool ReadWhole(int fd, std::string& text)
{
    text.clear();
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size_t want = regular && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    for (;;) {
        const size_t had = text.size();
        text.resize(had + want);
        ssize_t n;
        do {
            n = ::read(fd, text.data() + had, want);
        } while (n < 0 && errno == EINTR);
        text.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0) return false;
        if (n == 0 || (regular && static_cast<size_t>(n) < want)) return true;
        want = 65536;
    }
}

}  // namespace

MgrPluginList MgrOfferedPlugins(nrPluginManager* plugins)
{
    MgrPluginList offered;
    if (plugins == nullptr) return offered;
    NRAPI_DESCRIPTOR descriptor;
    for (int index = 0; (index = plugins->Enum(index, &descriptor)) > 0;) offered.push_back(descriptor);
    return offered;
}

MgrDescriptionReader::MgrDescriptionReader(std::vector<std::string> paths, unsigned threads, size_t window,
                                           MgrPluginList offered, Then then)
    : m_paths(std::move(paths)), m_window(std::max<size_t>(window, 1)), m_offered(std::move(offered)),
      m_then(std::move(then))
{
    {
        GMutexGuard guard(m_lock);
        m_results.resize(m_paths.size());
        m_done.assign(m_paths.size(), false);
    }
    if (threads == 0) {
        const unsigned processors = std::thread::hardware_concurrency();
        threads = std::clamp(processors > 1 ? processors - 1 : 1u, 1u, 8u);
    }
    threads = static_cast<unsigned>(std::min<size_t>(threads, m_paths.size()));
    try {
        for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
        // Fewer threads than asked: those started do the work; with none,
        // Take reads each description itself.
    }
}

MgrDescriptionReader::~MgrDescriptionReader()
{
    {
        GMutexGuard guard(m_lock);
        m_stop = true;
    }
    m_room.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

void MgrDescriptionReader::Read(const std::string& path, MgrReadDescription& out, const MgrPluginList& offered)
{
    out.job.reset();
    out.made = false;
    out.replayed = 0;
    out.plain = false;
    out.record.reset();
    out.folder.clear();
    out.logPath.clear();
    out.log = MgrJobLogState();
    // One open for the description: whether it is there, and its bytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Not there, or there and not to be opened (what a check of its
        // path tells apart).
        out.result = gIsFile(path.c_str()) ? MgrReadDescription::Result::Unreadable
                                           : MgrReadDescription::Result::Missing;
        return;
    }
    bool read = false;
    try {
        std::string text;
        const bool whole = ReadWhole(fd, text);
        ::close(fd);
        nrXml document;
        if (whole && document.LoadText(text)) out.record.reset(nrPlugin::LoadJobRecord(document, true));
        read = out.record != nullptr;
        // The loaded record rests as the file's text, which reads back as
        // the tree it was loaded from: the tree goes here, in this thread.
        // A plug-in's own job manager reads the tree: it stays for it.
        const auto named = [&](const NRAPI_DESCRIPTOR& d) {
            return nrDescriptorMatches(d, out.record->PluginName(), out.record->PluginVersion());
        };
        out.plain = read && std::none_of(offered.begin(), offered.end(), named);
        if (out.plain) out.record->ParkText(std::move(text));
    } catch (const std::bad_alloc&) {
        out.record.reset();
        out.plain = false;
        read = false;
    }
    out.result = read ? MgrReadDescription::Result::Read : MgrReadDescription::Result::Unreadable;
    if (!read) return;
    // The task names and the log that the job's folder holds beside its
    // description; without memory for them the loader reads them itself.
    static constexpr char kXml[] = ".xml";
    constexpr size_t kXmlLength = sizeof kXml - 1;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.size() <= kXmlLength ||
        path.compare(path.size() - kXmlLength, kXmlLength, kXml) != 0)
        return;
    try {
        const std::string stem = path.substr(0, path.size() - kXmlLength);
        out.folder = path.substr(0, slash);
        if (nrTaskManager* tasks = out.record->Tasks()) tasks->LoadTaskFile((stem + ".tsk").c_str());
        out.logPath = stem + ".log";
        MgrReadJobLogState(out.logPath.c_str(), out.log);
    } catch (const std::bad_alloc&) {
        out.folder.clear();
        out.logPath.clear();
        out.log = MgrJobLogState();
    }
}

void MgrReadDescription::DropReadParts()
{
    record.reset();
    std::string().swap(folder);
    std::string().swap(logPath);
    log = MgrJobLogState();
}

void MgrDescriptionReader::Work()
{
    for (;;) {
        size_t index = 0;
        {
            GMutexUniqueLock lock(m_lock);
            ++m_idle;
            m_room.wait(lock.Native(), [this]() REQUIRES(m_lock) {
                return m_stop || m_next >= m_paths.size() || m_next < m_taken + m_window;
            });
            --m_idle;
            if (m_stop || m_next >= m_paths.size()) return;
            index = m_next++;
            m_mostAhead = std::max(m_mostAhead, m_next - m_taken);
        }
        // Without memory for the result the loader reads it itself (Take).
        std::unique_ptr<MgrReadDescription> result;
        try {
            result = std::make_unique<MgrReadDescription>();
            Read(m_paths[index], *result, m_offered);
            if (m_then) m_then(index, *result);
            if (result->made) result->DropReadParts();
        } catch (const std::bad_alloc&) {
            result.reset();
        }
        bool wake = false;
        {
            GMutexGuard guard(m_lock);
            m_results[index] = std::move(result);
            m_done[index] = true;
            wake = m_loaderWaits && index == m_taken;
        }
        if (wake) m_ready.notify_one();
    }
}

std::unique_ptr<MgrReadDescription> MgrDescriptionReader::Take(size_t index)
{
    std::unique_ptr<MgrReadDescription> result;
    bool wake = false;
    {
        GMutexUniqueLock lock(m_lock);
        if (index != m_taken || index >= m_paths.size()) return nullptr;
        if (m_threads.empty()) {
            // No reader thread could be started: read it here.
            m_next = std::max(m_next, index + 1);
        } else {
            m_loaderWaits = true;
            m_ready.wait(lock.Native(), [&]() REQUIRES(m_lock) { return m_done[index]; });
            m_loaderWaits = false;
            result = std::move(m_results[index]);
        }
        ++m_taken;
        // Readers that ran a whole window ahead wait until half of it is
        // taken, and then all go on: one wake-up for many descriptions.
        wake = m_idle > 0 && m_next - m_taken <= m_window / 2;
    }
    if (wake) m_room.notify_all();
    if (!result) {
        result = std::make_unique<MgrReadDescription>();
        Read(m_paths[index], *result, m_offered);
        if (m_then) m_then(index, *result);
    }
    return result;
}

size_t MgrDescriptionReader::MostAhead()
{
    GMutexGuard guard(m_lock);
    return m_mostAhead;
}
