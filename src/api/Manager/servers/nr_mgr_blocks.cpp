// nr_mgr_blocks.cpp: the blocks in work on disk (nr_mgr_blocks.h).
#include "nr_mgr_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "g_fileio.h"
#include "g_time.h"
#include "nr_api_log.h"

namespace {

// A file of every server's block stays far below this, also between two
// compactions; a bigger one is no journal of ours. An append that would
// take the file past it is refused, so that the file always reads.
constexpr size_t kJournalMax = 64u * 1024u * 1024u;

// Lines appended within this time share one sync.
constexpr auto kSyncEvery = std::chrono::milliseconds(200);
// Without a file, the writer tries to make one this often.
constexpr auto kRetryEvery = std::chrono::seconds(1);

bool ReadWhole(const std::string& path, std::string& text, bool& exists)
{
    text.clear();
    exists = false;
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return errno == ENOENT;
    exists = true;
    char buffer[8192];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        if (text.size() + n > kJournalMax) {
            ok = false;
            break;
        }
        text.append(buffer, n);
    }
    if (std::ferror(file)) ok = false;
    std::fclose(file);
    return ok;
}

bool HexTag(const std::string& text)
{
    if (text.size() != 16) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool Number(const std::string& text, uint64_t max, uint64_t& value)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value <= max;
}

bool SameRecord(const MgrBlockJournal::Record& a, const MgrBlockJournal::Record& b)
{
    return a.job == b.job && a.block.Count == b.block.Count &&
           std::memcmp(a.block.Tasks, b.block.Tasks, sizeof(uint32_t) * a.block.Count) == 0;
}

}  // namespace

MgrBlockJournal::~MgrBlockJournal()
{
    Close();
}

void MgrBlockJournal::Close()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_log = nullptr;
}

std::string MgrBlockJournal::Key(const tag_GMAC& server)
{
    char text[kMacCondensedSize];
    gMac2StringCondensed(&server, text);
    return text;
}

std::string MgrBlockJournal::Line(const std::string& server, const Record& record)
{
    const uint32_t count = record.block.Count > kTaskBlockMax ? kTaskBlockMax : record.block.Count;
    std::string text = server + ' ' + std::to_string(record.job) + ' ' + std::to_string(count);
    for (uint32_t i = 0; i < count; ++i) text += ' ' + std::to_string(record.block.Tasks[i]);
    text += '\n';
    return text;
}

std::string MgrBlockJournal::Print(const Records& records)
{
    std::string text = kMgrBlockJournalHeader;
    text += '\n';
    for (const auto& [server, record] : records) text += Line(server, record);
    return text;
}

MgrBlockJournal::Records MgrBlockJournal::Parse(const std::string& text, nrSysLog* log)
{
    Records records;
    const size_t firstEnd = text.find('\n');
    const std::string header = text.substr(0, firstEnd);
    const bool appended = header == kMgrBlockJournalHeader;
    if (firstEnd == std::string::npos || (!appended && header != kMgrBlockJournalHeaderV1)) {
        if (log != nullptr && !text.empty())
            log->Log(NRLOG_WARNING, "The blocks in work were not read: %s is not a file of blocks in work",
                     kMgrBlockJournalName);
        return records;
    }
    int passed = 0;
    for (size_t at = firstEnd + 1; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            // The last line without its end: an append cut short.
            ++passed;
            break;
        }
        std::istringstream words(text.substr(at, end - at));
        at = end + 1;
        std::vector<std::string> fields;
        for (std::string word; words >> word && fields.size() < 3 + kTaskBlockMax + 1;) fields.push_back(word);
        uint64_t job = 0, count = 0;
        bool ok = fields.size() >= 3 && HexTag(fields[0]) && Number(fields[1], 0xFFFFFFFFu, job) &&
                  Number(fields[2], kTaskBlockMax, count) && fields.size() == 3 + count;
        Record record;
        record.job = static_cast<uint32_t>(job);
        for (uint64_t i = 0; ok && i < count; ++i) {
            uint64_t task = 0;
            ok = Number(fields[3 + i], 0xFFFFFFFFu, task) && task != 0;
            record.block.Tasks[record.block.Count++] = static_cast<uint32_t>(task);
        }
        if (!ok || (count == 0 && !appended)) {
            ++passed;
            continue;
        }
        if (count == 0)
            records.erase(fields[0]);
        else
            records[fields[0]] = record;
    }
    if (passed > 0 && log != nullptr)
        log->Log(NRLOG_WARNING, "%d lines of %s were not read", passed, kMgrBlockJournalName);
    return records;
}

void MgrBlockJournal::Open(const std::string& folder, nrSysLog* log)
{
    m_log = log;
    const std::string path = folder + kMgrBlockJournalName;
    std::string text;
    bool exists = false;
    if (!ReadWhole(path, text, exists) && log != nullptr)
        log->Log(NRLOG_ERROR, "The blocks in work could not be read from %s: %s", path.c_str(),
                 std::strerror(errno));
    m_found = exists;
    m_atOpen = Parse(text, log);
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_opened) return;
    // What the file held stays until the servers' records say otherwise.
    for (const auto& [server, record] : m_atOpen)
        if (m_records.find(server) == m_records.end()) m_records[server] = record;
    m_path = path;
    m_opened = true;
    // Written whole in this version, and the append descriptor opened.
    Compact(guard);
    Sync(guard);
    m_thread = std::thread([this] { Writer(); });
}

bool MgrBlockJournal::Find(const tag_GMAC& server, uint32_t& job, tagTASKBLOCK& block) const
{
    auto found = m_atOpen.find(Key(server));
    if (found == m_atOpen.end()) return false;
    job = found->second.job;
    block = found->second.block;
    return block.Count > 0;
}

bool MgrBlockJournal::Set(const tag_GMAC& server, uint32_t job, const tagTASKBLOCK& block)
{
    if (block.Count == 0) return Forget(server);
    Record record;
    record.job = job;
    record.block.Count = block.Count > kTaskBlockMax ? kTaskBlockMax : block.Count;
    for (uint32_t i = 0; i < record.block.Count; ++i) record.block.Tasks[i] = block.Tasks[i];
    return Append(Key(server), record);
}

bool MgrBlockJournal::Forget(const tag_GMAC& server)
{
    return Append(Key(server), Record{});
}

bool MgrBlockJournal::Append(const std::string& server, const Record& record)
{
    std::unique_lock<std::mutex> guard(m_lock);
    const auto kept = m_records.find(server);
    if (record.block.Count == 0 ? kept == m_records.end() : kept != m_records.end() && SameRecord(kept->second, record))
        return true;
    if (m_opened) {
        if (m_fd < 0) {
            Failed("written to", ENOENT, true);
            return false;
        }
        std::string line = Line(server, record);
        // After a piece of a line that could not be taken back, the next one
        // starts on a line of its own (the piece is passed by).
        if (m_torn) line.insert(line.begin(), '\n');
        if (m_size + line.size() > kJournalMax) {
            Failed("written to", EFBIG, true);
            return false;
        }
        ssize_t put;
        do
            put = ::write(m_fd, line.data(), line.size());
        while (put < 0 && errno == EINTR);
        if (put != static_cast<ssize_t>(line.size())) {
            const int cause = put < 0 ? errno : ENOSPC;
            // A piece written goes again (an appended piece ends the file).
            struct stat info {};
            if (put > 0 && !(::fstat(m_fd, &info) == 0 && ::ftruncate(m_fd, info.st_size - put) == 0))
                m_torn = true;
            Failed("written to", cause, true);
            return false;
        }
        m_torn = false;
        m_size += line.size();
        ++m_appends;
        if (m_compacting) m_since += line;
        if (m_failing && m_log != nullptr)
            m_log->Log(NRLOG_INFO, "The blocks in work are written to %s again", m_path.c_str());
        m_failing = false;
        m_refused = false;
    }
    if (record.block.Count == 0)
        m_records.erase(kept);
    else
        m_records[server] = record;
    // The writer hears of the first line it has not synced, and of the
    // file grown past its bound.
    bool wake = m_opened && m_appends == m_syncedUpTo + 1;
    if (m_opened && !m_compactWanted && m_size > CompactAt()) wake = m_compactWanted = true;
    guard.unlock();
    if (wake) m_wake.notify_one();
    return true;
}

void MgrBlockJournal::Failed(const char* what, int cause, bool handOut)
{
    if (!m_failing && m_log != nullptr)
        m_log->Log(NRLOG_ERROR, "The blocks in work could not be %s %s (%s)%s", what, m_path.c_str(),
                   std::strerror(cause), handOut ? ": no block is handed out until they can" : "");
    m_failing = true;
    m_refused = m_refused || handOut;
}

bool MgrBlockJournal::Flush()
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_thread.joinable()) return false;
    const uint64_t wanted = m_appends;
    // A change refused since the last one written is not in the file.
    auto done = [&] { return m_fd >= 0 && m_syncedUpTo >= wanted && !m_syncFailed && !m_refused && !Removed(); };
    if (done()) return true;
    // A round the writer is in may have started before these lines: the
    // answer is the next one's.
    const uint64_t round = m_roundsStarted + 1;
    m_flushWanted = true;
    m_wake.notify_one();
    m_synced.wait(guard, [&] { return done() || m_roundsDone >= round || m_stop; });
    return done();
}

uint64_t MgrBlockJournal::Appends() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_appends;
}

uint64_t MgrBlockJournal::Compactions() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_compactions;
}

int MgrBlockJournal::WriteBeside(const Records& records, const std::string& beside, int& cause) const
{
    gFd file(::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    const std::string text = Print(records);
    if (!file.valid() || !gWriteAll(file.get(), text.data(), text.size()) || ::fsync(file.get()) != 0) {
        cause = errno ? errno : EIO;
        if (file.valid()) ::unlink(beside.c_str());
        return -1;
    }
    return file.release();
}

void MgrBlockJournal::Compact(std::unique_lock<std::mutex>& guard)
{
    // The records as they are now go into a new file; the lines appended
    // while it is written are kept aside and carried over before the
    // rename, which happens under the lock: an append lands in the old file
    // before it or in the new one after it.
    const Records records = m_records;
    m_compacting = true;
    m_since.clear();
    const std::string beside = m_path + ".new";
    guard.unlock();
    int cause = 0;
    gFd file(WriteBeside(records, beside, cause));
    guard.lock();
    bool ok = file.valid();
    if (ok && !m_since.empty() && !gWriteAll(file.get(), m_since.data(), m_since.size())) {
        ok = false;
        cause = errno;
    }
    if (ok && ::rename(beside.c_str(), m_path.c_str()) != 0) {
        ok = false;
        cause = errno;
    }
    m_compacting = false;
    std::string().swap(m_since);
    struct stat info {};
    if (!ok) {
        if (file.valid()) ::unlink(beside.c_str());
        // Tried again once the file has grown as much again.
        m_compactedSize = m_size;
        Failed(m_fd < 0 ? "written to" : "compacted in", cause, m_fd < 0);
        return;
    }
    const int old = m_fd;
    m_fd = file.release();
    m_size = ::fstat(m_fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    m_compactedSize = m_size;
    m_torn = false;
    ++m_compactions;
    m_folderPending = true;
    if (m_failing && m_log != nullptr)
        m_log->Log(NRLOG_INFO, "The blocks in work are written to %s again", m_path.c_str());
    m_failing = false;
    guard.unlock();
    if (old >= 0) ::close(old);
    guard.lock();
}

void MgrBlockJournal::Sync(std::unique_lock<std::mutex>& guard)
{
    if (m_fd < 0) return;
    if (m_appends == m_syncedUpTo && !m_syncFailed && !m_folderPending) return;
    // Only this thread closes or replaces the descriptor.
    const uint64_t upTo = m_appends;
    const int fd = m_fd;
    const bool folder = m_folderPending;
    m_folderPending = false;
    guard.unlock();
    errno = 0;
    bool ok = !folder || gfileio_detail::SyncFolderOf(m_path);
    ok = ok && ::fdatasync(fd) == 0;
    const int cause = errno ? errno : EIO;
    guard.lock();
    m_syncFailed = !ok;
    if (ok) {
        m_syncedUpTo = std::max(m_syncedUpTo, upTo);
    } else {
        m_folderPending = m_folderPending || folder;
        Failed("synced in", cause, false);
    }
}

bool MgrBlockJournal::Removed() const
{
    struct stat info {};
    return m_fd >= 0 && ::fstat(m_fd, &info) == 0 && info.st_nlink == 0;
}

uint64_t MgrBlockJournal::CompactAt() const
{
    return std::max<uint64_t>(m_compactAt, 2 * m_compactedSize);
}

void MgrBlockJournal::Writer()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        if (m_fd < 0) {
            m_wake.wait_for(guard, kRetryEvery, [&] { return m_stop || m_flushWanted; });
        } else {
            m_wake.wait(guard, [&] {
                return m_stop || m_flushWanted || m_compactWanted || m_appends > m_syncedUpTo || m_syncFailed;
            });
            // The lines of a short while share one sync, unless one is
            // asked for now.
            m_wake.wait_for(guard, kSyncEvery, [&] { return m_stop || m_flushWanted || m_compactWanted; });
        }
        // A flush asked for from here on waits for the next round.
        ++m_roundsStarted;
        m_flushWanted = false;
        m_compactWanted = false;
        const bool stop = m_stop;
        // A file removed under the journal (its lines go nowhere) is written
        // whole again, as one that has grown past its bound is.
        const bool removed = Removed();
        if (removed && m_log != nullptr)
            m_log->Log(NRLOG_WARNING, "%s was removed: it is written again", m_path.c_str());
        if (m_fd < 0 || removed || m_size > CompactAt()) Compact(guard);
        Sync(guard);
        m_roundsDone = m_roundsStarted;
        m_synced.notify_all();
        if (stop) return;
    }
}
