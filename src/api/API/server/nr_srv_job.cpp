// Job reception: the manager's new-job dialogue on the server port, the
// job's plug-in objects and job server, the answer to the manager, the
// archive by the connection or from the job share, unpacking and launch.
//
// Every file written for a job stays inside the server work folder: the
// job's name is used for file names only when it is one plain file name,
// and a job share is only read (see nr_srv_jobfiles.h).
#include <malloc.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "g_filexfer.h"
#include "g_format.h"
#include "g_packet_data.h"
#include "g_tcp.h"
#include "g_util.h"
#include "nr_api_adp_driver.h"
#include "nr_api_res.h"
#include "nr_appinfo.h"
#include "nr_job.h"
#include "nr_handoff.h"
#include "nr_message_text.h"
#include "nr_path.h"
#include "nr_plugin.h"
#include "nr_srv.h"
#include "nr_srv_jobfiles.h"
#include "nr_srv_session.h"
#include "nr_vek.h"
#include "nr_xml_depth.h"

namespace {

// Time limit of the response write (ms).
constexpr unsigned int kResponseWriteLimit = 30000;
// Extra free space the disk check asks for beyond the archive (KiB).
constexpr unsigned int kDiskReserveKiB = 1024;
// Plug-ins from this version on run tasks as the job's user ("-u").
constexpr uint32_t kSrvUserSwitchVersion = 400;
// Refused archives remembered (the most recent ones).
constexpr size_t kSrvRefusedArchivesKept = 64;

// What identifies a job and the archive it comes with, for a refusal of its
// archive: a job whose record changed in any of these is looked at afresh.
size_t SrvJobStamp(const tag_XmlJob& job)
{
    size_t stamp = 0;
    auto mix = [&stamp](std::string_view part) {
        stamp ^= std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ull + (stamp << 6) + (stamp >> 2);
    };
    for (const char* text : {job.Name, job.User, job.PlugName})
        mix(std::string_view(text, strnlen(text, sizeof job.Name)));
    const uint32_t numbers[] = {job.JobHandle, job.PlugVersion, job.ArchiveSize, job.ExtractedSize};
    mix(std::string_view(reinterpret_cast<const char*>(numbers), sizeof numbers));
    mix(std::string_view(reinterpret_cast<const char*>(&job.Submitted), sizeof job.Submitted));
    return stamp;
}

unsigned long long Mebibytes(unsigned long long bytes)
{
    return (bytes + (1ull << 20) - 1) >> 20;
}

const char* AddressText(const GInetAddress* address)
{
    return address && address->Address() ? address->Address() : "";
}

const char* ShareText(const QVString::CStr& path)
{
    return path.Data() ? path.Data() : "";
}

void SetResponseText(tag_NEWJOBRESPONSE& response, const std::string& text)
{
    std::snprintf(response.Text, sizeof response.Text, "%s", text.c_str());
}

}  // namespace

std::string SrvMessageText(int id, ...)
{
    std::string text;
    va_list args;
    va_start(args, id);
    nrFormatMessageV(id, args, text);
    va_end(args);
    return text;
}

// ---- paths -------------------------------------------------------------------

char* TheNetworkServer::JobFile()
{
    return m_JobFile.Data();
}

char* TheNetworkServer::ArchiveFile()
{
    return m_ArchiveFile.Data();
}

const char* TheNetworkServer::WorkFolder()
{
    nrSystemPath* path = SystemPath();
    const char* work = path ? path->ServerWork() : nullptr;
    return work ? work : "";
}

void TheNetworkServer::ClearServerJob()
{
    if (m_pHandler)
        m_pHandler->Acknowledge('7');
}

// ---- the dialogue ------------------------------------------------------------

void TheNetworkServer::HandleNewJob(ServerTCPSession* session, GInetAddress* peer)
{
    if (!session)
        return;
    m_EndJobRequest = 0;
    m_CancelUnpack = 0;
    tag_NEWJOBRESPONSE response;
    std::memset(&response, 0, sizeof response);
    if (m_pLog)
        m_pLog->Log(NRLOG_INFO, 1418, AddressText(peer));
    // The previous job's application goes before its files: emptied under
    // a running adapter, the folder would fail the next block it takes
    // (the same job handed over again after a manager restart) with task
    // errors that no task made.
    ResetAppWait(true);
    ClearSrvWorkDir();

    const std::string work = WorkFolder();
    uint32_t configuredBlock = GetGeneralSettings().MaxBlockSize;
    const int blockSize =
        (configuredBlock == 0 || configuredBlock > 0x7FFFFFFFu) ? 128000 : static_cast<int>(configuredBlock);
    std::string temp;
    QVString::CStr sharePath;
    sharePath = "";
    bool launched = false;
    bool loadFailed = false;
    bool released = false;
    const auto removeTemp = [&temp] {
        if (!temp.empty() && gIsFile(temp.c_str()))
            std::remove(temp.c_str());
        temp.clear();
    };

    try {
        do {
            // 2. the temporary name, then ready for the description
            if (!SrvTempJobName(work.c_str(), temp)) {
                if (m_pLog)
                    m_pLog->Log(NRLOG_ERROR, 1420, "no temporary file name is free");
                break;
            }
            session->SendAck();

            // 3. the job description
            int status = gRecvFile(session, temp.c_str(), blockSize);
            if (status != G_XFER_OK) {
                if (!m_EndJobRequest) {
                    QVString::CStr text;
                    text = "?#?";
                    nrFileTransferError(status, SrvMessageText(1419).c_str(), text);
                    if (m_pLog)
                        m_pLog->Log(NRLOG_ERROR, 1420, text.Data() ? text.Data() : "?#?");
                }
                break;
            }

            // 4.-6. the job, checked, and its objects. The job is read
            // without its details and task states, which grow with the job
            // (the adapter reads the details from their own file); a file
            // that is not laid out for that is read whole.
            std::unique_ptr<nrCJob> job(new nrCJob());
            bool ready = false;
            SrvJobDetailsSpan details;
            bool split = false;
            const bool opened = SrvOpenReceivedJob(temp, *job, details, split);
            if (!opened) {
                // A file nested too deep says so (the parse refused it
                // before it began).
                response.Flags = NJR_FAILED | NJR_JOB_FILE;
                SetResponseText(response, job->GetDocument()->TooDeep() ? SrvMessageText(1740, kXmlMaxDepth)
                                                                        : SrvMessageText(1421));
                if (m_pLog)
                    m_pLog->Log(NRLOG_ERROR, "%s", response.Text);
            } else if (!job->Load()) {
                job->Close();
                response.Flags = NJR_FAILED | NJR_JOB_FILE;
                SetResponseText(response, SrvMessageText(1422));
                if (m_pLog)
                    m_pLog->Log(NRLOG_ERROR, "%s", response.Text);
            } else {
                job->Close();
                ready = CheckJobPolicy(*job, response) &&
                        InitTheJob(*job, response, const_cast<char*>(temp.c_str()), split ? &details : nullptr);
            }
            job.reset();
            // The parsed description of a large job took its room in pieces
            // all over the heap: give the free pages back, so the server does
            // not keep the size of its largest job while it runs.
            ::malloc_trim(0);

            // 7. evaluation and the archive's road
            if (ready)
                EvaluateNewJob(response, sharePath);

            // 8. the answer. A refused job's file and objects go first: the
            // manager may send its next job as soon as it reads the answer,
            // and a release after it could wipe that job's launch.
            if (response.Flags & NJR_FAILED) {
                removeTemp();
                ResetAppWait(false);
                released = true;
            }
            unsigned char bytes[kNewJobResponseSize];
            MgrWriteNewJobResponse(response.Flags, response.Text, bytes);
            int written = session->Write(bytes, sizeof bytes, kResponseWriteLimit);
            if (written < static_cast<int>(sizeof bytes)) {
                if (m_pLog)
                    m_pLog->Log(NRLOG_ERROR, 1426, written);
                break;
            }
            // 9. refused
            if (response.Flags & NJR_FAILED)
                break;

            // 10. the archive in place
            bool archiveReady = false;
            if (response.Flags & NJR_SEND_ARCHIVE) {
                status = gRecvFile(session, m_ArchiveFile.Data(), blockSize);
                if (status != G_XFER_OK) {
                    if (!m_EndJobRequest) {
                        QVString::CStr text;
                        text = "?#?";
                        nrFileTransferError(status, m_ArchiveFile.Data(), text);
                        if (m_pLog)
                            m_pLog->Log(NRLOG_ERROR, 1427, text.Data() ? text.Data() : "?#?");
                    }
                    break;   // the manager saw the same transfer fail
                }
                if (m_EndJobRequest)
                    break;
                archiveReady = ExtractArchive();
            } else {
                if (m_pLog)
                    m_pLog->Log(NRLOG_DEBUG, 1491, ShareText(sharePath));
                if (m_ArchiveSizeKiB == 0) {
                    archiveReady = true;
                } else {
                    // The unpacker reads the flag as a plain int; an atomic int
                    // has the same representation.
                    int* cancel = reinterpret_cast<int*>(&m_CancelUnpack);
                    bool copied = SrvCopyShareFile(ShareText(sharePath), m_ArchiveFile.Data() ? m_ArchiveFile.Data() : "",
                                                   cancel);
                    if (m_EndJobRequest)
                        break;
                    if (!copied) {
                        if (m_pLog)
                            m_pLog->Log(NRLOG_ERROR, 1428, ShareText(sharePath));
                    } else {
                        archiveReady = ExtractArchiveEx(cancel);
                    }
                }
            }

            // 11. the outcome
            if (m_EndJobRequest)
                break;
            if (archiveReady)
                launched = LaunchNewJob();
            if (!launched) {
                SimpleLockGuard guard(m_AppState);
                m_AppState.SetTimer(kLoadFailureDelay);
                m_AppState.State = APP_LOAD_FAILED;
                loadFailed = true;
            }
        } while (false);
    } catch (int error) {
        if (!m_EndJobRequest && m_pLog)
            m_pLog->Log(NRLOG_ERROR, 1432, error);
    }

    // 13. the end
    removeTemp();
    if (!(launched || loadFailed) || m_EndJobRequest) {
        // A launched job server is shut down before it is released, so
        // nothing the adapter started outlives it.
        if (!released)
            ResetAppWait(launched);
        if (m_EndJobRequest && m_pHandler)
            m_pHandler->Acknowledge('4');
    }
}

bool TheNetworkServer::CheckJobPolicy(nrCJob& job, tag_NEWJOBRESPONSE& response)
{
    tag_XmlJob* record = job.Job();
    const char* name = job.Name() ? job.Name() : "";
    std::string why;
    if (!SrvJobNameUsable(WorkFolder(), name, why)) {
        response.Flags = NJR_FAILED | NJR_JOB_FILE;
        SetResponseText(response, SrvMessageText(1522, name, why.c_str()));
        if (m_pLog)
            m_pLog->Log(NRLOG_ERROR, "%s", response.Text);
        return false;
    }
    if (record && SrvUserIsRoot(record->User) && !AllowRootJobs()) {
        response.Flags = NJR_FAILED | NJR_REJECTED;
        SetResponseText(response, SrvMessageText(1521, name));
        if (m_pLog)
            m_pLog->Log(NRLOG_ERROR, "%s", response.Text);
        return false;
    }
    // Plug-ins below version 400 run their tasks under this server's own
    // account, which here is root.
    if (record && record->PlugVersion < kSrvUserSwitchVersion && ::geteuid() == 0 && !AllowRootJobs()) {
        response.Flags = NJR_FAILED | NJR_REJECTED;
        SetResponseText(response, SrvMessageText(1523, name, static_cast<int>(record->PlugVersion)));
        if (m_pLog)
            m_pLog->Log(NRLOG_ERROR, "%s", response.Text);
        return false;
    }
    return true;
}

bool TheNetworkServer::InitTheJob(nrCJob& job, tag_NEWJOBRESPONSE& response, char* tempName,
                                  const SrvJobDetailsSpan* details)
{
    // The previous job's objects go first; this path waits for the lock,
    // so they are never overwritten without being shut down. The dialogue
    // has normally shut them down before it emptied the work folder: the
    // pause that gives an application time to go is needed only when one
    // is still there.
    if (m_HasJobServer.load())
        g_sleepimp(kInitPause);
    ResetAppWait(true);

    SimpleLockGuard guard(m_AppLock);
    tag_XmlJob* record = job.Job();
    const char* plugName = record ? record->PlugName : "";
    nrPluginManager* plugins = PluginManager();
    m_pPlugin = plugins ? plugins->CreateInstance(static_cast<nrXml&>(job)) : nullptr;
    if (!m_pPlugin) {
        response.Flags = NJR_FAILED | NJR_NO_PLUGIN;
        if (m_pLog)
            m_pLog->Log(NRLOG_ERROR, 1433, plugName);
        return false;
    }

    const std::string work = WorkFolder();
    std::string jobFile = work + job.Name() + ".xml";
    if (!g_move(tempName, jobFile.c_str())) {
        QVString::CStr error;
        gSysError(error);
        response.Flags = NJR_FAILED | NJR_JOB_FILE;
        SetResponseText(response, error.Data() ? error.Data() : "");
        if (m_pLog)
            m_pLog->Log(NRLOG_ERROR, 1434, jobFile.c_str(), response.Text);
        return false;
    }
    m_JobFile = jobFile.c_str();

    AdapterPlugin* adapter = dynamic_cast<AdapterPlugin*>(m_pPlugin);
    if (details && !adapter) {
        // A plug-in of another hand gets the whole document, as always.
        if (!job.OpenRead(jobFile.c_str()) || !job.Load()) {
            job.Close();
            response.Flags = NJR_FAILED | NJR_JOB_FILE;
            SetResponseText(response, SrvMessageText(1422));
            if (m_pLog)
                m_pLog->Log(NRLOG_ERROR, "%s", response.Text);
            return false;
        }
        job.Close();
        details = nullptr;
    }
    if (details) {
        const SrvJobDetailsSpan span = *details;
        m_pJobServer = adapter->JobServer(static_cast<nrXml&>(job), this, [&](const std::string& path) {
            return SrvWriteDetailsFromJob(jobFile, span, path);
        });
    } else {
        m_pJobServer = m_pPlugin->JobServer(static_cast<nrXml&>(job), this);
    }
    if (!m_pJobServer) {
        response.Flags = NJR_FAILED | NJR_NO_JOB_SERVER;
        if (m_pLog)
            m_pLog->Log(NRLOG_ERROR, 1435, plugName);
        return false;
    }
    m_pJob = m_pJobServer->Job();
    m_HasJobServer = true;
    tag_XmlJob* own = m_pJob ? m_pJob->Job() : record;
    const char* ownName = m_pJob && m_pJob->Name() ? m_pJob->Name() : job.Name();
    std::string archive = work + ownName + ((own && (own->Flags & NRJOB_ZIPARCHIVE)) ? ".zip" : ".vek");
    m_ArchiveFile = archive.c_str();

    // What the state machine needs of the job, taken once under the lock.
    nrAppInfo* info = m_pJob ? m_pJob->AppInfo() : nullptr;
    SimpleLockGuard state(m_AppState);
    m_UpLimit = info ? info->AppUpTimeout() : 1200000u;
    m_BusyLimit = info ? info->AppBusyTimeout() : 3600000000u;
    if (m_BusyLimit < kBusyLimitMin)
        m_BusyLimit = kBusyLimitMin;
    m_DownLimit = info ? info->AppDownTimeout() : 30000u;
    m_JobHandle = own ? own->JobHandle : 0;
    m_ArchiveSizeKiB = own ? own->ArchiveSize : 0;
    m_AppName = info && info->AppDisplayNameShort() ? info->AppDisplayNameShort() : "";
    m_JobName = ownName ? ownName : "";
    m_PlugName = own ? own->PlugName : "";
    m_PlugVersion = own ? own->PlugVersion : 0;
    m_JobUser = own ? own->User : "";
    m_JobStamp = own ? SrvJobStamp(*own) : 0;
    m_LoadFailure.clear();
    return true;
}

void TheNetworkServer::EvaluateNewJob(tag_NEWJOBRESPONSE& response, QVString::CStr& sharePath)
{
    SimpleLockGuard guard(m_AppLock);
    if (!m_pJobServer || !m_pJob)
        return;
    tag_XmlJob* job = m_pJob->Job();
    const char* plugName = job ? job->PlugName : "";
    if (!m_pJobServer->EvaluateJob(response)) {
        response.Text[sizeof response.Text - 1] = '\0';
        if (m_pJobServer->IsRejected()) {
            response.Flags = NJR_FAILED | NJR_REJECTED;
            if (m_pLog)
                m_pLog->Log(NRLOG_ERROR, 1516, plugName);
        } else {
            response.Flags = NJR_FAILED;
            if (m_pLog)
                m_pLog->Log(NRLOG_ERROR, 1423, plugName);
        }
        return;
    }
    response.Text[sizeof response.Text - 1] = '\0';
    if (!job || job->ArchiveSize == 0)
        return;

    // An archive this server refused before, or one its job says is larger
    // than this server takes: the job is refused before its archive comes.
    std::string refusal;
    {
        const size_t stamp = SrvJobStamp(*job);
        SimpleLockGuard guard(m_RefusedLock);
        for (const auto& [kept, why] : m_RefusedArchives)
            if (kept == stamp)
                refusal = why;
    }
    const unsigned long long maxBytes = static_cast<unsigned long long>(MaxUnpackedMiB()) << 20;
    if (refusal.empty() && job->ExtractedSize > maxBytes)
        refusal = gFormat("The attachment of job %s unpacks to %llu MiB, more than the %u MiB this server takes "
                          "(MaxUnpackedMiB in its settings).",
                          m_JobName.Data() ? m_JobName.Data() : "", Mebibytes(job->ExtractedSize), MaxUnpackedMiB());
    if (!refusal.empty()) {
        response.Flags = NJR_FAILED | NJR_REJECTED;
        SetResponseText(response, refusal);
        if (m_pLog)
            m_pLog->Log(NRLOG_ERROR, "%s", refusal.c_str());
        return;
    }

    // The disk check: the archive (KiB), its contents (bytes) and a reserve.
    unsigned int free = gWrkDiskSpace(WorkFolder());
    unsigned long long need = static_cast<unsigned long long>(job->ExtractedSize / 1024) + job->ArchiveSize +
                              kDiskReserveKiB;
    if (need > free) {
        response.Flags = NJR_FAILED | NJR_NO_DISK_SPACE;
        unsigned int needShown = need > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(need);
        if (m_pLog)
            m_pLog->Log(NRLOG_ERROR, 1424, free, needShown);
        return;
    }

    if ((job->Flags & NRJOB_IGNOREJOBSHARE) || job->JobShare[0] == '\0') {
        response.Flags |= NJR_SEND_ARCHIVE;
        return;
    }
    char path[1024];
    const char* name = m_pJob->Name() ? m_pJob->Name() : "";
    std::snprintf(path, sizeof path, "%s%08X %s%s%s%s", job->JobShare, job->JobHandle, name, "/", name,
                  (job->Flags & NRJOB_ZIPARCHIVE) ? ".zip" : ".vek");
    sharePath = path;
    if (!SrvShareFileReadable(path)) {
        if (m_pLog)
            m_pLog->Log(NRLOG_INFO, 1425, job->JobShare);
        response.Flags |= NJR_SEND_ARCHIVE;
    }
}

bool TheNetworkServer::LaunchNewJob()
{
    SimpleLockGuard guard(m_AppLock);
    if (!m_pJobServer)
        return false;
    if (m_pLog) {
        m_pLog->Log(NRLOG_INFO, 1429, m_JobName.Data() ? m_JobName.Data() : "");
        m_pLog->Log(NRLOG_INFO, 1430, m_AppName.Data() ? m_AppName.Data() : "");
    }
    {
        SimpleLockGuard state(m_AppState);
        m_AppLimit = m_UpLimit;
        m_AppTimer.limit = m_AppLimit;
        m_AppTimer.StartTimer();
        m_AppState.State = APP_LAUNCHING;
    }
    m_pJobServer->LaunchApp();
    return true;
}

bool TheNetworkServer::ExtractArchive()
{
    return UnpackWithinBounds(nullptr) && GiveUnpackedFiles();
}

bool TheNetworkServer::ExtractArchiveEx(int* cancel)
{
    if (UnpackWithinBounds(cancel))
        return (cancel && *cancel) || GiveUnpackedFiles();
    return cancel && *cancel;
}

bool TheNetworkServer::UnpackWithinBounds(int* cancel)
{
    const std::string work = WorkFolder();
    const std::string archive = m_ArchiveFile.Data() ? m_ArchiveFile.Data() : "";
    // What the archive itself records is measured, not what its job says:
    // against this server's bounds, and against the room the work folder
    // has without the superuser's reserve (and a little more).
    nrUnVekLimits limits;
    limits.maxBytes = static_cast<unsigned long long>(MaxUnpackedMiB()) << 20;
    limits.maxEntries = MaxUnpackedEntries();
    const unsigned long long available = gWrkDiskAvailable(work.c_str());
    const unsigned long long reserve = static_cast<unsigned long long>(kDiskReserveKiB) * 1024;
    limits.room = available > reserve ? available - reserve : 1;
    if (nrUnVekWithin(archive.c_str(), work.c_str(), cancel, limits))
        return true;
    if (cancel && *cancel)
        return false;

    const std::string name = m_JobName.Data() ? m_JobName.Data() : "";
    const nrUnVekRefusal refused = nrUnVekRefused();
    std::string why;
    switch (refused.bound) {
    case nrUnVekBound::Bytes:
        why = gFormat("The attachment of job %s unpacks to %llu MiB, more than the %u MiB this server takes "
                      "(MaxUnpackedMiB in its settings).",
                      name.c_str(), Mebibytes(refused.asked), MaxUnpackedMiB());
        break;
    case nrUnVekBound::Entries:
        why = gFormat("The attachment of job %s holds %llu entries, more than the %u this server takes "
                      "(MaxUnpackedEntries in its settings).",
                      name.c_str(), refused.asked, MaxUnpackedEntries());
        break;
    case nrUnVekBound::Room:
        why = gFormat("The attachment of job %s unpacks to %llu MiB; the work folder has %llu MiB free.", name.c_str(),
                      Mebibytes(refused.asked), available >> 20);
        break;
    case nrUnVekBound::None:
        break;
    }
    // Nothing of a refused archive stays: its files are gone already.
    std::remove(archive.c_str());
    if (m_pLog) {
        m_pLog->Log(NRLOG_ERROR, 1436, archive.c_str());
        m_pLog->Log(NRLOG_ERROR, "%s", why.empty() ? nrVekLastError() : why.c_str());
    }
    if (why.empty())
        return false;
    SimpleLockGuard state(m_AppState);
    m_LoadFailure = why;
    // Bounds of this server are a fact about the job: a later hand-off of it
    // is refused in the answer. Room may come free.
    if (refused.bound != nrUnVekBound::Room) {
        SimpleLockGuard guard(m_RefusedLock);
        m_RefusedArchives.emplace_back(m_JobStamp, why);
        if (m_RefusedArchives.size() > kSrvRefusedArchivesKept)
            m_RefusedArchives.pop_front();
    }
    return false;
}

std::string TheNetworkServer::LoadFailureText()
{
    {
        SimpleLockGuard state(m_AppState);
        if (!m_LoadFailure.empty())
            return m_LoadFailure;
    }
    return SrvMessageText(1431);
}

bool TheNetworkServer::GiveUnpackedFiles()
{
    // A server that is not root runs every task as its own account, which
    // already owns the files.
    if (::geteuid() != 0)
        return true;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    {
        SimpleLockGuard state(m_AppState);
        if (m_PlugVersion >= kSrvUserSwitchVersion)
            user = m_JobUser.Data() ? m_JobUser.Data() : "";
    }
    // A user the password database does not know keeps the files root's:
    // the adapter refuses to run the task under that name anyway.
    if (!user.empty() && !SrvLookupAccount(user.c_str(), uid, gid) && m_pLog)
        m_pLog->Log(NRLOG_WARNING, "No account %s to hand the job's files to", user.c_str());
    std::string why;
    if (SrvGiveUnpackedFiles(WorkFolder(), nrUnVekWritten(), uid, gid, why))
        return true;
    if (m_pLog)
        m_pLog->Log(NRLOG_ERROR, "Cannot hand the job's files to the account that runs it: %s", why.c_str());
    return false;
}
