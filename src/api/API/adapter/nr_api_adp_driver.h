// nr_api_adp_driver.h: the plug-in objects of an adapter and the driver
// that carries one job out through it.
//
// AdapterPlugin presents one registered adapter to the plug-in framework:
// it makes the job records of the adapter (AdapterJob, whose application
// information is an AdapterAppInfo with the adapter time limits), the
// manager-side job object and, on a server, the job driver
// (AdapterJobServer) after writing the job details file
// "<job file>.details" that the adapter reads through "-j".
//
// The driver runs every step of a job as one adapter run: EvaluateJob on
// the caller's thread; LaunchApp starts one driver thread that launches the
// application (pinging it meanwhile), reports AppReady and then runs each
// task block it is handed, one "NewTask" run per run of consecutive task
// numbers (pinged with "PingTask"), and reports every block with
// AppTaskCompleted or AppTaskFailed; EndJob ends it with AppDown; ShutDown
// runs the adapter's "ShutDown" and kills the process groups of adapter
// runs that reported a started process. A failed block is reported with
// what became of each of its tasks, as far as the runs tell (AppTaskFailed):
// each "NewTask" run may write one line per task into a results file
// (nr_adapter_env.h).
//
// Every adapter run finds the job's description and the server's name in
// its environment (nr_adapter_env.h).
//
// Processes: every adapter run is a child in a process group of its own.
// A "[ServerMessage]ProcessStarted processId=N" line is trusted only when N
// is a process inside that run's own group; the group is then recorded and
// killed by ShutDown. Whatever the driver stops (a run past its limit, a
// failed ping, an interrupted run) is stopped by killing the run's whole
// process group, so nothing the adapter started there outlives it. No other
// process group is ever signalled.
//
// Implemented in nr_api_adp_plugin.cpp (limits, job records, plug-in,
// details file), nr_api_adp_driver.cpp (the driver) and nr_api_adp_group.cpp
// (the process-group system calls).
#pragma once

#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "g_launcher.h"
#include "g_packet_records.h"
#include "g_thread.h"
#include "nr_api_adp.h"
#include "nr_job.h"
#include "nr_plugin.h"

class NetworkServer;
class nrSysLog;

// ---- time limits (milliseconds) ---------------------------------------------

// Launch: QV_ADP_LAUNCH_TIMEOUT, at most the cap.
constexpr unsigned int kAdpLaunchDefault = 1200000u;
constexpr unsigned int kAdpLaunchCap = 1200000u;
// Shutdown: QV_ADP_SHUTDOWN_TIMEOUT, at most the cap.
constexpr unsigned int kAdpShutdownDefault = 30000u;
constexpr unsigned int kAdpShutdownCap = 30000u;
// One task block: QV_ADP_TASK_TIMEOUT, at most the cap.
constexpr unsigned int kAdpTaskDefault = 2147483647u;
constexpr unsigned int kAdpTaskCap = 3600000000u;
// EvaluateJob run, one ping run, pause between pings: QV_ADP_JOBEVAL_TIMEOUT,
// QV_ADP_PING_TIMEOUT, QV_ADP_PING_INTERVAL, bounded by the longest limit a
// run can have.
constexpr unsigned int kAdpJobEvalDefault = 300000u;
constexpr unsigned int kAdpPingTimeoutDefault = 60000u;
constexpr unsigned int kAdpPingIntervalDefault = 5000u;
constexpr unsigned int kAdpRunLimitMax = static_cast<unsigned int>(INT_MAX);
// The driver bounds its own adapter runs by the application's launch, task
// and shutdown limits less this margin, so that the adapter's failure is
// reported before the server core's own limit for the phase passes.
constexpr unsigned int kAdpDriverMargin = 10000u;

namespace adp {

// A limit from an environment text. Unset (null) or empty: fallback. A
// decimal number (blanks around it allowed): the number, at most cap; a
// negative number or one too large for any limit gives the cap. Zero or a
// text that is not a number gives the fallback (a limit of 0 would end
// every run at once, an interval of 0 would ping without pause).
unsigned int limitFromText(const char* text, unsigned int fallback, unsigned int cap);

// A limit from the environment variable, by limitFromText.
unsigned int limitFromEnv(const char* name, unsigned int fallback, unsigned int cap);

// The driver's own limit for an application limit: the limit less the
// margin; a limit of the margin or less is halved instead (never wraps).
unsigned int driverLimit(unsigned int appLimit);

// True when path names a file directly inside the folder workDir (after
// the folder's own trailing slashes): the rest of the path after
// "<workDir>/" is a non-empty name without a slash. False for a null or
// empty folder or path.
bool isInsideFolder(const char* workDir, const char* path);

// Writes the job details file: one element "details" holding copies of the
// child elements of "/Job/JobDetails" of the document, then a line feed; an
// empty file when the document has no "/Job/JobDetails". False when the
// file cannot be written (the XML writer logs why).
bool writeJobDetails(nrXml& document, const char* path);
// Fills `to` with a copy of the document in which "/Job/JobDetails" and
// "/Job/JobTasks" are empty elements: the job's values without the parts
// that grow with its tasks.
void copyJobRecord(const nrXml& from, nrXml& to);

// ---- process groups (nr_api_adp_group.cpp) ----

// The process group of a process; -1 when the process does not exist.
int processGroup(int pid);
// True while some process of the group exists (zombies included).
bool groupExists(int group);
// ---- task results of a "NewTask" run (nr_api_adp_results.cpp) ----

// Adds to `ended` and `failed` what a run of `length` tasks from `first`
// wrote into its results file (nr_adapter_env.h; `text` is the file): the
// run's tasks that ended with status 0, and those that failed. Without the
// file's first line the adapter tells nothing of single tasks and every task
// of the run counts as failed. Otherwise the first task of the run without a
// line is where the run stopped and counts as failed; the later ones did not
// run and are in neither block. Lines of other tasks, repeated lines and
// lines that do not read "<number> ok" or "<number> failed" are passed by.
void readTaskResults(const std::string& text, uint32_t first, uint32_t length, tagTASKBLOCK& ended,
                     tagTASKBLOCK& failed);
// Makes the results file anew and empty (mode 0600): whatever stood at the
// name is removed first, so nothing is written through a link. False when
// it cannot be made.
bool resetTaskResults(const std::string& path);
// The results file's text (at most 64 KiB); empty when it cannot be read.
std::string takeTaskResults(const std::string& path);
// Removes the results file (the job's driver goes).
void removeTaskResults(const std::string& path);

// Ends a process group: SIGTERM, up to 100 checks 10 ms apart for the group
// to be gone, then SIGKILL. child, when given, is the launcher whose child
// leads the group: it is reaped meanwhile. Nothing is signalled for a group
// of 1 or less or for the caller's own group.
void killGroup(int group, Launcher* child);

}  // namespace adp

// ---- application information ------------------------------------------------

// The application information of an adapter job: three texts ("Quorvel
// Adapter", "Executable name", the job's plug-in name) and the adapter time
// limits. Every limit is read from its environment variable once per
// process, at its first use (thread-safe); later changes have no effect.
class AdapterAppInfo : public nrAppInfo3 {
public:
    explicit AdapterAppInfo(const char* pluginName);
    ~AdapterAppInfo() override = default;

    bool Valid() override { return true; }
    char const* AppDisplayName() override { return m_Info.Name; }
    char const* AppDisplayNameShort() override { return m_Info.Name; }
    // Appends the object's one record.
    void GetAppInfo(gList<tagNRAPI_APPINFO, false>& list) override;
    void GetAppData(nrAppDataCollection&) override {}
    void SetAppData(nrAppDataCollection&) override {}
    using nrAppInfo2::GetAppData;
    using nrAppInfo2::SetAppData;
    unsigned int AppUpTimeout() override;
    unsigned int AppDownTimeout() override;
    unsigned int AppBusyTimeout() override;

    static unsigned int JobEvalTimeout();
    static unsigned int PingTimeout();
    static unsigned int PingInterval();

    const tagNRAPI_APPINFO& Info() const { return m_Info; }

private:
    tagNRAPI_APPINFO m_Info;
};

// ---- job record ---------------------------------------------------------------

// A job of an adapter (the 2010 document). The creators give it its task
// table; InitPluginData replaces its application information with an
// AdapterAppInfo of the current plug-in name; ClosePluginData drops it.
class AdapterJob : public nrCJob2010 {
public:
    AdapterJob() = default;
    explicit AdapterJob(nrXml& document) : nrCJob2010(document) {}
    ~AdapterJob() override = default;

    void InitPluginData() override;
    void ClosePluginData() override;
    // Gives the job a new empty task table.
    void NewTaskTable();
};

// ---- the plug-in object ---------------------------------------------------------

// One registered adapter as a plug-in object. It refers to the path of its
// registry entry, which outlives it.
class AdapterPlugin : public nrPlugin {
public:
    explicit AdapterPlugin(const char* adapterPath) : m_AdapterPath(adapterPath) {}
    ~AdapterPlugin() override = default;

    nrCSrvPlug* CreateServerPlugHandler() override;
    // An adapter job read from a copy of the document, held by a default
    // job manager; null ("Unable to load job." logged) when it does not load.
    nrCJobManager* JobManager(nrXml& document, NetworkManager* manager) override;
    // The same for a document read only to make the job: the job takes the
    // document's tree instead of a copy, leaving the document empty (also
    // when the job does not load).
    nrCJobManager* TakingJobManager(nrXml& document, NetworkManager* manager);
    // An adapter job read from a copy of the document and its driver, after
    // the details file "<JobFile()>.details" was written. Null when the job
    // does not load, when the server names no job file or one whose details
    // file would lie outside the server's work folder, or when the details
    // file cannot be written.
    nrCJobServer* JobServer(nrXml& document, NetworkServer* server) override;
    // The same for a job whose document came without its details: the
    // details file is written by `writeDetails` (given the file's path)
    // instead of from the document.
    nrCJobServer* JobServer(nrXml& document, NetworkServer* server,
                            const std::function<bool(const std::string& detailsPath)>& writeDetails);
    // An empty adapter job: plug-in name the adapter's path, version 300.
    nrCJob* GeneralJob() override;

    const char* AdapterPath() const { return m_AdapterPath; }

private:
    const char* m_AdapterPath;  // the registry entry's path; not owned
};

// ---- the job driver ---------------------------------------------------------------

// Thread contract: the server core's threads call EvaluateJob, LaunchApp,
// NewTask, EndJob, ShutDown and IsRejected (one at a time, under its
// application lock); the driver thread runs Run and makes every callback on
// the server. The task slot is guarded by m_SlotLock, the recorded groups by
// m_GroupLock (neither is held during a callback or a wait). The destructor
// stops the driver and waits until its thread has finished, without further
// callbacks; the driver thread never reads the job record (its values are
// taken at construction), so the record may be released before the driver.
class AdapterJobServer : public nrCJobServer, public SimpleThread {
public:
    struct Limits {
        unsigned int launch;        // LaunchApp run
        unsigned int task;          // one NewTask run
        unsigned int shutdown;      // ShutDown run
        unsigned int evaluate;      // EvaluateJob run
        unsigned int ping;          // one PingLaunch / PingTask run
        unsigned int pingInterval;  // pause between pings
    };

    // The driver of job (whose values it copies now) through the adapter at
    // adapterPath (referenced, not copied). The thread is not started.
    AdapterJobServer(NetworkServer* server, nrCJob* job, const char* adapterPath,
                     const std::string& detailsFile, const Limits& limits);
    ~AdapterJobServer() override;

    // Runs EvaluateJob and waits. True when the adapter takes the job (exit
    // 0, or 255 with a silent standard error). Exit 1 is a rejection
    // (IsRejected), the response text "Adapter rejected job <name>: <its
    // error output>"; any other failure puts the error text into the
    // response and logs "Server cannot handle the job ...".
    bool EvaluateJob(tag_NEWJOBRESPONSE& response) override;
    // Empties the slot, takes the signal and starts the driver thread.
    void LaunchApp() override;
    // Hands a block to the driver (ignored without a job, for a null block
    // or an empty one). At most 59 numbers are taken.
    void NewTask(tagTASKBLOCK* block) override;
    // Asks the driver to end: a waiting driver reports AppDown at once, a
    // running step is interrupted (its process group killed), then AppDown.
    void EndJob() override;
    // Stops the driver's current step, runs "ShutDown" and waits, then kills
    // every recorded process group. A driver waiting for a block keeps
    // waiting until EndJob.
    void ShutDown() override;
    bool IsRejected() override { return m_Rejected; }

    void Run() override;

    const Limits& GetLimits() const { return m_Limits; }
    const std::string& DetailsFile() const { return m_DetailsFile; }
    // The recorded process groups (a copy).
    std::vector<int> RecordedGroups();

private:
    using Args = std::vector<std::string>;

    // The command line of an operation up to its own switches.
    Args BaseArgs(const char* operation, bool withDetails) const;
    // Starts a run without waiting; the run's limit is clamped to what the
    // launcher takes. Returns the run's process group (-1 when not started).
    // With `results` the run is told where to write what became of each of
    // its tasks (a "NewTask" run).
    int StartRun(LaunchAndTime& run, const Args& args, unsigned int limit, bool results = false);
    // Starts a run and waits for its end or its limit (then its group is
    // killed and the time-out noted in its error text); with watchStop, a
    // stop request also kills it.
    void RunWaited(LaunchAndTime& run, const Args& args, unsigned int limit, bool watchStop);
    // Waits for a started run: true when it ended (normally, or killed at its
    // limit), false when the ping interval passed or a stop was requested.
    bool WaitStep(LaunchAndTime& run, int group);
    // Kills the run's process group and reaps the run's child.
    void StopRun(LaunchAndTime& run, int group);
    // Ends the operation's run early: what it wrote so far is flushed, its
    // group is killed and its output goes to the log.
    void CutRun(int group);
    // A stop request ended the phase ("Launch", "Tasks"): the run is cut,
    // its error output logged too, and AppDown reported.
    void StopRequested(const char* phase, int group);
    // Pings a running step; true when the ping reports it healthy (or a stop
    // interrupted the ping). errorText receives the ping's error.
    bool Ping(const Args& args, std::string& errorText);
    // Records the run's group when its output names a process of that group.
    void RecordGroup(const Launcher& run, int group);
    // Runs one block; false when the driver is to end (AppDown reported).
    // A run that fails ends the block: the tasks of the runs before it and
    // those of the failed run that its results file says ended count as
    // ended, the run's failed ones as failed (AppTaskFailed).
    bool RunBlock(const tagTASKBLOCK& block);
    // The block failed with `text` in the run of `length` tasks from
    // `first`; `ended` holds the tasks of the block's earlier runs.
    void BlockFailed(const std::string& text, uint32_t first, uint32_t length, tagTASKBLOCK ended);
    // The launch phase; true when the application is ready.
    bool Launch();

    // Logging into the server's system log (the process's log without one).
    void SysLog(unsigned int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Callbacks, skipped once the object is being destroyed.
    void ReportReady();
    void ReportLoadError(const std::string& text);
    void ReportTaskCompleted();
    void ReportTaskFailed(const std::string& text, const tagTASKBLOCK& ended, const tagTASKBLOCK& failed);
    void ReportDown();

    // Values of the job, copied at construction.
    std::string m_JobName;
    std::string m_User;
    std::string m_Encoding;
    uint32_t m_ArchiveSize;
    uint32_t m_PlugVersion;
    std::string m_ArchiveFile;  // taken by LaunchApp
    // What every run's environment gets: the job's description and the
    // server's name (nr_adapter_env.h).
    std::vector<std::string> m_Environment;

    const char* m_AdapterPath;
    std::string m_DetailsFile;
    // Where each "NewTask" run writes what became of its tasks (beside the
    // details file; empty without one).
    std::string m_ResultsFile;
    Limits m_Limits;

    std::mutex m_SlotLock;
    tagTASKBLOCK m_TaskBlock{};      // guarded by m_SlotLock
    InterThreadLock m_BlockSignal;   // given for a block or for the end
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Closing{false};
    std::atomic<bool> m_Rejected{false};
    bool m_Started = false;          // the thread was started (caller's thread)

    LaunchAndTime m_Operation{true, true};  // EvaluateJob, LaunchApp, NewTask
    // Driver thread only: the results file was made anew after the last
    // "NewTask" run had ended, so the next one can take it as it is.
    bool m_ResultsReady = false;
    LaunchAndTime m_Ping{true, true};       // PingLaunch, PingTask

    std::mutex m_GroupLock;
    std::vector<int> m_Groups;       // guarded by m_GroupLock
    bool m_GroupsKilled = false;     // guarded by m_GroupLock: ShutDown ran
};
