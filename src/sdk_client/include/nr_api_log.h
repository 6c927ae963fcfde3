// The system log: text files with one line per entry, callbacks that see
// every entry, and one writer thread per process that does the file work.
//
// A log line is
//   2016/03/05 14:07:09 WRN disk low
// (time stamp, blank, level tag, blank, text). Copies made by rotation are
// named "<path>.1" (newest) to "<path>.9" (oldest).
//
// Thread contract:
// - Any thread may log into any log. Logging only queues the entry (one time
//   stamp, one copy of the text, two short lock holds); the process's writer
//   thread writes the files, calls the callbacks and echoes to the shell.
// - Every entry is queued whatever its level; the level mask decides only
//   what reaches the file. Callbacks see every entry.
// - The first log constructed while the process has none becomes the
//   process's log (getInstance) and starts the writer thread. Destroying it
//   writes every entry still pending, then "Log Complete.", and stops and
//   waits for the writer; the next log constructed becomes the process's log
//   and starts a new writer. Entries of other logs queued while no writer
//   runs are written by the logging thread itself.
// - Destroying any log writes its pending entries first, so nothing queued
//   before the destructor is lost. A log must not be used by other threads
//   once its destruction has begun.
// - Callbacks run in the writer thread with no lock of the log held, so a
//   callback may log (also into its own log). RemoveCallBack waits while the
//   removed callback runs in another thread, so after it returns the callback
//   is never called again and may be deleted. A callback must not destroy
//   a log.
// - A log that carries state which a reader takes back from the live file
//   (the job logs) switches rotation off with SetMaxLogSize(0).
#pragma once

#include "g_time.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Levels: single bits.
enum : unsigned int {
    NRLOG_ERROR = 1,
    NRLOG_WARNING = 2,
    NRLOG_INFO = 4,
    NRLOG_DEBUG = 8,
    NRLOG_DEBUGEX = 16,
    NRLOG_PROGRESS = 32,
    NRLOG_ALL = 0xFFFFFFFFu,
};

// The log section of the configuration; 24 bytes as it travels between the
// manager and its clients.
struct LogSettings {
    uint32_t LogError;        // non-zero: errors reach the file
    uint32_t LogWarning;
    uint32_t LogInfo;
    uint32_t LogDebug;
    uint32_t LogDebugex;
    uint32_t LogMaxFileSize;  // bytes; 0 switches rotation off
};
static_assert(sizeof(LogSettings) == 24, "LogSettings is 24 bytes on the wire");

// The callback interface: sees every entry of the logs it is registered with.
class nrSysLogCB {
public:
    virtual ~nrSysLogCB() = default;
    // One entry: its level and text. Called in the writer thread (or the
    // logging thread while no writer runs). The result is not used by the log.
    virtual int Message(unsigned int level, char* text) = 0;
    // The log shuts down (or ShutDown was called on it).
    virtual void ShutDown() = 0;
};

// One entry of a log.
class nrLogMessage {
public:
    // Level 8, empty text, a zero time.
    nrLogMessage();
    // The level, a copy of the text (null reads as empty), the time of now.
    nrLogMessage(unsigned int level, const char* text);
    // Parses a file line (without its newline). A line that does not hold
    // the time stamp and tag keeps level 8, a zero time and the whole line as
    // its text, and is reported through the process's log.
    explicit nrLogMessage(const char* fileLine);

    nrLogMessage(const nrLogMessage&) = default;
    nrLogMessage& operator=(const nrLogMessage&) = default;
    nrLogMessage(nrLogMessage&&) = default;
    nrLogMessage& operator=(nrLogMessage&&) = default;

    unsigned int getLevel() const { return m_level; }
    const char* getMessage() const { return m_text.c_str(); }
    tag_GTIME getTime() const { return m_time; }
    // "ERR", "WRN", "INF", "DBG" (8, 16 and any other value), "PRG" (32).
    const char* getLevelString() const;
    // "%02d/%02d/%02d %02d:%02d:%02d" of year (four digits), month, day,
    // hour, minute and second.
    std::string getTimeString() const;
    // The file line without its newline: time stamp, blank, tag, blank, text.
    std::string toFileEntry() const;

    // The tag of a level, as getLevelString.
    static const char* LevelTag(unsigned int level);
    // Parses a file line into *out without reporting; returns the number of
    // leading fields found (7 when the line is well formed). *out is as the
    // parsing constructor describes.
    static int Parse(const char* fileLine, nrLogMessage* out);

private:
    unsigned int m_level;
    tag_GTIME m_time;
    std::string m_text;
};

class nrSysLog {
public:
    nrSysLog();
    virtual ~nrSysLog();
    nrSysLog(const nrSysLog&) = delete;
    nrSysLog& operator=(const nrSysLog&) = delete;

    // Registers the callback (null ignored) and sets the file path (cut to
    // 255 characters).
    virtual void Init(const char* path, nrSysLogCB* callback);
    // Appends a registration (null ignored); twice registered, twice called.
    virtual void AddCallBack(nrSysLogCB* callback);
    // Removes every registration of the callback and waits while it runs in
    // another thread.
    virtual void RemoveCallBack(nrSysLogCB* callback);
    // Null: every level reaches the file (progress included), the maximum
    // size stays. Otherwise the mask is the switched-on levels 1 to 16 and
    // the maximum size is the record's (0: no rotation).
    virtual void SetFlags(const LogSettings* settings);

    // Does nothing.
    virtual void Log(unsigned int level);
    // printf-style entry, cut to 1023 characters.
    virtual void Log(unsigned int level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // The text of a message number (message resources) used as the format
    // for the further arguments; see nr_msg_ids.h for what each takes.
    virtual void Log(unsigned int level, int messageId, ...);
    // The current system error text at level 1.
    virtual void SystemError();
    // Tells every callback that the log shuts down.
    virtual void ShutDown();
    // Deletes the live file (the rotated copies stay) and gives up the
    // entries held for it.
    virtual void ClearLog();
    virtual const char* LogFilename();
    virtual void SetMaxLogSize(unsigned int bytes);
    virtual unsigned int GetMaxLogSize();

    // The level mask of the file (default 1: errors only).
    unsigned int GetLevelMask();
    // A private log's file is kept readable and writable by its owner only
    // (a file that was made wider before is narrowed at the next write).
    void SetPrivate(bool only);

    // Calls Message of every callback, in order of registration.
    void fireLog(unsigned int level, const char* text);
    // Queues one entry; a null or empty text is queued as "#??#".
    void ProcessLog(unsigned int level, const char* text);
    // The writer's work on this log: drain, callbacks, rotation, file.
    void processPending();
    // The entries of the live file followed by those not yet written.
    std::vector<nrLogMessage> GetLogEntries();
    // Replaces the live file by one made from it: every entry queued so far
    // is written first; then `rewrite` reads the live file from its start
    // and writes the new one beside it ("<path>.new"), which is synced and
    // renamed over the live file. Entries logged meanwhile wait and go into
    // the new file. No pass of the writer runs in between. False, with the
    // live file left as it was, when `rewrite` returns false or any step
    // fails.
    bool Rewrite(const std::function<bool(std::FILE* from, std::FILE* to)>& rewrite);

    // ---- writes that must land (the job logs) ----
    // Whatever the setting, a write that fails (disk full, read-only, I/O
    // error) leaves no part of a line in the file: the file is cut back to
    // where the pass began. With `hold` the entries of a failed write stay
    // queued, in order, and go into the file with the first pass that can
    // write them (the next entry logged, or WriteNow); of the held entries
    // that Log queued, the oldest beyond kHeldLines are given up and
    // counted (DroppedLines); those WriteNow keeps are never given up.
    // Without `hold` (the default) a failed write gives its entries up and
    // is reported to the process log when it starts failing; a log that
    // holds reports nothing itself (its owner reads WriteError).
    void SetHoldOnFailure(bool hold);
    static constexpr size_t kHeldLines = 1000;
    // Queues the texts at `level` as one entry of as many lines (made into
    // file lines at once, under one time stamp) and writes it, after every
    // entry queued before it, in a pass of the calling thread. 0 when they
    // are in the file (or below its level mask); else the cause of the
    // failure (an errno value). The lines are written, held and given up
    // together: with `keep` (and hold on) lines that failed stay held until
    // a later pass writes them all; without, they are given up (a state
    // snapshot that a later one replaces). *seq, when given, receives the
    // entry's number. No texts: a pass that writes what is held, with its
    // outcome.
    int WriteNow(unsigned int level, const std::vector<std::string>& texts, bool keep, uint64_t* seq = nullptr);
    // The same for `count` texts made one at a time by `text` (before any
    // lock of the log is taken): `text(i, out)` puts the i-th into `out`,
    // or gives false to leave it out.
    int WriteNow(unsigned int level, size_t count, const std::function<bool(size_t, std::string&)>& text, bool keep,
                 uint64_t* seq = nullptr);
    // Entries are numbered in the order they are queued. Every entry up to
    // this number is settled: written, below the file's level, or given up;
    // a held entry of WriteNow is never passed over, so an entry kept with
    // that number or lower is in the file.
    uint64_t WrittenSeq();
    // The cause of the failed write whose entries are held, or of the last
    // pass when it failed; 0 once a pass has written everything.
    int WriteError();
    // Entries given up since the log was made (see SetHoldOnFailure).
    uint64_t DroppedLines();

    // The process's log, or null.
    static nrSysLog* getInstance();
    // 0 without a process log; else the highest of 16, 8, 4, 2 set in its
    // mask, else 1 when bit 1 is set, else 0.
    static unsigned int getLoggingLevel();
    // "Error", "Warn", "Info", "Debug", "Debugex"; "" for 0.
    static const char* getLoggingLevelStr();
    // To the process's log; without one, to the default logger callback, or
    // "TAG: text" on standard output (nothing after QV_DisableDefaultLogger).
    static void GlobalLog(unsigned int level, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    // GlobalLog of a finished text made at `kind` (a stable address that
    // names where it was made: a source file's name, say, with `line`).
    static void GlobalLogFrom(unsigned int level, const void* kind, int line, const char* text);

    struct Impl;

private:
    // processPending with its outcome: 0, or the cause of a failed write.
    int WritePass();

    std::unique_ptr<Impl> m_impl;
};

// The callback that GlobalLog uses while the process has no log; null
// restores printing on standard output. Set before other threads log.
void QV_SetDefaultLoggerCB(nrSysLogCB* callback);
// Switches the default logger off for good (the process's log, once one
// exists, still receives every GlobalLog message).
void QV_DisableDefaultLogger();
