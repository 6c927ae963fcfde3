// nr_mgr_blocks.h: MgrBlockJournal, the blocks that servers have out, kept on
// disk for a manager started again.
//
// A manager started again on its folders must know whose tasks were out,
// so that it hands none of them to another server before their own server
// has come back and said what it still runs (or its hold runs out). The
// journal keeps, for each server with a block out, the job's handle and the
// task numbers, in one small file of the servers folder
// (kMgrBlockJournalName). The main loop only notes a change in memory; a
// writer thread of the journal's own replaces the file whole (written
// beside it, synced, renamed over it) with every change noted meanwhile, so
// that handing out a block costs the main loop no file write. A change that
// must be on disk before it is answered (a job's description replaced) asks
// for a flush and waits for it.
//
// File (text, one record a line, fields separated by one blank):
//   QV-BLOCKS-IN-WORK 1
//   <server tag, 16 hexadecimal digits> <job handle> <count> <task>...
// A line that does not read so is passed by (and logged once); a count
// above 59 or a task list of another length makes the line unreadable.
//
// Thread contract: Set, Forget and Find are for the main loop (or whoever
// holds JobLock); Open runs before the main loop starts. The journal's lock
// guards the records in memory and the writer's state and is never held
// while the file is written; Flush waits for the writer without JobLock
// being released (the writer takes no other lock).
#pragma once

#include <condition_variable>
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
constexpr const char* kMgrBlockJournalHeader = "QV-BLOCKS-IN-WORK 1";

class MgrBlockJournal {
public:
    MgrBlockJournal() = default;
    // Writes what is pending and stops the writer.
    ~MgrBlockJournal();
    MgrBlockJournal(const MgrBlockJournal&) = delete;
    MgrBlockJournal& operator=(const MgrBlockJournal&) = delete;

    // Reads the file in `folder` (ending with '/') and starts the writer.
    // Found() then tells whether there was a file. Changes noted before Open
    // are written once it has run.
    void Open(const std::string& folder, nrSysLog* log);
    bool Found() const { return m_found; }

    // The block the file named for the server when it was opened.
    bool Find(const tag_GMAC& server, uint32_t& job, tagTASKBLOCK& block) const;

    // The server has this block of the job out (a count of 0 forgets it).
    // Only a change wakes the writer.
    void Set(const tag_GMAC& server, uint32_t job, const tagTASKBLOCK& block);
    void Forget(const tag_GMAC& server);

    // Writes every change noted so far and waits for it; false when the
    // file could not be written (or the journal was never opened).
    bool Flush();

    // How often the file was written (for tests and measurements).
    uint64_t Writes() const;

    // The file's text for the records, and the records of a text (pure; for
    // the writer, Open and the tests). `log`, when given, hears of lines
    // passed by.
    struct Record {
        uint32_t job = 0;
        tagTASKBLOCK block{};
    };
    using Records = std::map<std::string, Record>;   // by the server's tag text
    static std::string Print(const Records& records);
    static Records Parse(const std::string& text, nrSysLog* log);

private:
    void Writer();
    static std::string Key(const tag_GMAC& server);

    mutable std::mutex m_lock;
    std::condition_variable m_wake;     // the writer waits on it
    std::condition_variable m_written;  // Flush waits on it
    Records m_records;                  // guarded by m_lock
    Records m_atOpen;                   // what the file held at Open (read-only after)
    std::string m_path;                 // set by Open
    uint64_t m_changes = 0;             // guarded by m_lock: changes noted
    uint64_t m_writtenUpTo = 0;         // guarded by m_lock: changes on disk
    uint64_t m_writes = 0;              // guarded by m_lock
    bool m_lastFailed = false;          // guarded by m_lock
    bool m_stop = false;                // guarded by m_lock
    bool m_found = false;
    nrSysLog* m_log = nullptr;
    std::thread m_thread;
};
