// The system log: queuing entries, the writer's work on one log, reading a
// log back, the process log and the default logger.
#include "nr_api_log.h"

#include "g_util.h"
#include "nr_api_res.h"
#include "nr_log_writer.h"
#include "nr_peer_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kTextSize = 1024;        // texts are cut to 1023 characters
constexpr size_t kPathSize = 256;         // paths are cut to 255 characters
constexpr unsigned int kDefaultMaxSize = 10485760;
constexpr int kRotationDepth = 10;
constexpr size_t kWritePiece = 1u << 20;  // bytes a pass writes at once

// The process log and what guards it. GlobalLog holds the instance lock
// shared while it hands a text to the process log, so the log cannot go away
// under it; the lifecycle lock orders making and ending process logs. The
// locks are never destroyed: a writer may still run while the process exits.
std::shared_mutex& g_instanceLock = *new std::shared_mutex;
nrSysLog* g_instance = nullptr;
std::mutex& g_lifecycleLock = *new std::mutex;

std::atomic<nrSysLogCB*> g_defaultLoggerCB{nullptr};
std::atomic<bool> g_logEnabled{true};

// Logs through the process log when there is one; nothing otherwise.
void ReportToProcessLog(unsigned int level, const char* text)
{
    std::shared_lock guard(g_instanceLock);
    if (g_instance) g_instance->ProcessLog(level, text);
}

}  // namespace

struct nrSysLog::Impl {
    // The lines of one WriteNow, made into file lines once: pieces of about
    // kWritePiece bytes, each a run of whole lines ending in '\n', and where
    // each line ends in its piece. A state block of a big job is a million
    // lines; one text per line and a copy of it for the readers of lines
    // not yet written held five times its size.
    struct Block {
        struct Piece {
            std::string text;
            std::vector<uint32_t> ends;   // offset past each line's '\n'
        };
        std::vector<Piece> pieces;
        size_t lines = 0;
        size_t prefix = 0;   // time stamp, tag and their blanks, before each text

        // fn(line, length) for each file line, without its '\n'.
        template <class Fn>
        void ForEachLine(Fn fn) const
        {
            for (const Piece& piece : pieces) {
                uint32_t start = 0;
                for (uint32_t end : piece.ends) {
                    fn(piece.text.data() + start, static_cast<size_t>(end - start - 1));
                    start = end;
                }
            }
        }
    };
    struct Entry {
        nrLogMessage message;   // a block's: its level only
        uint64_t seq;
        bool keep = false;   // WriteNow's: never given up while held
        std::shared_ptr<const Block> block;   // WriteNow's lines, in one entry
        size_t Lines() const { return block ? block->lines : 1; }
    };
    struct Running {
        nrSysLogCB* callback;
        std::thread::id thread;
    };

    // Entry lock: the queue, the callbacks, the settings.
    std::mutex entryLock;
    std::condition_variable callbackDone;
    std::deque<Entry> pending;
    // Entries taken by the writer for the file but not yet written.
    std::vector<Entry> inflight;
    uint64_t nextSeq = 1;
    std::vector<nrSysLogCB*> callbacks;
    std::vector<Running> running;
    unsigned int levelMask = NRLOG_ERROR;
    unsigned int maxSize = kDefaultMaxSize;
    char path[kPathSize] = "/nrlog.log";
    bool privateFile = false;

    bool hold = false;    // SetHoldOnFailure

    // File lock: writing, rotating and reading the file.
    std::mutex fileLock;
    uint64_t writtenSeq = 0;  // guarded by fileLock
    // Entries whose write failed, oldest first, for the next pass (hold on).
    std::deque<Entry> held;   // guarded by fileLock
    // A failed write left part of a line that could not be cut away: the
    // next write ends it first.
    bool partialTail = false;  // guarded by fileLock
    std::atomic<int> writeError{0};
    std::atomic<uint64_t> settledSeq{0};
    std::atomic<uint64_t> dropped{0};

    std::atomic<bool> closing{false};

    // Calls fn for each registered callback, in order, without the entry
    // lock; a callback removed meanwhile is skipped, and RemoveCallBack waits
    // for a call in progress.
    template <class Fn>
    void ForEachCallback(Fn fn)
    {
        std::vector<nrSysLogCB*> list;
        {
            std::lock_guard guard(entryLock);
            list = callbacks;
        }
        const std::thread::id self = std::this_thread::get_id();
        for (nrSysLogCB* cb : list) {
            {
                std::lock_guard guard(entryLock);
                if (std::find(callbacks.begin(), callbacks.end(), cb) == callbacks.end()) continue;
                running.push_back({cb, self});
            }
            fn(cb);
            std::lock_guard guard(entryLock);
            for (auto it = running.begin(); it != running.end(); ++it) {
                if (it->callback == cb && it->thread == self) {
                    running.erase(it);
                    break;
                }
            }
            callbackDone.notify_all();
        }
    }
};

nrSysLog::nrSysLog() : m_impl(std::make_unique<Impl>())
{
    std::lock_guard life(g_lifecycleLock);
    bool first = false;
    {
        std::unique_lock guard(g_instanceLock);
        if (!g_instance) {
            g_instance = this;
            first = true;
        }
    }
    if (first) nrLogThread::Get().StartWriter();
}

nrSysLog::~nrSysLog()
{
    {
        // The counts of the lines a peer caused go into the log they were
        // counted for before it ends, whatever their interval.
        std::lock_guard life(g_lifecycleLock);
        if (getInstance() == this) nrFlushPeerLog(true);
    }
    m_impl->closing = true;
    {
        std::lock_guard life(g_lifecycleLock);
        bool wasInstance = false;
        {
            std::unique_lock guard(g_instanceLock);
            if (g_instance == this) {
                g_instance = nullptr;
                wasInstance = true;
            }
        }
        if (wasInstance) {
            Log(NRLOG_INFO, "%s", "Log Complete.");
            nrLogThread::Get().StopWriter();
        }
    }
    // Whatever is still queued for this log is written now, not dropped.
    nrLogThread& writer = nrLogThread::Get();
    writer.WithProcessingLock([&] {
        writer.Forget(this);
        processPending();
    });
    ShutDown();
}

void nrSysLog::Init(const char* path, nrSysLogCB* callback)
{
    AddCallBack(callback);
    std::lock_guard guard(m_impl->entryLock);
    std::snprintf(m_impl->path, sizeof m_impl->path, "%s", path ? path : "");
}

void nrSysLog::SetPrivate(bool only)
{
    std::lock_guard guard(m_impl->entryLock);
    m_impl->privateFile = only;
}

void nrSysLog::AddCallBack(nrSysLogCB* callback)
{
    if (!callback) return;
    std::lock_guard guard(m_impl->entryLock);
    m_impl->callbacks.push_back(callback);
}

void nrSysLog::RemoveCallBack(nrSysLogCB* callback)
{
    if (!callback) return;
    std::unique_lock guard(m_impl->entryLock);
    auto& list = m_impl->callbacks;
    list.erase(std::remove(list.begin(), list.end(), callback), list.end());
    const std::thread::id self = std::this_thread::get_id();
    m_impl->callbackDone.wait(guard, [&] {
        for (const auto& r : m_impl->running)
            if (r.callback == callback && r.thread != self) return false;
        return true;
    });
}

void nrSysLog::SetFlags(const LogSettings* settings)
{
    std::lock_guard guard(m_impl->entryLock);
    if (!settings) {
        m_impl->levelMask = NRLOG_ALL;
        return;
    }
    unsigned int mask = 0;
    if (settings->LogError) mask |= NRLOG_ERROR;
    if (settings->LogWarning) mask |= NRLOG_WARNING;
    if (settings->LogInfo) mask |= NRLOG_INFO;
    if (settings->LogDebug) mask |= NRLOG_DEBUG;
    if (settings->LogDebugex) mask |= NRLOG_DEBUGEX;
    m_impl->levelMask = mask;
    m_impl->maxSize = settings->LogMaxFileSize;
}

void nrSysLog::Log(unsigned int) {}

void nrSysLog::Log(unsigned int level, const char* format, ...)
{
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    // A line a peer caused: tallied by what it says (the main log only; the
    // job logs carry state).
    if (nrInPeerScope() && this == getInstance() && !nrPeerLogAdmit(level, nrPeerLogKind(format, text), text))
        return;
    ProcessLog(level, text);
}

void nrSysLog::Log(unsigned int level, int messageId, ...)
{
    // The message's text stays where the resources keep it (they are read
    // once): it is the format as it is, not a copy of it.
    char missing[64];
    nrResourceMgr* res = nrResManager();
    const char* format = res != nullptr ? res->GetString(messageId) : nullptr;
    if (format == nullptr) {
        std::snprintf(missing, sizeof missing, "@#$ missing message: %d $#@", messageId);
        format = missing;
    }
    char text[kTextSize];
    va_list args;
    va_start(args, messageId);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A line a peer caused: tallied by its message number.
    if (nrInPeerScope() && this == getInstance() && !nrPeerLogAdmit(level, "#" + std::to_string(messageId), text))
        return;
    ProcessLog(level, text);
}

void nrSysLog::SystemError()
{
    char text[256];
    gSysError(text);
    ProcessLog(NRLOG_ERROR, text);
}

void nrSysLog::ShutDown()
{
    m_impl->ForEachCallback([](nrSysLogCB* cb) { cb->ShutDown(); });
}

void nrSysLog::ClearLog()
{
    std::lock_guard entry(m_impl->entryLock);
    std::lock_guard file(m_impl->fileLock);
    if (gIsFile(m_impl->path)) ::unlink(m_impl->path);
    // What was held belonged to the file that is gone.
    if (!m_impl->held.empty()) {
        const uint64_t last = m_impl->held.back().seq;
        m_impl->held.clear();
        if (last > m_impl->writtenSeq) m_impl->writtenSeq = last;
        m_impl->settledSeq = std::max(m_impl->settledSeq.load(), last);
        auto& in = m_impl->inflight;
        in.erase(std::remove_if(in.begin(), in.end(), [&](const Impl::Entry& e) { return e.seq <= last; }), in.end());
    }
    m_impl->partialTail = false;
    m_impl->writeError = 0;
}

void nrSysLog::SetHoldOnFailure(bool hold)
{
    std::lock_guard guard(m_impl->entryLock);
    m_impl->hold = hold;
}

uint64_t nrSysLog::WrittenSeq()
{
    return m_impl->settledSeq.load();
}

int nrSysLog::WriteError()
{
    return m_impl->writeError.load();
}

uint64_t nrSysLog::DroppedLines()
{
    return m_impl->dropped.load();
}

int nrSysLog::WriteNow(unsigned int level, const std::vector<std::string>& texts, bool keep, uint64_t* seq)
{
    return WriteNow(
        level, texts.size(),
        [&](size_t i, std::string& out) {
            out = texts[i];
            return true;
        },
        keep, seq);
}

int nrSysLog::WriteNow(unsigned int level, size_t count, const std::function<bool(size_t, std::string&)>& text,
                       bool keep, uint64_t* seq)
{
    // The lines are made into file lines first, with no lock of the log
    // held (the texts may come from tables with locks of their own), all of
    // them under one time stamp, and go in as one entry: they are written,
    // held and given up together.
    auto block = std::make_shared<Impl::Block>();
    const nrLogMessage stamp(level, "");
    const std::string prefix = stamp.toFileEntry();
    block->prefix = prefix.size();
    std::string line;
    for (size_t i = 0; i < count; ++i) {
        line.clear();
        if (!text(i, line)) continue;
        if (line.empty()) line = "#??#";
        if (block->pieces.empty() || block->pieces.back().text.size() >= kWritePiece) {
            // Room for a piece, or for what is left of a few lines (a
            // finished block's progress lines are 59).
            block->pieces.emplace_back();
            block->pieces.back().text.reserve(std::min(kWritePiece + kTextSize, (count - i) * (prefix.size() + 96)));
        }
        Impl::Block::Piece& piece = block->pieces.back();
        piece.text += prefix;
        piece.text += line;
        piece.text.push_back('\n');
        piece.ends.push_back(static_cast<uint32_t>(piece.text.size()));
        ++block->lines;
    }
    // The last piece gives back what its reserve did not use, when that is
    // much.
    if (!block->pieces.empty() && block->pieces.back().text.capacity() - block->pieces.back().text.size() > kWritePiece / 16)
        block->pieces.back().text.shrink_to_fit();
    int result = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    nrLogThread& writer = nrLogThread::Get();
    writer.WithProcessingLock([&] {
        if (block->lines != 0) {
            std::lock_guard guard(m_impl->entryLock);
            first = last = m_impl->nextSeq++;
            m_impl->pending.push_back({nrLogMessage(level, ""), first, keep, std::move(block)});
        }
        result = WritePass();
        if (result == 0 || keep || first == 0) return;
        // Given up: a snapshot that failed is not written later, out of its
        // time.
        std::lock_guard entry(m_impl->entryLock);
        std::lock_guard file(m_impl->fileLock);
        auto& held = m_impl->held;
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [&](const Impl::Entry& e) { return e.seq >= first && e.seq <= last; }),
                   held.end());
        auto& in = m_impl->inflight;
        in.erase(std::remove_if(in.begin(), in.end(), [&](const Impl::Entry& e) { return e.seq >= first && e.seq <= last; }),
                 in.end());
        if (held.empty()) {
            if (last > m_impl->writtenSeq) m_impl->writtenSeq = last;
            m_impl->settledSeq = std::max(m_impl->settledSeq.load(), last);
        }
    });
    if (seq != nullptr) *seq = last;
    return result;
}

const char* nrSysLog::LogFilename()
{
    return m_impl->path;
}

void nrSysLog::SetMaxLogSize(unsigned int bytes)
{
    std::lock_guard guard(m_impl->entryLock);
    m_impl->maxSize = bytes;
}

unsigned int nrSysLog::GetMaxLogSize()
{
    std::lock_guard guard(m_impl->entryLock);
    return m_impl->maxSize;
}

unsigned int nrSysLog::GetLevelMask()
{
    std::lock_guard guard(m_impl->entryLock);
    return m_impl->levelMask;
}

void nrSysLog::fireLog(unsigned int level, const char* text)
{
    m_impl->ForEachCallback([&](nrSysLogCB* cb) {
        std::string copy(text ? text : "");
        cb->Message(level, copy.data());
    });
}

void nrSysLog::ProcessLog(unsigned int level, const char* text)
{
    if (!text || !*text) text = "#??#";
    {
        std::lock_guard guard(m_impl->entryLock);
        m_impl->pending.push_back({nrLogMessage(level, text), m_impl->nextSeq++, false, nullptr});
    }
    nrLogThread::Get().Enqueue(this);
}

void nrSysLog::processPending()
{
    WritePass();
}

namespace {

// Writes all of `text` to `fd`; false with errno set when a write fails.
bool WriteWhole(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int nrSysLog::WritePass()
{
    const nrLogEcho echo = nrCurrentLogEcho();
    std::vector<Impl::Entry> fresh;   // this pass's entries for the file
    // The entries are taken all at once, not one lock each: a thread that
    // logs a block's lines meanwhile then waits for the lock once, not for
    // every line.
    std::deque<Impl::Entry> batch;
    std::vector<bool> toFile;
    uint64_t lastTaken = 0;
    for (;;) {
        {
            std::lock_guard guard(m_impl->entryLock);
            if (m_impl->pending.empty()) break;
            batch.swap(m_impl->pending);
            toFile.assign(batch.size(), false);
            for (size_t i = 0; i < batch.size(); ++i) {
                toFile[i] = (batch[i].message.getLevel() & m_impl->levelMask) != 0;
                if (toFile[i]) m_impl->inflight.push_back(batch[i]);
            }
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            const Impl::Entry& entry = batch[i];
            lastTaken = entry.seq;
            const bool echoed = echo.on && static_cast<int64_t>(entry.message.getLevel()) <= echo.level;
            if (entry.block) {
                // The callbacks see each of a block's lines, as entries of
                // their own.
                bool called;
                {
                    std::lock_guard guard(m_impl->entryLock);
                    called = !m_impl->callbacks.empty();
                }
                if (echoed || called) {
                    const size_t prefix = entry.block->prefix;
                    std::string copy;
                    entry.block->ForEachLine([&](const char* line, size_t length) {
                        if (echoed) std::printf("%.*s\n", static_cast<int>(length), line);
                        if (called) {
                            copy.assign(line + prefix, length - prefix);
                            fireLog(entry.message.getLevel(), copy.c_str());
                        }
                    });
                    if (echoed) std::fflush(stdout);
                }
            } else {
                if (echoed) {
                    std::printf("%s\n", entry.message.toFileEntry().c_str());
                    std::fflush(stdout);
                }
                fireLog(entry.message.getLevel(), entry.message.getMessage());
            }
            if (toFile[i]) fresh.push_back(std::move(batch[i]));
        }
        batch.clear();
    }

    std::string path;
    unsigned int maxSize;
    bool privateFile;
    bool hold;
    {
        std::lock_guard guard(m_impl->entryLock);
        path = m_impl->path;
        maxSize = m_impl->maxSize;
        privateFile = m_impl->privateFile;
        hold = m_impl->hold;
    }

    std::vector<std::string> rotationErrors;
    int failure = 0;
    bool opened = true;
    bool newFailure = false;
    {
        std::lock_guard file(m_impl->fileLock);
        auto& held = m_impl->held;
        bool truncate = false;
        unsigned int size = 0;
        if (maxSize != 0 && !m_impl->closing && gFileSize(path.c_str(), &size) && size > maxSize) {
            // When the live file could not be moved away it is appended to:
            // starting it from empty would destroy what it holds.
            truncate = nrRotateLogFiles(path, kRotationDepth, &rotationErrors);
        }
        // Entries below the file's level only went to the callbacks: with
        // nothing to write and no new file to start, the file is not opened
        // (a manager loading ten thousand jobs gives a debug line for each).
        if (!fresh.empty() || !held.empty() || truncate) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                                  privateFile ? 0600 : 0666);
            // A private file that an older run made wider is narrowed before
            // anything new goes into it.
            if (fd < 0) {
                failure = errno != 0 ? errno : EIO;
                opened = false;
            } else if (privateFile && ::fchmod(fd, 0600) != 0) {
                failure = errno != 0 ? errno : EIO;
                opened = false;
                ::close(fd);
            } else {
                struct stat before {};
                const bool sized = ::fstat(fd, &before) == 0;
                // Held entries first: they are older than this pass's. The
                // text goes out in pieces of kWritePiece bytes (a state block
                // of a big job is a hundred megabytes).
                std::string text;
                bool ok = true;
                const auto add = [&](const Impl::Entry& e) {
                    if (!ok) return;
                    if (e.block) {
                        // A block's pieces go out as they are.
                        if (!text.empty()) {
                            ok = WriteWhole(fd, text);
                            text.clear();
                        }
                        for (const Impl::Block::Piece& piece : e.block->pieces) {
                            if (!ok) return;
                            ok = WriteWhole(fd, piece.text);
                        }
                        return;
                    }
                    text += e.message.toFileEntry();
                    text.push_back('\n');
                    if (text.size() < kWritePiece) return;
                    ok = WriteWhole(fd, text);
                    text.clear();
                };
                if (m_impl->partialTail && !truncate) text.push_back('\n');
                for (const Impl::Entry& e : held) add(e);
                for (const Impl::Entry& e : fresh) add(e);
                if (ok && !text.empty()) ok = WriteWhole(fd, text);
                if (!ok) failure = errno != 0 ? errno : EIO;
                if (::close(fd) != 0 && ok) {
                    ok = false;
                    failure = errno != 0 ? errno : EIO;
                }
                if (!ok) {
                    // No part of a line stays behind: the file is cut back
                    // to where this pass began.
                    const bool cut = sized && ::truncate(path.c_str(), before.st_size) == 0;
                    if (!cut) m_impl->partialTail = true;
                } else {
                    m_impl->partialTail = false;
                }
            }
        }
        if (failure == 0) {
            uint64_t last = 0;
            if (!fresh.empty()) last = fresh.back().seq;
            else if (!held.empty()) last = held.back().seq;
            held.clear();
            if (last > m_impl->writtenSeq) m_impl->writtenSeq = last;
            // Entries that were not for the file are settled too.
            m_impl->settledSeq = std::max({m_impl->settledSeq.load(), last, lastTaken});
        } else if (hold) {
            for (Impl::Entry& e : fresh) held.push_back(std::move(e));
            // Of the entries Log queued, the oldest beyond the limit go.
            // WriteNow's blocks are not among them: one it keeps stays, and
            // one it does not is given up there, whole.
            const auto droppable = [](const Impl::Entry& e) { return !e.keep && !e.block; };
            size_t count = 0;
            for (const Impl::Entry& e : held) count += droppable(e) ? 1 : 0;
            for (auto it = held.begin(); count > kHeldLines && it != held.end();) {
                if (!droppable(*it)) {
                    ++it;
                    continue;
                }
                it = held.erase(it);
                --count;
                ++m_impl->dropped;
            }
            if (!held.empty()) {
                const uint64_t below = held.front().seq - 1;
                if (below > m_impl->settledSeq) m_impl->settledSeq = below;
            }
        } else {
            for (const Impl::Entry& e : fresh) m_impl->dropped += e.Lines();
            const uint64_t last = std::max(fresh.empty() ? 0 : fresh.back().seq, lastTaken);
            m_impl->settledSeq = std::max(m_impl->settledSeq.load(), last);
        }
        newFailure = failure != 0 && m_impl->writeError.load() == 0;
        m_impl->writeError = failure;
    }
    {
        // What is held stays among the entries that are not written yet
        // (GetLogEntries reads it from the held queue).
        std::lock_guard guard(m_impl->entryLock);
        auto& in = m_impl->inflight;
        if (!fresh.empty() || lastTaken != 0) {
            const uint64_t upTo = std::max(fresh.empty() ? 0 : fresh.back().seq, lastTaken);
            in.erase(std::remove_if(in.begin(), in.end(), [&](const Impl::Entry& e) { return e.seq <= upTo; }),
                     in.end());
        }
    }

    // Reports go out with no lock of this log held: the log may be the
    // process log itself. A write that fails is reported when it starts
    // failing, not at every pass.
    for (const std::string& error : rotationErrors) GlobalLog(NRLOG_ERROR, "%s", error.c_str());
    // A log that holds its entries reports nothing itself: its owner reads
    // WriteError and says what the failure means.
    if (failure != 0 && !hold && (!opened || newFailure)) {
        bool isInstance;
        {
            std::shared_lock guard(g_instanceLock);
            isInstance = g_instance == this;
        }
        if (isInstance || m_impl->closing) {
            std::printf("Error: Unable to process log entries to file %s.\n", path.c_str());
        } else {
            char text[kTextSize];
            std::snprintf(text, sizeof text, "Unable to process log entries to %s.", path.c_str());
            ReportToProcessLog(NRLOG_ERROR, text);
        }
    }
    return failure;
}

namespace {

// Writes the new file beside `path` through `rewrite` and renames it over
// `path` once it is complete and on disk. The new file keeps the live file's
// permissions.
bool ReplaceLogFile(const std::string& path, bool privateFile,
                    const std::function<bool(std::FILE*, std::FILE*)>& rewrite)
{
    const int inFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (inFd < 0) return false;
    std::FILE* in = ::fdopen(inFd, "rb");
    if (in == nullptr) {
        ::close(inFd);
        return false;
    }
    struct stat st {};
    mode_t mode = privateFile ? 0600 : 0666;
    if (::fstat(inFd, &st) == 0) mode = privateFile ? 0600 : (st.st_mode & 07777);
    const std::string next = path + ".new";
    const int outFd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    std::FILE* out = outFd >= 0 ? ::fdopen(outFd, "wb") : nullptr;
    if (out == nullptr && outFd >= 0) ::close(outFd);
    bool ok = out != nullptr && ::fchmod(outFd, mode) == 0 && rewrite(in, out) && !std::ferror(in) &&
              std::fflush(out) == 0 && !std::ferror(out) && ::fsync(outFd) == 0;
    if (out != nullptr && std::fclose(out) != 0) ok = false;
    std::fclose(in);
    if (ok) ok = ::rename(next.c_str(), path.c_str()) == 0;
    if (!ok) {
        if (outFd >= 0) ::unlink(next.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

bool nrSysLog::Rewrite(const std::function<bool(std::FILE* from, std::FILE* to)>& rewrite)
{
    bool done = false;
    nrLogThread& writer = nrLogThread::Get();
    writer.WithProcessingLock([&] {
        processPending();
        std::string path;
        bool privateFile;
        {
            std::lock_guard guard(m_impl->entryLock);
            path = m_impl->path;
            privateFile = m_impl->privateFile;
        }
        std::lock_guard file(m_impl->fileLock);
        done = ReplaceLogFile(path, privateFile, rewrite);
    });
    return done;
}

std::vector<nrLogMessage> nrSysLog::GetLogEntries()
{
    std::vector<nrLogMessage> result;
    std::vector<int> parseFailures;
    {
        std::lock_guard entry(m_impl->entryLock);
        std::lock_guard file(m_impl->fileLock);
        FILE* f = std::fopen(m_impl->path, "r");
        if (f) {
            char line[kTextSize];
            while (std::fgets(line, sizeof line, f)) {
                size_t len = std::strlen(line);
                bool complete = len > 0 && line[len - 1] == '\n';
                if (!complete && std::feof(f)) break;  // an unfinished last line
                while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
                nrLogMessage message;
                int found = nrLogMessage::Parse(line, &message);
                if (found < 7) parseFailures.push_back(found);
                result.push_back(std::move(message));
            }
            std::fclose(f);
        }
        // Held entries (not written yet), then those a pass has taken. A
        // block's lines are read back as the file will have them.
        const auto add = [&](const Impl::Entry& e) {
            if (!e.block) {
                result.push_back(e.message);
                return;
            }
            std::string text;
            e.block->ForEachLine([&](const char* line, size_t length) {
                text.assign(line, length);
                nrLogMessage message;
                nrLogMessage::Parse(text.c_str(), &message);
                result.push_back(std::move(message));
            });
        };
        uint64_t shown = m_impl->writtenSeq;
        for (const Impl::Entry& e : m_impl->held) {
            add(e);
            shown = std::max(shown, e.seq);
        }
        for (const Impl::Entry& e : m_impl->inflight)
            if (e.seq > shown) add(e);
        for (const Impl::Entry& e : m_impl->pending) add(e);
    }
    // Reported after both locks are gone, since this may be the process log.
    for (int found : parseFailures) {
        char text[kTextSize];
        std::snprintf(text, sizeof text, "Error parsing log file; received %d elements.", found);
        ReportToProcessLog(NRLOG_ERROR, text);
    }
    return result;
}

nrSysLog* nrSysLog::getInstance()
{
    std::shared_lock guard(g_instanceLock);
    return g_instance;
}

unsigned int nrSysLog::getLoggingLevel()
{
    nrSysLog* log = getInstance();
    if (!log) return 0;
    unsigned int mask = log->GetLevelMask();
    for (unsigned int level : {NRLOG_DEBUGEX, NRLOG_DEBUG, NRLOG_INFO, NRLOG_WARNING})
        if (mask & level) return level;
    return (mask & NRLOG_ERROR) ? 1u : 0u;
}

const char* nrSysLog::getLoggingLevelStr()
{
    switch (getLoggingLevel()) {
    case NRLOG_ERROR: return "Error";
    case NRLOG_WARNING: return "Warn";
    case NRLOG_INFO: return "Info";
    case NRLOG_DEBUG: return "Debug";
    case NRLOG_DEBUGEX: return "Debugex";
    default: return "";
    }
}

void nrSysLog::GlobalLog(unsigned int level, const char* format, ...)
{
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    {
        std::shared_lock guard(g_instanceLock);
        if (g_instance) {
            if (nrInPeerScope() && !nrPeerLogAdmit(level, nrPeerLogKind(format, text), text))
                return;
            g_instance->ProcessLog(level, text);
            return;
        }
    }
    if (!g_logEnabled) return;
    if (nrSysLogCB* cb = g_defaultLoggerCB.load()) {
        cb->Message(level, text);
        return;
    }
    std::printf("%s: %s\n", nrLogMessage::LevelTag(level), text);
    std::fflush(stdout);
}

void nrSysLog::GlobalLogFrom(unsigned int level, const void* kind, int line, const char* text)
{
    {
        std::shared_lock guard(g_instanceLock);
        if (g_instance) {
            // Tallied unless said otherwise: a made text comes from a layer
            // that serves peers (the node and frame ports). Its kind is
            // what it says; where it was made does not tell the lines of
            // one "%s" apart.
            (void)kind;
            (void)line;
            if (!nrPeerLogUntalliedHere() && !nrPeerLogAdmit(level, nrPeerLogKind(nullptr, text), text))
                return;
            g_instance->ProcessLog(level, text);
            return;
        }
    }
    GlobalLog(level, "%s", text ? text : "");
}

void QV_SetDefaultLoggerCB(nrSysLogCB* callback)
{
    g_defaultLoggerCB = callback;
}

void QV_DisableDefaultLogger()
{
    g_logEnabled = false;
}
