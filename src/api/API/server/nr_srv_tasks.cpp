// The application state machine: task blocks from the manager, the job
// server's callbacks, the launch, busy and shutdown limits, the reports to
// the manager and their repeats, and the release of a job's objects.
//
// Results that arise while the manager is away are kept as the last status
// (and sent by SendLastStatus once it is back), never dropped: a report that
// is waiting for its acknowledgement when the manager goes away is kept the
// same way instead of being given up.
#include <cstdio>
#include <cstring>
#include <string>

#include "g_packet_data.h"
#include "nr_job.h"
#include "nr_plugin.h"
#include "nr_server.h"
#include "nr_srv.h"
#include "nr_srv_jobfiles.h"

namespace {

constexpr uint32_t kNoTask = 0x0FFFFFFF;

}  // namespace

// ---- helpers -------------------------------------------------------------------

unsigned int TheNetworkServer::AckWait()
{
    int ack = GetTimeSettings().AckTimeout;
    return ack > 0 ? static_cast<unsigned int>(ack) : 20000u;
}

void TheNetworkServer::ResetTasks()
{
    m_TaskBlock.Count = 0;
    for (uint32_t& task : m_TaskBlock.Tasks)
        task = kNoTask;
}

bool TheNetworkServer::KeepIfManagerDown(uint32_t kind, const char* text)
{
    if (!m_ManagerDown)
        return false;
    tagTASKBLOCK block;
    uint32_t handle;
    tagBLOCKOUTCOME outcome;
    bool withOutcome;
    {
        SimpleLockGuard guard(m_AppState);
        block = m_TaskBlock;
        handle = m_JobHandle;
        withOutcome = kind == LAST_STATUS_TASK_ERROR && m_HasReportOutcome;
        outcome = m_ReportOutcome;
    }
    StoreLastStatus(kind, text, &block, handle, withOutcome ? &outcome : nullptr);
    // The manager may have come back while the status was stored; then
    // nobody else sends it.
    if (!m_ManagerDown) {
        m_ManagerDown = true;
        SendLastStatus();
    }
    return true;
}

void TheNetworkServer::KeepReportInFlight()
{
    // A report sent just before the manager went is kept at once, not only
    // when its acknowledgement wait runs out: the registration that follows
    // hands it over, and the manager that came back goes on without waiting
    // for a repeat.
    uint16_t state;
    std::string text;
    {
        SimpleLockGuard guard(m_AppState);
        state = m_AppState.State.load();
        text = m_ReportText.Data() ? m_ReportText.Data() : "";
    }
    if (state == APP_COMPLETE_SENT)
        KeepIfManagerDown(LAST_STATUS_JOB_COMPLETE, nullptr);
    else if (state == APP_ERROR_SENT)
        KeepIfManagerDown(LAST_STATUS_TASK_ERROR, text.c_str());
}

bool TheNetworkServer::BlockInWork(tagTASKBLOCK& block, uint32_t& jobHandle)
{
    SimpleLockGuard guard(m_AppState);
    const uint16_t state = m_AppState.State.load();
    if (state != APP_BUSY && state != APP_COMPLETE_SENT && state != APP_ERROR_SENT)
        return false;
    if (m_TaskBlock.Count == 0 || m_TaskBlock.Count > kTaskBlockMax)
        return false;
    block = m_TaskBlock;
    jobHandle = m_JobHandle;
    return true;
}

// ---- datagrams from the manager -------------------------------------------------

void TheNetworkServer::HandleNewTask(tagTASKBLOCK* block)
{
    if (!block)
        return;
    tagTASKBLOCK work = *block;
    if (work.Count > kTaskBlockMax)
        work.Count = kTaskBlockMax;
    if (m_pLog) {
        if (work.Count == 1)
            m_pLog->Log(NRLOG_INFO, 1398, static_cast<int>(work.Tasks[0]));
        else
            m_pLog->Log(NRLOG_INFO, 1399, static_cast<int>(work.Count));
    }
    {
        SimpleLockGuard guard(m_AppState);
        if (work.Count > 0 && work.Tasks[0] == m_TaskBlock.Tasks[0]) {
            // A repeated assignment of the block in work.
            if (m_pHandler)
                m_pHandler->Acknowledge('1');
            return;
        }
    }
    if (!m_HasJobServer || work.Count == 0) {
        if (m_pHandler)
            m_pHandler->Acknowledge('2');
        return;
    }
    // A job reception that holds the lock replaces the job: nothing can be
    // taken meanwhile.
    if (!m_AppLock.TryLock()) {
        if (m_pLog)
            m_pLog->Log(NRLOG_ERROR, 1400);
        if (m_pHandler)
            m_pHandler->Acknowledge('2');
        return;
    }
    SimpleLockGuard appGuard(m_AppLock, kAdoptLock);
    if (!m_pJobServer) {
        if (m_pHandler)
            m_pHandler->Acknowledge('2');
        return;
    }
    unsigned int limit;
    {
        SimpleLockGuard guard(m_AppState);
        uint16_t state = m_AppState.State.load();
        if (state == APP_ERROR_SENT || state == APP_STOPPING || state == APP_DOWN || state == APP_LOAD_FAILED)
            return;   // no answer
        if ((state != APP_READY && state != APP_COMPLETE_SENT) || !m_pJob) {
            if (m_pLog)
                m_pLog->Log(NRLOG_ERROR, 1400);
            if (m_pHandler)
                m_pHandler->Acknowledge('2');
            return;
        }
        limit = m_BusyLimit < kBusyLimitMin ? kBusyLimitMin : m_BusyLimit;
        m_AppState.State = APP_BUSY;
        m_TaskBlock = work;
        for (uint32_t i = work.Count; i < kTaskBlockMax; ++i)
            m_TaskBlock.Tasks[i] = kNoTask;
        m_AppLimit = limit;
        m_AppTimer.limit = limit;
        m_AppTimer.StartTimer();
    }
    tagTASKBLOCK handed = work;
    m_pJobServer->NewTask(&handed);
    if (m_pHandler)
        m_pHandler->Acknowledge('1');
    if (m_pLog)
        m_pLog->Log(NRLOG_DEBUGEX, "Busy (Timeout in %d minutes)", static_cast<int>(limit / 60000));
}

void TheNetworkServer::HandleEndJob()
{
    m_EndJobRequest = 1;
    m_CancelUnpack = 1;
    if (m_pLog)
        m_pLog->Log(NRLOG_INFO, 1401);
    if (!m_HasJobServer) {
        if (m_pHandler)
            m_pHandler->Acknowledge('4');
        return;
    }
    if (!TryExitApp())
        m_ExitPending = true;
}

void TheNetworkServer::HandleAckTaskComplete()
{
    SimpleLockGuard guard(m_AppState);
    if (m_AppState.State.load() == APP_COMPLETE_SENT) {
        if (m_pLog)
            m_pLog->Log(NRLOG_DEBUGEX, 1394);
        m_AppState.State = APP_READY;
    }
}

void TheNetworkServer::HandleAckTaskError()
{
    if (m_AppState.State.load() != APP_ERROR_SENT)
        return;
    if (!TryExitApp())
        m_ExitPending = true;
}

// ---- the job server's callbacks ------------------------------------------------

void TheNetworkServer::AppReady()
{
    if (m_pHandler && m_pHandler->LinkState() == SrvLink::TcpDialogue) {
        m_ReadyPending = true;
        return;
    }
    {
        SimpleLockGuard guard(m_AppState);
        // Only a launch becomes ready: an application that is being stopped
        // stays so.
        if (m_AppState.State.load() != APP_LAUNCHING)
            return;
        if (m_pLog)
            m_pLog->Log(NRLOG_DEBUG, 1403);
        m_AppState.State = APP_READY;
    }
    if (m_pHandler)
        m_pHandler->Acknowledge('3');
    m_Event.set();
}

void TheNetworkServer::ReportTaskComplete(bool fresh)
{
    if (KeepIfManagerDown(LAST_STATUS_JOB_COMPLETE, nullptr))
        return;
    tagTASKBLOCK block;
    {
        SimpleLockGuard guard(m_AppState);
        m_AppState.State = APP_COMPLETE_SENT;
        if (fresh)
            m_AppState.Counter = kReportRetries;
        m_AppState.SetTimer(AckWait());
        block = m_TaskBlock;
    }
    if (m_pHandler)
        m_pHandler->SendTaskComplete(&block);
    m_Event.set();
}

void TheNetworkServer::AppTaskCompleted()
{
    tagTASKBLOCK block;
    {
        SimpleLockGuard guard(m_AppState);
        block = m_TaskBlock;
    }
    // The report goes out first: the manager's next block waits for it,
    // and writing the lines can hand the processor to another thread.
    ReportTaskComplete(true);
    if (m_pLog) {
        m_pLog->Log(NRLOG_INFO, 1407, static_cast<int>(block.Count));
        for (uint32_t i = 0; i < block.Count && i < kTaskBlockMax; ++i)
            m_pLog->Log(NRLOG_DEBUGEX, 1408, static_cast<int>(block.Tasks[i]));
    }
}

void TheNetworkServer::ReportTaskError(uint32_t kind, const char* text, bool fresh)
{
    std::string kept;
    tagBLOCKOUTCOME outcome;
    bool withOutcome;
    {
        SimpleLockGuard guard(m_AppState);
        if (text)
            m_ReportText = text;
        kept = m_ReportText.Data() ? m_ReportText.Data() : "";
        withOutcome = m_HasReportOutcome;
        outcome = m_ReportOutcome;
    }
    if (KeepIfManagerDown(kind, kept.c_str()))
        return;
    {
        SimpleLockGuard guard(m_AppState);
        m_AppState.State = APP_ERROR_SENT;
        if (fresh)
            m_AppState.Counter = kReportRetries;
        m_AppState.SetTimer(AckWait());
    }
    if (m_pHandler)
        m_pHandler->SendTaskError(kept.c_str(), withOutcome ? &outcome : nullptr);
    m_Event.set();
}

void TheNetworkServer::AppTaskError(const char* text)
{
    if (m_pLog)
        m_pLog->Log(NRLOG_ERROR, 1409, text ? text : "");
    {
        // Nothing is known of the block's tasks: it failed as a whole.
        SimpleLockGuard guard(m_AppState);
        m_HasReportOutcome = false;
    }
    ReportTaskError(LAST_STATUS_TASK_ERROR, text ? text : "", true);
}

void TheNetworkServer::AppTaskFailed(const char* text, const tagTASKBLOCK* ended, const tagTASKBLOCK* failed)
{
    if (m_pLog)
        m_pLog->Log(NRLOG_ERROR, 1409, text ? text : "");
    {
        // The outcome goes with the report and its repeats: the manager
        // counts the tasks that ended and fails the others only.
        SimpleLockGuard guard(m_AppState);
        const tagTASKBLOCK none{};
        m_ReportOutcome = gMakeBlockOutcome(m_JobHandle, m_TaskBlock, ended ? *ended : none, failed ? *failed : none);
        // A block whose every task failed says no more with an outcome than
        // without, and its report keeps the whole text.
        bool told = false;
        for (uint32_t i = 0; i < m_ReportOutcome.Count; ++i) told = told || m_ReportOutcome.Result[i] != kTaskFailed;
        m_HasReportOutcome = told;
    }
    ReportTaskError(LAST_STATUS_TASK_ERROR, text ? text : "", true);
}

void TheNetworkServer::AppLoadError(const char* text)
{
    if (m_pLog)
        m_pLog->Log(NRLOG_ERROR, 1410, text ? text : "");
    {
        SimpleLockGuard guard(m_AppState);
        m_HasReportOutcome = false;
    }
    ReportTaskError(LAST_STATUS_LOAD_ERROR, text ? text : "", true);
}

void TheNetworkServer::AppDown()
{
    uint16_t state = m_AppState.State.load();
    if (state == APP_LAUNCHING || state == APP_BUSY) {
        // The application ended unasked.
        std::string text = SrvMessageText(state == APP_LAUNCHING ? 1406 : 1020);
        {
            SimpleLockGuard guard(m_AppState);
            m_HasReportOutcome = false;
        }
        ReportTaskError(LAST_STATUS_TASK_ERROR, text.c_str(), true);
    } else {
        if (m_pLog)
            m_pLog->Log(NRLOG_INFO, 1405, static_cast<int>(state));
        {
            SimpleLockGuard guard(m_AppState);
            m_AppState.State = APP_DOWN;
        }
        if (m_pHandler)
            m_pHandler->Acknowledge('4');
    }
    // The path keeps its storage, so a pointer handed out stays readable.
    m_JobFile = "";
    m_Event.set();
}

nrCSrvPlug* TheNetworkServer::SrvPlugHandler()
{
    if (!m_HasJobServer)
        return nullptr;
    std::string name;
    uint32_t version;
    {
        SimpleLockGuard guard(m_AppState);
        name = m_PlugName.Data() ? m_PlugName.Data() : "";
        version = m_PlugVersion;
    }
    SimpleLockGuard guard(m_RecordLock);
    nrCServer* record = ServerRecord();
    return record ? record->PlugHandler(name.c_str(), version) : nullptr;
}

void TheNetworkServer::PlugMessage(const tag_SIMPLEMESSAGE* message)
{
    if (message && m_pHandler)
        m_pHandler->SendSimpleMsg(message);
}

// ---- stopping and releasing -------------------------------------------------------

void TheNetworkServer::ExitAppLocked()
{
    if (!m_pJobServer)
        return;
    if (m_pLog)
        m_pLog->Log(NRLOG_DEBUGEX, 1397);
    {
        SimpleLockGuard guard(m_AppState);
        m_AppLimit = m_pJob ? m_DownLimit : kNoJobDownLimit;
        m_AppTimer.limit = m_AppLimit;
        m_AppTimer.StartTimer();
        m_AppState.State = APP_STOPPING;
    }
    try {
        m_pJobServer->EndJob();
    } catch (...) {
        ForceAppDown();
    }
}

void TheNetworkServer::ExitApp()
{
    SimpleLockGuard guard(m_AppLock);
    m_ExitPending = false;
    ExitAppLocked();
}

bool TheNetworkServer::TryExitApp()
{
    if (!m_AppLock.TryLock())
        return false;
    SimpleLockGuard guard(m_AppLock, kAdoptLock);
    m_ExitPending = false;
    ExitAppLocked();
    return true;
}

void TheNetworkServer::ForceAppDown()
{
    if (m_pLog)
        m_pLog->Log(NRLOG_DEBUG, 1404);
    {
        SimpleLockGuard guard(m_AppState);
        m_AppState.State = APP_DOWN;
    }
    if (m_pHandler)
        m_pHandler->Acknowledge('4');
}

void TheNetworkServer::ReleaseJobObjects(bool shutDownFirst)
{
    if (m_pLog)
        m_pLog->Log(NRLOG_DEBUG, 1402);
    m_AppState.State = APP_IDLE;
    if (m_pPlugin) {
        if (m_pJobServer) {
            if (shutDownFirst) {
                try {
                    m_pJobServer->ShutDown();
                } catch (...) {
                }
            }
            // Releasing the job server ends its driver thread first, so no
            // callback arrives after this point.
            try {
                m_pPlugin->DestroyJobServer(m_pJobServer);
            } catch (...) {
            }
        }
        nrPluginManager* plugins = PluginManager();
        try {
            if (plugins)
                plugins->DestroyInstance(m_pPlugin);
        } catch (...) {
        }
    }
    m_pPlugin = nullptr;
    m_pJobServer = nullptr;
    m_pJob = nullptr;
    m_HasJobServer = false;
    m_ExitPending = false;
    m_ReadyPending = false;
    SimpleLockGuard guard(m_AppState);
    m_AppState.State = APP_IDLE;
    ResetTasks();
}

void TheNetworkServer::ResetApp(bool shutDownFirst)
{
    if (!m_AppLock.TryLock())
        return;
    SimpleLockGuard guard(m_AppLock, kAdoptLock);
    ReleaseJobObjects(shutDownFirst);
}

void TheNetworkServer::ResetAppWait(bool shutDownFirst)
{
    SimpleLockGuard guard(m_AppLock);
    ReleaseJobObjects(shutDownFirst);
}

// ---- the main loop's step ----------------------------------------------------------

void TheNetworkServer::AppHandler()
{
    AssertInLoopThread();
    if (m_ExitPending) {
        if (!m_HasJobServer)
            m_ExitPending = false;
        else
            TryExitApp();
    }
    if (!m_HasJobServer)
        return;
    if (m_ReadyPending && (!m_pHandler || m_pHandler->LinkState() != SrvLink::TcpDialogue)) {
        m_ReadyPending = false;
        AppReady();
        return;
    }

    uint16_t state;
    bool appExpired;
    bool ackExpired;
    unsigned int minutes;
    {
        SimpleLockGuard guard(m_AppState);
        state = m_AppState.State.load();
        appExpired = m_AppTimer.IsTimeout();
        ackExpired = m_AppState.StateTimer.IsTimeout();
        minutes = m_AppLimit / 60000;
    }

    switch (state) {
    case APP_LAUNCHING:
    case APP_BUSY:
        if (appExpired) {
            std::string text = SrvMessageText(state == APP_LAUNCHING ? 1173 : 1411, static_cast<int>(minutes));
            if (m_pLog)
                m_pLog->Log(NRLOG_ERROR, "%s", text.c_str());
            {
                SimpleLockGuard guard(m_AppState);
                m_HasReportOutcome = false;
            }
            if (!KeepIfManagerDown(LAST_STATUS_TASK_ERROR, text.c_str())) {
                {
                    SimpleLockGuard guard(m_AppState);
                    m_ReportText = text.c_str();
                }
                if (m_pHandler)
                    m_pHandler->SendTaskError(text.c_str());
            }
            ForceAppDown();
        }
        break;
    case APP_COMPLETE_SENT:
    case APP_ERROR_SENT:
        if (ackExpired) {
            bool complete = state == APP_COMPLETE_SENT;
            bool retry;
            {
                SimpleLockGuard guard(m_AppState);
                retry = m_AppState.Counter > 0;
                if (retry)
                    m_AppState.Counter--;
            }
            if (retry || m_ManagerDown) {
                // A repeat; while the manager is away it keeps the result.
                if (complete)
                    ReportTaskComplete(false);
                else
                    ReportTaskError(LAST_STATUS_TASK_ERROR, nullptr, false);
                if (m_ManagerDown) {
                    SimpleLockGuard guard(m_AppState);
                    m_AppState.SetTimer(AckWait());
                }
            } else {
                // No acknowledgement: a manager killed and started again
                // does not know this server until it registers again. The
                // result is kept as the last status and the link goes down,
                // so the registration that follows hands it to the manager
                // (the repeats above go on meanwhile).
                if (m_pLog)
                    m_pLog->Log(NRLOG_ERROR, complete ? 1412 : 1413);
                if (m_pHandler) {
                    m_pHandler->AssumeManagerDown();
                    if (complete)
                        ReportTaskComplete(false);
                    else
                        ReportTaskError(LAST_STATUS_TASK_ERROR, nullptr, false);
                    SimpleLockGuard guard(m_AppState);
                    m_AppState.SetTimer(AckWait());
                } else if (!TryExitApp()) {
                    m_ExitPending = true;
                }
            }
        }
        break;
    case APP_STOPPING:
        if (appExpired) {
            if (m_pLog)
                m_pLog->Log(NRLOG_ERROR, 1172, static_cast<int>(minutes));
            ForceAppDown();
        }
        break;
    case APP_DOWN:
        ResetApp(true);
        break;
    case APP_LOAD_FAILED:
        if (ackExpired) {
            AppLoadError(LoadFailureText().c_str());
            ResetApp(false);
        }
        break;
    default:
        break;
    }
}
