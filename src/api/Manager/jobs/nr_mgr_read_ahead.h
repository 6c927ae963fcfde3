// nr_mgr_read_ahead.h: job descriptions read and parsed ahead of the queue's
// load, on threads of their own.
//
// Rebuilding a queue of many jobs spends much of its time reading each job's
// description and parsing it, work that needs nothing of the manager. A
// MgrDescriptionReader does that part on a few threads, for a list of
// description files given at once, and hands the results to the loading
// thread in the list's order. It reads each description into the job record
// the plain plug-in makes of it (its form chosen by the record's version,
// loaded whole), its task names from the task file beside it (".tsk" for
// ".xml") and the job log (".log") into what a reload takes from a log. A
// record that names none of the plug-ins the manager offers then rests as
// the file's text (its tree freed on the reader's thread), and the reader's
// caller may make the job of it there too (`then`); the record of an
// offered plug-in keeps its tree, for that plug-in's job manager, which the
// loading thread makes. The readers run at most `window` descriptions ahead
// of the one taken last, so a long queue never has more than that many
// results at a time.
//
// Thread contract: one thread (the loader) takes the results, in order;
// the reader's own threads touch nothing but the files, their results and
// what `then` touches (which must be safe on several threads at once).
// The destructor stops the threads, dropping what was not taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "g_mutex.h"
#include "nr_job.h"
#include "nr_mgr_job.h"
#include "nr_mgr_work.h"
#include "nr_plugin.h"

struct MgrReadDescription {
    enum class Result {
        Missing,      // no regular file at the path (nothing was opened)
        Unreadable,   // it could not be read, or its document is not a job
        Read,
    };
    Result result = Result::Missing;
    // Loaded from the file when Read, in the form nrPlugin::LoadJobRecord
    // gives it, and parked as the file's text (nrXml::ParkText), its tree
    // read back from that text when it is wanted; with its tree when it
    // names one of the offered plug-ins.
    std::unique_ptr<nrCJob> record;
    // The description's folder (without its slash), when Read; the
    // record's task names are read from the task file there (".tsk").
    std::string folder;
    // The job log beside the description, when Read: its path and what it
    // holds (`log.opened` false when there is none or it could not be read).
    std::string logPath;
    MgrJobLogState log;
    // No offered plug-in answers the record's name and version (the record
    // rests as its text): the plain plug-in serves it.
    bool plain = false;
    // What `then` made of it, when it ran (`made`); the job may be null
    // (it could not be made).
    bool made = false;
    std::unique_ptr<TheJobManager> job;
    // Completions of the log after its last state block that `then` marked
    // done (for the loader to log).
    int replayed = 0;

    // What only making the job needed (the record, the folder, the log's
    // text): dropped by the reader once `then` made the job, on its own
    // thread, whose heap they are in (freed by the loader, each piece waited
    // for the lock of a heap its reader was busy in).
    void DropReadParts();
};

// The plug-in objects a plug-in manager offers (empty without one).
using MgrPluginList = std::vector<NRAPI_DESCRIPTOR>;
MgrPluginList MgrOfferedPlugins(nrPluginManager* plugins);

class MgrDescriptionReader {
public:
    // Starts reading at once. `threads` 0: one fewer than the processors
    // (at least one, at most 8), never more than there are files.
    // `offered`: the plug-ins besides the plain one (see Read). `then`
    // runs on the result of each Read (with the path's index), on the
    // thread that read it; it may throw std::bad_alloc only.
    using Then = std::function<void(size_t index, MgrReadDescription&)>;
    explicit MgrDescriptionReader(std::vector<std::string> paths, unsigned threads = 0, size_t window = 64,
                                  MgrPluginList offered = {}, Then then = nullptr);
    ~MgrDescriptionReader();

    MgrDescriptionReader(const MgrDescriptionReader&) = delete;
    MgrDescriptionReader& operator=(const MgrDescriptionReader&) = delete;

    size_t Count() const { return m_paths.size(); }
    // The description of path `index`: taken once each, in the list's order
    // (0, 1, 2 ...); waits until it is read. Null for an index out of turn.
    std::unique_ptr<MgrReadDescription> Take(size_t index);
    // The most descriptions read or being read and not yet taken at any one
    // time (never above the window).
    size_t MostAhead();

    // What a reader does with one path (also for a caller without threads).
    // A record that names one of `offered` keeps its tree.
    static void Read(const std::string& path, MgrReadDescription& out, const MgrPluginList& offered = {});

private:
    void Work();

    const std::vector<std::string> m_paths;
    const size_t m_window;
    const MgrPluginList m_offered;
    const Then m_then;
    GMutex m_lock;
    std::condition_variable m_ready;   // a result came in
    std::condition_variable m_room;    // the window moved, or stop
    std::vector<std::unique_ptr<MgrReadDescription>> m_results GUARDED_BY(m_lock);
    std::vector<bool> m_done GUARDED_BY(m_lock);   // a reader is through with it
    size_t m_next GUARDED_BY(m_lock) = 0;    // the next path a reader takes up
    size_t m_taken GUARDED_BY(m_lock) = 0;   // results handed out so far
    size_t m_mostAhead GUARDED_BY(m_lock) = 0;
    bool m_stop GUARDED_BY(m_lock) = false;
    size_t m_idle GUARDED_BY(m_lock) = 0;        // readers waiting for room
    bool m_loaderWaits GUARDED_BY(m_lock) = false;   // for the next result
    std::vector<std::thread> m_threads;
};
