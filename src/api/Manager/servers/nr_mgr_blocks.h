// nr_mgr_blocks.h: MgrBlockJournal, the blocks that servers have out, kept on
// disk for a manager started again.
//
// A manager started again on its folders must know whose tasks were out,
// so that it hands none of them to another server before their own server
// has come back and said what it still runs (or its hold runs out). The
// journal keeps, for each server with a block out, the job's handle and the
// task numbers, in one small file of the servers folder
// (kMgrBlockJournalName).
//
// Each change is one line appended to the file with a single write(2), on
// the caller's thread, before the block it names is sent: a block a server
// has was in the file first, also when the manager is killed right after
// (what was written is in the file system, whatever becomes of the
// process). A change that could not be appended is refused, and the block
// is not handed out. A writer thread of the journal's own syncs the file a
// few times a second when lines were appended (for a crash of the host),
// and compacts it once it has grown: the records written whole beside it,
// synced and renamed over it, with the lines appended meanwhile carried
// over, under the journal's lock (an append waits at most for that rename,
// never for a sync). A change that must be on disk before it is answered
// (a job's description replaced) asks for a flush and waits for the sync.
//
// File (text, one record a line, fields separated by one blank):
//   QV-BLOCKS-IN-WORK 2
//   <server tag, 16 hexadecimal digits> <job handle> <count> <task>...
// Later lines win over earlier ones; a count of 0 forgets the server's
// block. A line that does not read so, and a last line without its line
// end (torn), are passed by (and logged once); a count above 59 or a task
// list of another length makes the line unreadable. A file of version 1
// (one line per server, written whole) reads the same way, without lines
// that forget.
//
// Thread contract: Set, Forget and Find are for the main loop (or whoever
// holds JobLock); Open runs before the main loop starts. The journal's lock
// guards the records in memory, the append descriptor and the writer's
// state; it is held for an append (one write) and for the rename of a
// compaction, never for a sync. Flush waits for the writer without JobLock
// being released (the writer takes no other lock).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "g_packet_records.h"
#include "nr_lists.h"

class nrSysLog;

// The journal's file in the servers folder. It has no ".xml" ending, so the
// loading of registration files passes it by.
constexpr const char* kMgrBlockJournalName = "BlocksInWork.txt";
constexpr const char* kMgrBlockJournalHeader = "QV-BLOCKS-IN-WORK 2";
// The header of the files written whole for each change (still read).
constexpr const char* kMgrBlockJournalHeaderV1 = "QV-BLOCKS-IN-WORK 1";
// The file is compacted once it is past this size (and twice its size after
// the last compaction).
constexpr size_t kMgrBlockJournalCompactAt = 1024u * 1024u;

class MgrBlockJournal {
public:
    explicit MgrBlockJournal(size_t compactAt = kMgrBlockJournalCompactAt) : m_compactAt(compactAt) {}
    ~MgrBlockJournal();
    // Syncs what was appended (the file written whole first when it was
    // removed), stops the writer and closes the file; a change noted after
    // it is refused. Before the log given to Open goes.
    void Close();
    MgrBlockJournal(const MgrBlockJournal&) = delete;
    MgrBlockJournal& operator=(const MgrBlockJournal&) = delete;

    // Reads the file in `folder` (ending with '/'), writes the records whole
    // (version 2) and starts the writer. Found() then tells whether there
    // was a file. Changes noted before Open are written by it.
    void Open(const std::string& folder, nrSysLog* log);
    bool Found() const { return m_found; }

    // The block the file named for the server when it was opened.
    bool Find(const tag_GMAC& server, uint32_t& job, tagTASKBLOCK& block) const;

    // The server has this block of the job out (a count of 0 forgets it).
    // True once the line is in the file (or nothing changed, or the journal
    // is not open yet); false when it could not be appended: the record is
    // then as it was, and the caller must not act on the change.
    bool Set(const tag_GMAC& server, uint32_t job, const tagTASKBLOCK& block);
    bool Forget(const tag_GMAC& server);

    // Syncs every line appended so far and waits for it; false when it could
    // not be synced, when a change was refused since the last one written
    // (or when the journal was never opened or has no file).
    bool Flush();

    // How many lines were appended and how often the file was compacted
    // (for tests and measurements).
    uint64_t Appends() const;
    uint64_t Compactions() const;

    // The file's text for the records, one record's line, and the records
    // of a text (pure; for the writer, Open and the tests). `log`, when
    // given, hears of lines passed by.
    struct Record {
        uint32_t job = 0;
        tagTASKBLOCK block{};
    };
    using Records = std::map<std::string, Record>;   // by the server's tag text
    static std::string Print(const Records& records);
    static std::string Line(const std::string& server, const Record& record);
    static Records Parse(const std::string& text, nrSysLog* log);

private:
    bool Append(const std::string& server, const Record& record);
    // Writes the header and the records into a new file beside the
    // journal and syncs it; the descriptor (appending), or -1.
    int WriteBeside(const Records& records, const std::string& beside, int& cause) const;
    // The writer's steps; `guard` holds m_lock on entry and on return.
    void Writer();
    void Compact(std::unique_lock<std::mutex>& guard);
    void Sync(std::unique_lock<std::mutex>& guard);
    // The size past which the file is compacted, and whether the file was
    // removed under the journal (m_lock held).
    uint64_t CompactAt() const;
    bool Removed() const;
    // Logs a failure once until a write succeeds again (m_lock held);
    // `handOut`: blocks are not handed out meanwhile.
    void Failed(const char* what, int cause, bool handOut);
    static std::string Key(const tag_GMAC& server);

    const size_t m_compactAt;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;     // the writer waits on it
    std::condition_variable m_synced;   // Flush waits on it
    Records m_records;                  // guarded by m_lock
    Records m_atOpen;                   // what the file held at Open (read-only after)
    std::string m_path;                 // set by Open
    bool m_opened = false;              // guarded by m_lock: Open has run
    int m_fd = -1;                      // guarded by m_lock: the append descriptor
    uint64_t m_size = 0;                // guarded by m_lock: the file's size
    uint64_t m_compactedSize = 0;       // guarded by m_lock: its size after the last compaction
    bool m_torn = false;                // guarded by m_lock: a piece of a line ends the file
    bool m_folderPending = false;       // guarded by m_lock: a rename not yet synced
    bool m_compacting = false;          // guarded by m_lock: the lines since go into m_since
    std::string m_since;                // guarded by m_lock
    uint64_t m_appends = 0;             // guarded by m_lock: lines appended
    uint64_t m_syncedUpTo = 0;          // guarded by m_lock: lines on disk
    uint64_t m_roundsStarted = 0;       // guarded by m_lock: the writer's rounds begun
    uint64_t m_roundsDone = 0;          // guarded by m_lock: and ended
    bool m_syncFailed = false;          // guarded by m_lock: the last one failed
    bool m_flushWanted = false;         // guarded by m_lock
    bool m_compactWanted = false;       // guarded by m_lock
    uint64_t m_compactions = 0;         // guarded by m_lock
    bool m_failing = false;             // guarded by m_lock: a failure logged, no success since
    bool m_refused = false;             // guarded by m_lock: a change refused, none written since
    bool m_stop = false;                // guarded by m_lock
    bool m_found = false;
    nrSysLog* m_log = nullptr;
    std::thread m_thread;
};
