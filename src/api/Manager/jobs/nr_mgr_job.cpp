// nr_mgr_job.cpp: making a job object ready (Init, Start), its state, the
// list rows that describe it to clients, and its per-server rows.

#include "nr_mgr_job.h"
#include "nr_mgr_job_disk.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <typeinfo>
#include <string>
#include <utility>

#include "g_stream_digest.h"
#include "g_util.h"
#include "nr_api_adp_driver.h"
#include "nr_api_log.h"
#include "nr_api_xml.h"
#include "nr_list_text.h"
#include "nr_mgr.h"
#include "nr_mgr_road.h"
#include "nr_path.h"
#include "nr_plugin.h"
#include "nr_task.h"

namespace {

// Characters a job name may not hold: it names the job's folder and files.
constexpr const char kBadNameChars[] = "\\/:*?\"<>|";

// A null text is passed on as an empty one, so record getters can be handed over without a test at
// each call.
void CopyField(char* out, size_t size, const char* text)
{
    nrXml::CopyText(out, size, text ? text : "");
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // January and February count as months of the year before, which puts the leap day at the very
    // end of the shifted year.
    y -= m <= 2 ? 1 : 0;
    // Eras are blocks of 400 years, each 146097 days long. Subtracting 399 from a negative year
    // makes the truncating division round down, so yoe stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March, with March as month 0 and February as month 11. 1 March gives (0 + 2) /
    // 5 + 0 = 0; 1 January gives (153 * 10 + 2) / 5 + 0 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the zero point from 0000-03-01 to 1970-01-01. For that date y is 1969, era 4, yoe
    // 369, doy 306 and doe 135080: 4 * 146097 + 135080 = 719468, so the result is 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The time of day in milliseconds since midnight. The long long cast on the hour carries through
// the whole sum.
long long DayMs(const tag_GTIME& t)
{
    return ((static_cast<long long>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000LL + t.millisecond;
}

// Tests the range of each part, not the length of the month. An unset time, with year 0, fails
// here.
bool ValidDate(const tag_GTIME& t)
{
    return t.year > 0 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
}

}  // namespace

// Counts calendar days first and then takes one off when the last day is not yet full. An invalid
// date on either side gives 0, the same answer as less than one day.
unsigned int MgrWholeDaysBetween(const tag_GTIME& from, const tag_GTIME& now)
{
    if (!ValidDate(from) || !ValidDate(now)) return 0;
    long long days = DaysFromCivil(now.year, now.month, now.day) - DaysFromCivil(from.year, from.month, from.day);
    // From the 10th at 18:00 to the 12th at 09:00 is two dates apart, but only one full period of
    // 24 hours has passed.
    if (DayMs(now) < DayMs(from)) --days;
    // Also catches a `from` that lies after `now`, which would otherwise wrap to a huge unsigned
    // count.
    if (days <= 0) return 0;
    return days > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<unsigned int>(days);
}

namespace {

// The versions of every job of the process: one sequence, started at the
// clock's microseconds so that a manager started again does not hand out
// the versions of the one before.
std::atomic<uint64_t>& VersionSequence()
{
    // A function's static is initialised once, by the first caller, even when several threads
    // arrive together; the clock is not read again after that.
    static std::atomic<uint64_t> sequence{static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count())};
    return sequence;
}

}  // namespace

void TheJobManager::ContentChanged()
{
    // fetch_add returns the value before the addition, so the 1 is added again to get the number
    // this call reserved. Being one atomic step, it gives two callers different versions.
    m_contentVersion = VersionSequence().fetch_add(1) + 1;
}

// Takes only the borrowed pointers from the owner; record, plug-in and handler stay null until
// Start. Without an owner the log and the system path stay null too, which is why later methods
// test them.
TheJobManager::TheJobManager(TheNetworkManager* owner) : manager(owner)
{
    ContentChanged();
    if (manager != nullptr) {
        managerLog = manager->SysLog();
        systemPath = manager->SystemPath();
    }
}

// Releases things in the order of their dependence: the handler goes through the plug-in that made
// it, then the plug-in itself, then the job log.
TheJobManager::~TheJobManager()
{
    if (plugin != nullptr) {
        if (handler != nullptr) plugin->DestroyJobManager(handler);
        // The record belongs to the handler and went with it, so the pointers to it are cleared
        // before the plug-in is released.
        handler = nullptr;
        job = nullptr;
        jobThird = nullptr;
        // A plain plug-in made by Start is unknown to the plug-in manager and is deleted directly;
        // one that came from CreateInstance goes back there.
        if (m_ownPlugin) {
            delete plugin;
        } else if (manager != nullptr && manager->PluginManager() != nullptr) {
            manager->PluginManager()->DestroyInstance(plugin);
        }
        plugin = nullptr;
    }
    delete jobLog;
    jobLog = nullptr;
}

// Checks name, plug-in name and path lengths before it touches the disk, so a record refused for
// one of these leaves no folder behind. The record is only read here; Start binds it.
bool TheJobManager::Init(nrCJob* record, const std::string* existingFolder, bool unpublished)
{
    nrSysLog* log = managerLog;
    if (record == nullptr) {
        if (log) log->Log(NRLOG_ERROR, 1080);
        return false;
    }
    const char* name = record->Name();
    if (name == nullptr || name[0] == 0) {
        if (log) log->Log(NRLOG_ERROR, 1080);
        return false;
    }
    // strpbrk gives the first barred character, whose code goes into the log line together with
    // the name.
    if (const char* bad = std::strpbrk(name, kBadNameChars)) {
        if (log) log->Log(NRLOG_ERROR, 1081, static_cast<int>(static_cast<unsigned char>(*bad)), name);
        return false;
    }
    // These two names hold no barred character, so the test above lets them through.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        if (log) log->Log(NRLOG_ERROR, 1081, static_cast<int>('.'), name);
        return false;
    }
    const char* plugName = record->PluginName();
    if (plugName == nullptr || plugName[0] == 0) {
        if (log) log->Log(NRLOG_ERROR, 1082, name);
        return false;
    }
    const char* jobDir = (systemPath != nullptr) ? systemPath->JobDir() : nullptr;
    if (jobDir == nullptr) jobDir = "";
    // The prefix is eight digits and a space, and a slash follows the name. With a jobs dir of 20
    // characters a name of 225 just fits: 20 + 9 + 225 + 1 = 255.
    const size_t nameLength = std::strlen(name);
    // "<jobs dir><8 hex digits> <name>/" must fit 255 characters.
    if (std::strlen(jobDir) + nameLength > 252 || std::strlen(jobDir) + 9 + nameLength + 1 > 255) {
        if (log) log->Log(NRLOG_ERROR, 1083, name);
        return false;
    }
    char hex[16];
    // At most eight digits, a space and the terminating zero: ten of the sixteen bytes.
    std::snprintf(hex, sizeof(hex), "%08X ", record->Handle());
    // The name counts twice in a file's path, once in the folder and once in the file. With a jobs
    // dir of 20 characters a name of 110 passes the check below (139 + 1 + 110 + 4 = 254), while
    // 111 gives 256 and is refused.
    const std::string named = std::string(jobDir) + hex + name;
    // An unpublished job is made in the hidden folder but later gets the named one, so the longer
    // of the two paths must fit, not just the one used now.
    const std::string folderText = unpublished ? MgrUnpublishedFolder(jobDir, record->Handle()) : named;
    // Each file is "<folder>/<name>.xxx", in the folder the job is made in
    // and in the one it has in the queue.
    if (std::max(named.size(), folderText.size()) + 1 + nameLength + 4 > kMgrJobPathSize - 1) {
        if (log) log->Log(NRLOG_ERROR, 1086, name, plugName);
        return false;
    }
    const char* folder = folderText.c_str();
    // The caller's word counts only when its path is exactly the one worked out here; otherwise
    // the disk is asked.
    const bool there = existingFolder != nullptr && *existingFolder == folderText;
    if (!there && !gIsFile(folder) && ::mkdir(folder, 0775) != 0) {
        // Logging may itself change errno, so the cause is saved before the log call and put back
        // for the caller.
        const int cause = errno;
        if (log) log->Log(NRLOG_ERROR, 1083, folder);
        errno = cause;
        return false;
    }
    const std::string folderPath = std::string(folder) + "/";
    // Kept with its trailing slash. Destroy and AutoArchive take an empty jobFolder to mean that
    // there is no folder to work on, so it is filled only once the folder exists.
    CopyField(jobFolder, sizeof(jobFolder), folderPath.c_str());

    const std::string base = folderPath + name;
    CopyField(xmlPath, sizeof(xmlPath), (base + ".xml").c_str());
    CopyField(logPath, sizeof(logPath), (base + ".log").c_str());
    CopyField(taskNamePath, sizeof(taskNamePath), (base + ".tsk").c_str());
    // The extension follows the record's flag as it stands now; the path is not worked out again
    // when the flag changes later.
    CopyField(archivePath, sizeof(archivePath),
              (base + ((record->Flags() & NRJOB_ZIPARCHIVE) ? ".zip" : ".vek")).c_str());

    // A log left from an earlier Init is closed before its replacement is made; on a new job the
    // pointer is null and the delete does nothing.
    delete jobLog;
    jobLog = new (std::nothrow) nrSysLog();
    if (jobLog == nullptr) {
        if (log) log->Log(NRLOG_ERROR, 1084, logPath);
        return false;
    }
    jobLog->Init(logPath, nullptr);
    jobLog->SetFlags(nullptr);
    // The job log carries the job's state blocks, which the state reader
    // takes back from the live file: it is never rotated.
    jobLog->SetMaxLogSize(0);
    // A line that cannot be written waits for room (nr_mgr_job_disk.h).
    jobLog->SetHoldOnFailure(true);
    return true;
}

// Needs the paths that Init filled. It picks the plug-in, has it make the handler, points the job
// at the handler's record and lets the handler accept or refuse. After a failure, what was made
// stays in the fields for the destructor to release.
bool TheJobManager::Start(nrCJob* record, uint32_t handle, bool takeRecordDocument, std::unique_ptr<nrCJob>* loaded,
                          bool noneOffered)
{
    if (record == nullptr) return false;
    nrSysLog* log = managerLog;
    const char* name = record->Name() ? record->Name() : "";
    const char* plugName = record->PluginName() ? record->PluginName() : "";

    nrPluginManager* plugins = manager ? manager->PluginManager() : nullptr;
    if (plugin == nullptr) {
        if (plugins != nullptr && !noneOffered) plugin = plugins->CreateInstance(plugName, record->PluginVersion());
        // Set together with the plug-in, because the destructor chooses by it how to release the
        // instance.
        m_ownPlugin = false;
        if (plugin == nullptr) {
            // No plug-in of that name and version: the plain plug-in serves
            // the job.
            plugin = new (std::nothrow) nrPlugin();
            m_ownPlugin = true;
        }
    }
    if (plugin != nullptr && handler == nullptr) {
        // Compares the exact type: a class derived from nrPlugin may make handlers of its own and
        // must not be treated as the plain one.
        const bool plain = typeid(*plugin) == typeid(nrPlugin);
        if (plain && loaded != nullptr && loaded->get() == record) {
            // The record is the handler's once the handler exists.
            handler = new (std::nothrow) nrCJobManager(manager, record);
            // Ownership is given up only once the handler exists. If the allocation fails,
            // `loaded` still owns the record and frees it.
            if (handler != nullptr) loaded->release();
        } else if (auto* adapter = takeRecordDocument ? dynamic_cast<AdapterPlugin*>(plugin) : nullptr) {
            // An adapter's job takes the tree as the plain plug-in's does.
            handler = adapter->TakingJobManager(*record, manager);
        } else {
            handler = takeRecordDocument && plain ? nrPlugin::MakeJobManager(*record, manager, true)
                                                  : plugin->JobManager(*record, manager);
        }
    }
    // A plug-in that could not be made ends here as well, since the handler is then still null.
    if (handler == nullptr || handler->Job() == nullptr) {
        if (log) log->Log(NRLOG_ERROR, 1087, name, plugName);
        return false;
    }
    // The handler's record may be another object than the one passed in, so the pointers below are
    // all taken from it. They are valid only as long as the handler lives.
    job = handler->Job();
    jobThird = dynamic_cast<nrCJob3*>(job);
    tasks = job->Tasks();
    servers = &job->Servers();
    jobData = job->Job();
    if (tasks != nullptr && taskNamePath[0] != 0 && std::strcmp(tasks->TaskFilePath(), taskNamePath) != 0)
        tasks->LoadTaskFile(taskNamePath);
    // Done before the handler's Init, so that the handler already sees the final handle.
    if (handle != NRJOB_NO_HANDLE) job->SetHandle(handle);
    // The handler may still refuse the job. Its own code: what it throws is
    // a refusal too.
    bool ready = false;
    try {
        ready = handler->Init();
    } catch (...) {
        ready = false;
    }
    if (!ready) {
        if (log) log->Log(NRLOG_ERROR, 1086, name, plugName);
        return false;
    }
    // Cleared last, so a refused job still counts as not started. CheckJobComplete examines the
    // task table only when this is false.
    notStarted = false;
    return true;
}

// The state is worked out from flags and tasks at each call and stored nowhere. Without a record
// the job shows as waiting.
int TheJobManager::GetState()
{
    if (job == nullptr) return MGR_JOB_WAITING;
    return MgrJobState(job->Flags(), tasks, *this);
}

namespace {

// The pieces of a job's record print, in order, each given to `take` as
// (bytes, length): what RecordPrint appends and RecordDigest hashes.
template <class Take>
void ForEachRecordPiece(nrCJob& job, const tag_XmlJob& data, Take&& take)
{
    // Zeros stand in for LastUpdated. If the time itself counted, each stamp would make the next
    // comparison see a changed record.
    static const char kNoTime[sizeof(tag_GTIME)] = {};
    const char* bytes = reinterpret_cast<const char*>(&data);
    constexpr size_t kTime = offsetof(tag_XmlJob, LastUpdated);
    take(bytes, kTime);
    take(kNoTime, sizeof kNoTime);
    take(bytes + kTime + sizeof(tag_GTIME), sizeof data - kTime - sizeof(tag_GTIME));
    const auto add = [&take](const auto& value) { take(reinterpret_cast<const char*>(&value), sizeof value); };
    if (const auto* second = dynamic_cast<const nrCJob2*>(&job)) {
        add(second->SrvLimitCount);
        add(second->DeleteDays);
        add(second->ArchiveDays);
    }
    if (const auto* third = dynamic_cast<const nrCJob3*>(&job))
        take(third->AssignedSrvGrp, strnlen(third->AssignedSrvGrp, sizeof third->AssignedSrvGrp) + 1);
    // Field by field: the rows' padding holds whatever the list left there.
    nrJServerList& rows = job.Servers();
    // The order of the rows counts, as does that of the dependencies below: the same entries in
    // another order give another digest.
    for (int i = 0; i < rows.Count(); ++i) {
        const tagQvlJobServer& row = rows[i];
        add(row.SrvHandle);
        add(row.SrvActive);
        add(row.SrvTaskTime);
        add(row.SrvTaskTotal);
        add(row.SrvContextSwitch);
        add(row.SrvRTFailed);
    }
    nrJobDepend& depends = job.Dependencies();
    for (int i = 0; i < depends.Count(); ++i) add(depends[i]);
}

}  // namespace

std::string TheJobManager::RecordPrint() const
{
    if (job == nullptr || jobData == nullptr) return {};
    std::string print;
    ForEachRecordPiece(*job, *jobData, [&print](const char* bytes, size_t length) { print.append(bytes, length); });
    return print;
}

// On false `digest` is left untouched, so callers must look at the result first.
bool TheJobManager::RecordDigest(size_t& digest) const
{
    if (job == nullptr || jobData == nullptr) return false;
    gStreamDigest stream;
    ForEachRecordPiece(*job, *jobData, [&stream](const char* bytes, size_t length) { stream.add(bytes, length); });
    digest = static_cast<size_t>(stream.value());
    return true;
}

void TheJobManager::KeepRecordPrint()
{
    // The digest of the print, taken piece by piece: the print itself is
    // never made (for each job of a queue loaded at start-up it was some
    // KiB allocated, copied and freed again).
    recordDigestKept = RecordDigest(recordDigest);
}

// Compares the record with the digest of the last one kept, then keeps the new digest whether or
// not it stamps. A job with no digest kept yet is always stamped.
void TheJobManager::StampWhenChanged(bool tasksChanged)
{
    if (jobData == nullptr) return;
    // Saved first because KeepRecordPrint overwrites both fields.
    const size_t kept = recordDigest;
    const bool wasKept = recordDigestKept;
    KeepRecordPrint();
    if (tasksChanged || !wasKept || !recordDigestKept || recordDigest != kept) gGetLocalTime(&jobData->LastUpdated);
}

void TheJobManager::ShortList(tag_QvlJobList& row)
{
    // Clears the whole row, padding and unused tails of the text fields included, so no leftover
    // memory travels with it and a job without a record gives empty fields.
    std::memset(&row, 0, sizeof(row));
    row.Handle = Handle();
    row.State = static_cast<uint16_t>(GetState());
    if (job == nullptr) return;
    CopyField(row.Name, sizeof(row.Name), job->Name());
    CopyField(row.PlugName, sizeof(row.PlugName), job->PluginName());
    row.PlugVersion = job->PluginVersion();
}

void TheJobManager::ShortList(nrJobListRows& rows)
{
    const uint32_t handle = Handle();
    const uint16_t state = static_cast<uint16_t>(GetState());
    // A job without a record still gets its row, with empty texts and version 0.
    if (job == nullptr) {
        rows.Add(handle, state, "", "", 0);
        return;
    }
    rows.Add(handle, state, job->Name(), job->PluginName(), job->PluginVersion());
}

void TheJobManager::ShortList(tag_QvlJobhList& row)
{
    std::memset(&row, 0, sizeof(row));
    row.Handle = Handle();
    row.State = static_cast<uint16_t>(GetState());
}

void TheJobManager::ShortList(tag_QvlJobWList& row)
{
    std::memset(&row, 0, sizeof(row));
    row.Handle = Handle();
    row.State = static_cast<uint16_t>(GetState());
    if (job == nullptr) return;
    CopyField(row.Name, sizeof(row.Name), job->Name());
    CopyField(row.Description, sizeof(row.Description), job->Description());
    CopyField(row.PlugName, sizeof(row.PlugName), job->PluginName());
    row.Priority = job->Priority();
    // Progress comes from the live task table; without a table both counts stay 0.
    if (tasks != nullptr) {
        row.NumberTasks = static_cast<uint32_t>(tasks->TaskCount());
        row.TasksCompleted = static_cast<uint32_t>(tasks->CompletedCount());
    }
    row.FailedServers = static_cast<uint32_t>(job->GetFailedServers());
    row.ActiveServers = static_cast<uint32_t>(job->GetActiveServers());
    if (jobData != nullptr) {
        row.Submitted = jobData->Submitted;
        row.Started = jobData->Started;
        row.Ended = jobData->Ended;
    }
    CopyField(row.User, sizeof(row.User), job->User());
    CopyField(row.Computer, sizeof(row.Computer), job->Computer());
    // Both the object's class and the record's version must be new enough; otherwise the field
    // keeps the zeros of the memset.
    if (auto* newest = dynamic_cast<nrCJob2010*>(job); newest && RecordVersion() >= NRJOB_VERSION_2010)
        CopyField(row.VennicClientHostUUID, sizeof(row.VennicClientHostUUID), newest->VennicClientHostUUID);
}

void TheJobManager::ShortList(tag_QvlJobTable& row, const tag_GMAC* server)
{
    std::memset(&row, 0, sizeof(row));
    row.Handle = Handle();
    row.State = static_cast<uint16_t>(GetState());
    if (job == nullptr) return;
    // The stored record is copied first; the task counts taken from it are replaced further down
    // by those of the live table when there is one.
    if (jobData != nullptr) {
        row.Version = jobData->Version;
        row.Flags = jobData->Flags;
        row.ServerCount = jobData->ServerCount;
        row.DependCount = jobData->DependCount;
        row.NumberTasks = jobData->NumberTasks;
        row.TasksCompleted = jobData->TasksCompleted;
        row.LastUpdated = jobData->LastUpdated;
        row.Submitted = jobData->Submitted;
        row.Started = jobData->Started;
        row.Ended = jobData->Ended;
    }
    CopyField(row.Name, sizeof(row.Name), job->Name());
    CopyField(row.Description, sizeof(row.Description), job->Description());
    CopyField(row.User, sizeof(row.User), job->User());
    CopyField(row.Computer, sizeof(row.Computer), job->Computer());
    CopyField(row.PlugName, sizeof(row.PlugName), job->PluginName());
    row.PlugVersion = job->PluginVersion();
    row.Priority = job->Priority();
    if (tasks != nullptr) {
        row.NumberTasks = tasks->TaskCount();
        row.TasksCompleted = tasks->CompletedCount();
        row.AverageTime = tasks->AverageTime();
    }
    // Counted as the monitor counts them: listed, active and failed.
    nrJServerList& listed = job->Servers();
    // Adds onto the 0 left by the memset. A row that failed but is no longer active is not
    // counted.
    for (int i = 0; i < listed.Count(); ++i)
        row.FailedServers += listed[i].SrvActive && listed[i].SrvRTFailed ? 1u : 0u;
    row.FolderError = MgrJobFolderError(*this);
    // ServerUse is 2 for a server active on the job and 1 for one only listed. It stays 0 for a
    // server not listed, or when no server was asked about.
    if (server != nullptr) {
        if (const tagQvlJobServer* entry = job->GetServer(*server))
            row.ServerUse = entry->SrvActive ? 2 : 1;
    }
}

void TheJobManager::ClearAllServers()
{
    if (servers != nullptr) {
        for (int i = 0; i < servers->Count(); ++i) (*servers)[i].SrvRTFailed = false;
    }
    // Only the retry count is reset; the time of the failure and a refusal remain in the state.
    for (MgrJobServerState& state : m_serverStates) state.Retries = 0;
}

uint32_t TheJobManager::Handle()
{
    return job ? job->Handle() : NRJOB_NO_HANDLE;
}

const char* TheJobManager::HandleStr()
{
    return job ? job->HandleStr() : "";
}

const char* TheJobManager::Name()
{
    return (job && job->Name()) ? job->Name() : "";
}

uint32_t TheJobManager::RecordVersion()
{
    return jobData ? jobData->Version : 0;
}

const char* TheJobManager::AssignedGroup()
{
    // The version decides before the object's class does, so an older record gives no group even
    // when the object has room for one.
    if (RecordVersion() < NRJOB_VERSION_3) return "";
    return jobThird ? jobThird->AssignedSrvGrp : "";
}

int TheJobManager::ServerLimit()
{
    if (RecordVersion() < NRJOB_VERSION_2) return 0;
    auto* second = dynamic_cast<nrCJob2*>(job);
    return second ? second->SrvLimitCount : 0;
}

int TheJobManager::ServerCount()
{
    // A flag of its own marks a set count, so a count of 0 set by a client is kept apart from none
    // set.
    if (m_serverCountSet) return m_serverCount;
    return jobData ? jobData->ServerCount : 0;
}

void TheJobManager::SetServerCount(int count)
{
    m_serverCount = count;
    m_serverCountSet = true;
}

uint32_t TheJobManager::ArchiveDays()
{
    if (RecordVersion() < NRJOB_VERSION_2) return 0;
    auto* second = dynamic_cast<nrCJob2*>(job);
    return second ? second->ArchiveDays : 0;
}

uint32_t TheJobManager::DeleteDays()
{
    if (RecordVersion() < NRJOB_VERSION_2) return 0;
    auto* second = dynamic_cast<nrCJob2*>(job);
    return second ? second->DeleteDays : 0;
}

// Searches before it adds, so a server has at most one state per job. Adding may move the vector's
// elements.
MgrJobServerState& TheJobManager::ServerState(tag_GMAC server)
{
    if (MgrJobServerState* found = FindServerState(server)) return *found;
    MgrJobServerState state;
    state.Server = server;
    m_serverStates.push_back(state);
    return m_serverStates.back();
}

// The vector's copy is the step that can throw, and it writes only into `kept`; the job itself is
// const here.
void TheJobManager::KeepState(KeptState& kept) const
{
    kept.serverStates = m_serverStates;
    kept.serverCountSet = m_serverCountSet;
    kept.serverCount = m_serverCount;
    kept.stateChanged = stateChanged;
    kept.recordDigest = recordDigest;
    kept.recordDigestKept = recordDigestKept;
    kept.dependencyWarned = dependencyWarned;
}

// Swaps only, with no allocation, so undoing a change cannot itself fail. Afterwards `kept` holds
// the values that were replaced, and a second call would bring them back.
void TheJobManager::PutBackState(KeptState& kept) noexcept
{
    m_serverStates.swap(kept.serverStates);
    std::swap(m_serverCountSet, kept.serverCountSet);
    std::swap(m_serverCount, kept.serverCount);
    std::swap(stateChanged, kept.stateChanged);
    std::swap(recordDigest, kept.recordDigest);
    std::swap(recordDigestKept, kept.recordDigestKept);
    std::swap(dependencyWarned, kept.dependencyWarned);
}

// The pointer leads into the vector: do not hold it across a call that may add a state or across
// PutBackState.
MgrJobServerState* TheJobManager::FindServerState(tag_GMAC server)
{
    for (MgrJobServerState& state : m_serverStates) {
        if (state.Server == server) return &state;
    }
    return nullptr;
}
