// The adapter job driver: one job carried out through adapter runs.
#include "nr_api_adp_driver.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "g_format.h"
#include "nr_adapter_env.h"
#include "nr_api_log.h"
#include "nr_api_xml.h"
#include "nr_plugin.h"
#include "nr_netserver.h"
#include "nr_server.h"

namespace {

constexpr const char kTimedOut[] = "Launcher: Timed out executing command:";
constexpr const char kInterrupted[] = "Adapter run interrupted:";
// Longest wait between two looks at a run (stop flag, time limit); the end
// of the run itself ends the wait at once.
constexpr unsigned int kCheckMs = 100;
constexpr unsigned int kExtendedDebug = NRLOG_DEBUGEX;

// Narrows an unsigned limit to the signed int the launcher takes. A limit above kAdpRunLimitMax
// becomes INT_MAX, so a huge setting is not cast to a negative number.
int LauncherLimit(unsigned int limit)
{
    return limit > kAdpRunLimitMax ? INT_MAX : static_cast<int>(limit);
}

// Read afresh on each call. Adapter output is logged at whatever level is enabled at that moment,
// so it follows a level changed during a job.
unsigned int CurrentLevel()
{
    return nrSysLog::getLoggingLevel();
}

// The environment entry that sets name to value, or removes name when the
// value is empty (a value the server inherited never reaches the adapter).
std::string EnvEntry(const char* name, const char* value)
{
    std::string entry = name;
    if (value != nullptr && value[0] != 0) {
        entry += '=';
        entry += value;
    }
    // For an empty value this is the bare name without "=". StartRun looks for exactly that form
    // when it fills in the results file.
    return entry;
}

}  // namespace

// Copies what the runs need out of the job record and the server record, so later command lines
// are built from members alone. Server and job may each be null; the matching values then stay
// empty or 0.
AdapterJobServer::AdapterJobServer(NetworkServer* server, nrCJob* job, const char* adapterPath,
                                   const std::string& detailsFile, const Limits& limits)
    : nrCJobServer(server, job),
      m_ArchiveSize(0),
      m_PlugVersion(0),
      m_AdapterPath(adapterPath ? adapterPath : ""),
      m_DetailsFile(detailsFile),
      m_Limits(limits)
{
    std::string description;
    if (job) {
        tag_XmlJob* record = job->Job();
        m_JobName = record->Name;
        m_User = record->User;
        m_Encoding = record->Encoding;
        m_ArchiveSize = record->ArchiveSize;
        m_PlugVersion = record->PlugVersion;
        // strnlen bounds the copy to the field, so a description that fills it without a
        // terminator is not read past its end.
        description.assign(record->Description, strnlen(record->Description, sizeof record->Description));
    }
    nrCServer* self = server ? server->ServerRecord() : nullptr;
    // The results file's name goes to "NewTask" runs only (StartRun).
    m_Environment = {EnvEntry(NR_ADAPTER_ENV_JOB_DESCRIPTION, description.c_str()),
                     EnvEntry(NR_ADAPTER_ENV_SERVER_NAME, self ? self->Name() : nullptr),
                     EnvEntry(NR_ADAPTER_ENV_TASK_RESULTS, nullptr)};
    if (!m_DetailsFile.empty()) {
        static const std::string kDetails = ".details";
        // The results file sits beside the details file: "job7.details" gives "job7.results",
        // while "job7.txt" gives "job7.txt.results". A name that is only ".details" has nothing
        // before the suffix and is kept whole.
        const bool suffixed = m_DetailsFile.size() > kDetails.size() &&
                              m_DetailsFile.compare(m_DetailsFile.size() - kDetails.size(), kDetails.size(), kDetails) == 0;
        m_ResultsFile = (suffixed ? m_DetailsFile.substr(0, m_DetailsFile.size() - kDetails.size()) : m_DetailsFile) +
                        ".results";
    }
}

AdapterJobServer::~AdapterJobServer()
{
    // No callback reaches the server from here on; every wait of the driver
    // watches the stop flag, and the signal wakes a driver waiting for a
    // block. The thread's last access to this object is clearing its active
    // flag.
    m_Closing = true;
    // Must follow m_Closing. A driver that sees the stop goes on to ReportDown, and that has to
    // find m_Closing set to leave the server alone.
    m_Stop = true;
    m_BlockSignal.Unlock();
    while (ThreadActive()) g_sleepimp(5);
    // Only after the thread has ended, since until then the driver may still reset or read this
    // file.
    if (!m_ResultsFile.empty()) adp::removeTaskResults(m_ResultsFile);
}

// ---- command lines and runs -----------------------------------------------------

AdapterJobServer::Args AdapterJobServer::BaseArgs(const char* operation, bool withDetails) const
{
    Args args{m_AdapterPath, "-o", operation, "-l", adp::logLevelName()};
    if (withDetails) {
        args.push_back("-j");
        args.push_back(m_DetailsFile);
    }
    return args;
}

// Starts one adapter run and returns without waiting for its end; the callers do the waiting. The
// returned process id doubles as the id of the run's process group, which StopRun and RecordGroup
// need.
int AdapterJobServer::StartRun(LaunchAndTime& run, const Args& args, unsigned int limit, bool results)
{
    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Assigned anew for each start because m_Operation is reused: the results entry of one NewTask
    // run must not carry over to the next run.
    run.environment = m_Environment;
    // Only the driver thread starts runs with results (other threads start
    // EvaluateJob and ShutDown), so only it reads and clears the flag.
    if (results && !m_ResultsFile.empty()) {
        // RunBlock may have reset the file already after the previous block. That preparation
        // counts for one run only, so a second run of the same block resets the file again. If the
        // reset fails, the entry stays a bare name and the adapter runs without a results file.
        const bool ready = m_ResultsReady || adp::resetTaskResults(m_ResultsFile);
        m_ResultsReady = false;
        if (ready) {
            for (std::string& entry : run.environment)
                if (entry == NR_ADAPTER_ENV_TASK_RESULTS) entry = EnvEntry(NR_ADAPTER_ENV_TASK_RESULTS, m_ResultsFile.c_str());
        }
    }
    run.run(argv.data(), false, LauncherLimit(limit));
    return run.processId;
}

void AdapterJobServer::StopRun(LaunchAndTime& run, int group)
{
    adp::killGroup(group, &run);
    run.kill();   // our child, should it still run outside its group
    run.timed = false;
}

// Runs an adapter to its end, looking at it at least every kCheckMs. A timeout or a stop shows
// only as text added to run.errors, which checkError then judges as a failure. ShutDown must pass
// watchStop as false: it has set m_Stop itself and would otherwise cut its own run at once.
void AdapterJobServer::RunWaited(LaunchAndTime& run, const Args& args, unsigned int limit, bool watchStop)
{
    int group = StartRun(run, args, limit);
    for (;;) {
        // Tested before the limit, so a run that ended just as its time ran out still counts as
        // finished.
        if (run.isDone()) break;
        if (run.limitTimer.IsTimeout()) {
            run.errors += kTimedOut;
            run.errors += run.command;
            StopRun(run, group);
            break;
        }
        if (watchStop && m_Stop) {
            run.errors += kInterrupted;
            run.errors += run.command;
            StopRun(run, group);
            break;
        }
        run.waitEnd(kCheckMs);
    }
    run.timed = false;
}

// Waits for one ping interval at most. True means the run is over, by itself or cut at its time
// limit. False means it still runs and the caller must act: handle the stop if m_Stop is set, else
// send a ping. The interval starts with each call, so the time a ping takes is not part of it.
bool AdapterJobServer::WaitStep(LaunchAndTime& run, int group)
{
    Timer watch;
    watch.StartTimer();
    for (;;) {
        if (run.isDone()) {
            run.timed = false;
            return true;
        }
        if (run.timed && run.limitTimer.IsTimeout()) {
            run.errors += kTimedOut;
            run.errors += run.command;
            StopRun(run, group);
            return true;
        }
        if (m_Stop) return false;
        unsigned int spent = watch.Elapsed();
        if (spent >= m_Limits.pingInterval) return false;
        // Cannot wrap below zero, as the line above has returned for spent >= pingInterval. With
        // an interval of 250 and 200 spent, the wait is 50 and not the full 100.
        unsigned int left = m_Limits.pingInterval - spent;
        run.waitEnd(left < kCheckMs ? left : kCheckMs);
    }
}

// Uses its own launcher object, m_Ping, because m_Operation is still running the pinged operation.
// A stop during the ping gives true, so it is not reported as an adapter failure; the caller meets
// m_Stop after its next WaitStep.
bool AdapterJobServer::Ping(const Args& args, std::string& errorText)
{
    RunWaited(m_Ping, args, m_Limits.ping, true);
    if (m_Stop) return true;   // the caller handles the stop
    adp::logText(CurrentLevel(), m_Ping.output.c_str());
    return !adp::checkError(m_Ping, errorText, 0);
}

// Remembers the group of a run that left a process behind, for ShutDown to end. Without a marker
// in the output nothing is recorded. An id that is not numeric reads 0 and is refused below.
void AdapterJobServer::RecordGroup(const Launcher& run, int group)
{
    int reported = adp::reportedProcess(run);
    if (reported < 0) return;
    // Only a process inside the run's own group may be named: any other id
    // would let the adapter's output choose what the server signals.
    if (group <= 1 || reported <= 1 || adp::processGroup(reported) != group) {
        SysLog(NRLOG_DEBUG, "Adapter reported process %d outside its own process group; ignored", reported);
        return;
    }
    bool killNow = false;
    {
        // ShutDown takes the list and sets m_GroupsKilled under this same lock, so a group is
        // either in the list it took or ended here, and none falls between. The kill itself waits
        // until the lock is released.
        std::lock_guard<std::mutex> guard(m_GroupLock);
        if (m_GroupsKilled)
            killNow = true;
        else
            m_Groups.push_back(group);
    }
    // ShutDown has already run: what the run left behind is ended now.
    if (killNow) adp::killGroup(group, nullptr);
}

std::vector<int> AdapterJobServer::RecordedGroups()
{
    std::lock_guard<std::mutex> guard(m_GroupLock);
    return m_Groups;
}

// ---- logging and callbacks ------------------------------------------------------------

void AdapterJobServer::SysLog(unsigned int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = gFormatV(format, args, 1023);
    va_end(args);
    // The text is already formatted, so it is passed on as an argument of "%s": a percent sign in
    // adapter output is not read as a format again.
    nrSysLog* log = m_pServer ? m_pServer->SysLog() : nullptr;
    if (log)
        log->Log(level, "%s", text.c_str());
    else
        nrSysLog::GlobalLog(level, "%s", text.c_str());
}

void AdapterJobServer::ReportReady()
{
    if (!m_Closing && m_pServer) m_pServer->AppReady();
}

void AdapterJobServer::ReportLoadError(const std::string& text)
{
    if (!m_Closing && m_pServer) m_pServer->AppLoadError(text.c_str());
}

void AdapterJobServer::ReportTaskCompleted()
{
    if (!m_Closing && m_pServer) m_pServer->AppTaskCompleted();
}

void AdapterJobServer::ReportTaskFailed(const std::string& text, const tagTASKBLOCK& ended,
                                        const tagTASKBLOCK& failed)
{
    if (!m_Closing && m_pServer) m_pServer->AppTaskFailed(text.c_str(), &ended, &failed);
}

void AdapterJobServer::ReportDown()
{
    if (!m_Closing && m_pServer) m_pServer->AppDown();
}

// ---- the server core's calls ------------------------------------------------------------

bool AdapterJobServer::EvaluateJob(tag_NEWJOBRESPONSE& response)
{
    // Shares m_Operation with the driver thread, so this call must be over before LaunchApp starts
    // that thread.
    RunWaited(m_Operation, BaseArgs("EvaluateJob", true), m_Limits.evaluate, false);
    adp::logText(kExtendedDebug, m_Operation.command.c_str());
    adp::logText(CurrentLevel(), m_Operation.output.c_str());

    std::string errorText;
    // Exit code 1 is the adapter's regular "no" and is expected here, so it passes even with error
    // text and is handled below as a rejection. Code 5, or code 0 with error text, ends here
    // instead and leaves m_Rejected untouched.
    if (adp::checkError(m_Operation, errorText, 1)) {
        nrXml::CopyText(response.Text, sizeof response.Text, errorText.c_str());
        SysLog(NRLOG_INFO, "Server cannot handle the job %s: %s", m_JobName.c_str(), errorText.c_str());
        return false;
    }
    if (m_Operation.exitStatus == 1) {
        m_Rejected = true;
        std::string text = "Adapter rejected job " + m_JobName + ": " + m_Operation.errors;
        nrXml::CopyText(response.Text, sizeof response.Text, text.c_str());
        return false;
    }
    return true;
}

void AdapterJobServer::LaunchApp()
{
    if (m_Started) return;   // one driver thread per job
    {
        std::lock_guard<std::mutex> guard(m_SlotLock);
        m_TaskBlock.Count = 0;
    }
    if (m_ArchiveSize != 0 && m_pServer) {
        const char* archive = m_pServer->ArchiveFile();
        m_ArchiveFile = archive ? archive : "";
    }
    // Takes the signal before the thread starts, so the first Lock in Run blocks until NewTask or
    // EndJob unlocks it. TryLock does not hang when the signal is already taken.
    m_BlockSignal.TryLock();
    m_Started = Start();
}

// Hands a block to the driver and returns at once. An empty block is dropped because Run takes
// Count 0 as the end of the job. The slot holds a single block, so the next one should come only
// after the driver has reported on the last.
void AdapterJobServer::NewTask(tagTASKBLOCK* block)
{
    if (!m_pJob || !block || block->Count == 0) return;
    {
        std::lock_guard<std::mutex> guard(m_SlotLock);
        m_TaskBlock = *block;
        if (m_TaskBlock.Count > kTaskBlockMax) m_TaskBlock.Count = kTaskBlockMax;
    }
    m_BlockSignal.Unlock();
}

// Returns without waiting. The driver cuts any run in progress and answers with AppDown. The flag
// is set before the signal so that the woken driver finds it.
void AdapterJobServer::EndJob()
{
    m_Stop = true;
    m_BlockSignal.Unlock();
}

void AdapterJobServer::ShutDown()
{
    m_Stop = true;
    // A launcher of its own, since the driver thread may still be busy with m_Operation.
    LaunchAndTime run(true, true);
    RunWaited(run, BaseArgs("ShutDown", false), m_Limits.shutdown, false);
    adp::logText(kExtendedDebug, run.command.c_str());
    adp::logText(CurrentLevel(), run.output.c_str());
    std::string errorText;
    if (adp::checkError(run, errorText, 0)) SysLog(NRLOG_ERROR, "%s", errorText.c_str());

    std::vector<int> groups;
    {
        std::lock_guard<std::mutex> guard(m_GroupLock);
        groups.swap(m_Groups);
        m_GroupsKilled = true;
    }
    for (int group : groups) adp::killGroup(group, nullptr);
}

// ---- the driver thread --------------------------------------------------------------------

void AdapterJobServer::CutRun(int group)
{
    // Only the output is logged here. StopRequested logs the run's errors itself, and after a
    // failed ping the ping's error text is reported instead.
    m_Operation.flush();
    StopRun(m_Operation, group);
    adp::logText(CurrentLevel(), m_Operation.output.c_str());
}

void AdapterJobServer::StopRequested(const char* phase, int group)
{
    adp::logText(kExtendedDebug, (std::string(phase) + " interrupted").c_str());
    CutRun(group);
    adp::logText(CurrentLevel(), m_Operation.errors.c_str());
    ReportDown();
}

// Every way to false has already told the server, by AppLoadError or AppDown, so Run just returns
// and must not report again.
bool AdapterJobServer::Launch()
{
    Args launch = BaseArgs("LaunchApp", true);
    if (m_ArchiveSize != 0 && !m_ArchiveFile.empty()) {
        launch.push_back("-a");
        launch.push_back(m_ArchiveFile);
    }
    if (m_PlugVersion > 399) {
        launch.push_back("-u");
        launch.push_back(m_User);
    }
    int group = StartRun(m_Operation, launch, m_Limits.launch);
    adp::logText(kExtendedDebug, m_Operation.command.c_str());

    for (;;) {
        bool ended = WaitStep(m_Operation, group);
        if (ended || m_Stop) break;
        Args ping = BaseArgs("PingLaunch", true);
        ping.push_back("-e");
        ping.push_back(std::to_string(m_Operation.elapsedMs()));
        std::string errorText;
        if (!Ping(ping, errorText)) {
            CutRun(group);
            ReportLoadError(errorText);
            return false;
        }
    }
    // Checked before the exit code, so a launch ended by a stop is reported as down and not as a
    // load error.
    if (m_Stop) {
        StopRequested("Launch", group);
        return false;
    }
    // Recorded before the run is judged, so a process left behind by a failed launch is also ended
    // at ShutDown.
    RecordGroup(m_Operation, group);
    adp::logText(CurrentLevel(), m_Operation.output.c_str());
    std::string errorText;
    if (adp::checkError(m_Operation, errorText, 0)) {
        ReportLoadError(errorText);
        return false;
    }
    return true;
}

// On entry, ended holds the tasks of the block's earlier runs that went well. The failed run's
// results text and task range are then read into both lists; without a results file the text is
// empty.
void AdapterJobServer::BlockFailed(const std::string& text, uint32_t first, uint32_t length, tagTASKBLOCK ended)
{
    tagTASKBLOCK failed{};
    adp::readTaskResults(m_ResultsFile.empty() ? std::string() : adp::takeTaskResults(m_ResultsFile), first, length,
                         ended, failed);
    ReportTaskFailed(text, ended, failed);
}

// True means the driver goes on to wait for the next block, also after a failed one; false means a
// stop was reported and the thread must end. The first failure ends the block, and its remaining
// runs are not started.
bool AdapterJobServer::RunBlock(const tagTASKBLOCK& block)
{
    uint32_t count = block.Count > kTaskBlockMax ? kTaskBlockMax : block.Count;
    uint32_t at = 0;
    // The tasks of the runs that ended well so far.
    tagTASKBLOCK ended{};
    while (at < count) {
        // One run: the numbers that follow each other by one.
        uint32_t first = block.Tasks[at];
        // Tasks 3, 4, 5, 9, 10 give two runs: first 3 with length 3, then first 9 with length 2.
        // From here on, "at" already points past the current run, so at < count means another run
        // follows.
        uint32_t length = 1;
        while (at + length < count && block.Tasks[at + length] == block.Tasks[at + length - 1] + 1) ++length;
        at += length;

        std::string firstText = std::to_string(first);
        std::string countText = std::to_string(length);
        SysLog(kExtendedDebug, "NewTask %s(%s)", firstText.c_str(), countText.c_str());
        Args task = BaseArgs("NewTask", true);
        task.insert(task.end(), {"-s", firstText, "-n", countText});
        if (m_ArchiveSize != 0 && !m_ArchiveFile.empty()) task.insert(task.end(), {"-a", m_ArchiveFile});
        if (m_PlugVersion > 399) task.insert(task.end(), {"-u", m_User});
        if (!m_Encoding.empty()) task.insert(task.end(), {"-d", m_Encoding});
        int group = StartRun(m_Operation, task, m_Limits.task, true);
        adp::logText(kExtendedDebug, m_Operation.command.c_str());

        for (;;) {
            bool runEnded = WaitStep(m_Operation, group);
            // Tested before runEnded: once a stop is requested, even a run that has just finished
            // is not reported as completed.
            if (m_Stop) {
                StopRequested("Tasks", group);
                return false;
            }
            if (runEnded) break;
            std::string elapsed = std::to_string(m_Operation.elapsedMs());
            SysLog(kExtendedDebug, "PingTask (%s)", elapsed.c_str());
            Args ping = BaseArgs("PingTask", true);
            ping.insert(ping.end(), {"-e", elapsed, "-s", firstText, "-n", countText});
            std::string errorText;
            if (!Ping(ping, errorText)) {
                CutRun(group);
                BlockFailed(errorText, first, length, ended);
                return true;
            }
        }
        RecordGroup(m_Operation, group);
        std::string errorText;
        if (adp::checkError(m_Operation, errorText, 0)) {
            adp::logText(CurrentLevel(), m_Operation.output.c_str());
            BlockFailed(errorText, first, length, ended);
            return true;
        }
        for (uint32_t i = 0; i < length && ended.Count < kTaskBlockMax; ++i) ended.Tasks[ended.Count++] = first + i;
        // The next run reuses m_Operation, so its output is logged now. For the last run this is
        // left until after the report.
        if (at < count) adp::logText(CurrentLevel(), m_Operation.output.c_str());
    }
    // The report goes out first: the manager's next block waits for it. The
    // results file is made ready for the next run and the last run's output
    // logged while the answer is on its way.
    ReportTaskCompleted();
    m_ResultsReady = !m_ResultsFile.empty() && adp::resetTaskResults(m_ResultsFile);
    adp::logText(CurrentLevel(), m_Operation.output.c_str());
    return true;
}

void AdapterJobServer::Run()
{
    if (!Launch()) return;
    ReportReady();
    for (;;) {
        m_BlockSignal.Lock();
        tagTASKBLOCK block;
        {
            std::lock_guard<std::mutex> guard(m_SlotLock);
            block = m_TaskBlock;
            // Empties the slot, so a wake-up without a new block shows Count 0 and ends the job
            // instead of repeating the old tasks.
            m_TaskBlock.Count = 0;
        }
        // The end of the job, also when it overtook a block not yet begun.
        if (m_Stop || block.Count == 0) {
            ReportDown();
            return;
        }
        if (!RunBlock(block)) return;
    }
}
