// nr_mgr_services.h: manager services whose full form comes later, and the
// drop-box thread object.
//
// The services are members of TheNetworkManager (declared in nr_mgr.h, block
// "services whose full form comes later") with small, real bodies in
// nr_mgr_services.cpp, so that callers already use their final names:
//   SendNotification  job alerts: logged (system log, and the job's own log
//                     when it has one), no mail is sent yet;
// Cloning and module information (CloneJob, GetModuleInfo) are in
// nr_mgr_clone.cpp, the job archive (ArchiveJob, LoadJobArchive,
// DelArchivedJob) in nr_mgr_archive.cpp.
// The drop folder (CheckDropBox, CheckDropArchive, NewDropJob), the refused
// direct job hand-in (NewJob) and PeekDropBox::Run are in nr_mgr_dropbox.cpp.
//
// Thread contract: PeekDropBox runs on its own thread; Stop may be called
// from any thread. The services take no lock of their own; their callers
// hold what the caller's code says (JobLock for the archive operations).
#pragma once

#include <atomic>
#include <cstdint>

#include "g_thread.h"
#include "qv_string.h"

class TheNetworkManager;
class TheJobManager;

// The invalid job handle.
constexpr uint32_t QV_NO_JOB = 0xFFFFFFFFu;

// Alert events of SendNotification.
enum MgrNotifyEvent : int {
    MGR_NOTIFY_FAILURE = 1,
    MGR_NOTIFY_PROGRESS = 2,
    MGR_NOTIFY_COMPLETION = 4,
};

// Text of an alert event ("Failure", "Progress", "Completion", "Unknown").
const char* MgrNotifyEventName(int event);

// The drop-folder thread. Started by StartManager with the manager, stopped
// by the full close through its stop flag. Each pass waits the manager's
// DropBoxInterval (at least 500 ms, read again at every step, so a changed
// setting counts at once) in steps of at most 333 ms, watching the stop
// flag, then calls TheNetworkManager::CheckDropBox. Logs 1065 when it starts
// and 1066 when it ends.
class PeekDropBox : public SimpleThread {
public:
    PeekDropBox() = default;
    ~PeekDropBox() override = default;

    void SetManager(TheNetworkManager* manager) { m_manager = manager; }
    void SetStop(bool stop) { m_stop.store(stop); }
    bool StopRequested() const { return m_stop.load(); }
    // Passes made so far (one CheckDropBox call each).
    unsigned int Passes() const { return m_passes.load(); }

    void Run() override;

    // Longest sleep between looks at the stop flag.
    static constexpr unsigned int STEP_MS = 50;

private:
    TheNetworkManager* m_manager = nullptr;
    std::atomic<bool> m_stop{true};
    std::atomic<unsigned int> m_passes{0};
};
