// nr_mgr_blocks.cpp: the blocks in work on disk (nr_mgr_blocks.h).
#include "nr_mgr_blocks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "g_fileio.h"
#include "g_time.h"
#include "nr_api_log.h"

namespace {

// A file of every server's block stays far below this; a bigger one is no
// journal of ours.
constexpr size_t kJournalMax = 16u * 1024u * 1024u;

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

}  // namespace

MgrBlockJournal::~MgrBlockJournal()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

std::string MgrBlockJournal::Key(const tag_GMAC& server)
{
    char text[kMacCondensedSize];
    gMac2StringCondensed(&server, text);
    return text;
}

std::string MgrBlockJournal::Print(const Records& records)
{
    std::string text = kMgrBlockJournalHeader;
    text += '\n';
    for (const auto& [server, record] : records) {
        const uint32_t count = record.block.Count > kTaskBlockMax ? kTaskBlockMax : record.block.Count;
        text += server + ' ' + std::to_string(record.job) + ' ' + std::to_string(count);
        for (uint32_t i = 0; i < count; ++i) text += ' ' + std::to_string(record.block.Tasks[i]);
        text += '\n';
    }
    return text;
}

MgrBlockJournal::Records MgrBlockJournal::Parse(const std::string& text, nrSysLog* log)
{
    Records records;
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kMgrBlockJournalHeader) {
        if (log != nullptr && !text.empty())
            log->Log(NRLOG_WARNING, "The blocks in work were not read: %s is not a file of blocks in work",
                     kMgrBlockJournalName);
        return records;
    }
    int passed = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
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
        if (!ok || count == 0) {
            ++passed;
            continue;
        }
        records[fields[0]] = record;
    }
    if (passed > 0 && log != nullptr)
        log->Log(NRLOG_WARNING, "%d lines of %s were not read", passed, kMgrBlockJournalName);
    return records;
}

void MgrBlockJournal::Open(const std::string& folder, nrSysLog* log)
{
    m_log = log;
    m_path = folder + kMgrBlockJournalName;
    std::string text;
    bool exists = false;
    if (!ReadWhole(m_path, text, exists) && log != nullptr)
        log->Log(NRLOG_ERROR, "The blocks in work could not be read from %s: %s", m_path.c_str(),
                 std::strerror(errno));
    m_found = exists;
    m_atOpen = Parse(text, log);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // What the file held stays until the servers' records say otherwise.
        for (const auto& [server, record] : m_atOpen)
            if (m_records.find(server) == m_records.end()) m_records[server] = record;
    }
    if (!m_thread.joinable()) m_thread = std::thread([this] { Writer(); });
}

bool MgrBlockJournal::Find(const tag_GMAC& server, uint32_t& job, tagTASKBLOCK& block) const
{
    auto found = m_atOpen.find(Key(server));
    if (found == m_atOpen.end()) return false;
    job = found->second.job;
    block = found->second.block;
    return block.Count > 0;
}

void MgrBlockJournal::Set(const tag_GMAC& server, uint32_t job, const tagTASKBLOCK& block)
{
    if (block.Count == 0) {
        Forget(server);
        return;
    }
    Record record;
    record.job = job;
    record.block.Count = block.Count > kTaskBlockMax ? kTaskBlockMax : block.Count;
    for (uint32_t i = 0; i < record.block.Count; ++i) record.block.Tasks[i] = block.Tasks[i];
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Record& kept = m_records[Key(server)];
        if (kept.job == record.job && kept.block.Count == record.block.Count &&
            std::memcmp(kept.block.Tasks, record.block.Tasks, sizeof(uint32_t) * record.block.Count) == 0)
            return;
        kept = record;
        ++m_changes;
    }
    m_wake.notify_one();
}

void MgrBlockJournal::Forget(const tag_GMAC& server)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_records.erase(Key(server)) == 0) return;
        ++m_changes;
    }
    m_wake.notify_one();
}

bool MgrBlockJournal::Flush()
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_thread.joinable()) return false;
    const uint64_t wanted = m_changes;
    if (m_writtenUpTo >= wanted) return !m_lastFailed;
    m_wake.notify_one();
    m_written.wait(guard, [&] { return m_writtenUpTo >= wanted || m_stop; });
    return m_writtenUpTo >= wanted && !m_lastFailed;
}

uint64_t MgrBlockJournal::Writes() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_writes;
}

void MgrBlockJournal::Writer()
{
    std::unique_lock<std::mutex> guard(m_lock);
    bool failedBefore = false;
    for (;;) {
        m_wake.wait(guard, [&] { return m_stop || m_changes > m_writtenUpTo; });
        if (m_changes <= m_writtenUpTo) return;   // stopped with nothing pending
        // Every change noted up to here goes into this write; the ones noted
        // while it runs go into the next.
        const uint64_t upTo = m_changes;
        const std::string text = Print(m_records);
        guard.unlock();
        const bool ok = gReplaceFile(m_path, 0644, text);
        const int cause = errno;
        guard.lock();
        ++m_writes;
        m_lastFailed = !ok;
        // A failed write is not tried again at once: the next change writes
        // the whole set anew. Flush reports it.
        m_writtenUpTo = upTo;
        if (!ok && !failedBefore && m_log != nullptr)
            m_log->Log(NRLOG_ERROR, "The blocks in work could not be written to %s: %s", m_path.c_str(),
                       std::strerror(cause));
        failedBefore = !ok;
        m_written.notify_all();
    }
}
