// The "new" requests: login, control, job submission with its attachment,
// restart, dependency, server membership and cloning.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "g_fileio.h"
#include "g_filexfer.h"
#include "g_heaptrim.h"
#include "g_util.h"
#include "g_zip.h"
#include "nr_job.h"
#include "nr_mgr_admit.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_road.h"
#include "nr_mgr_server.h"
#include "nr_mgr_session.h"
#include "nr_mgr_set.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_steps.h"
#include "nr_mgr_update.h"
#include "nr_xml_file.h"

namespace {

// A text that goes into a reply or log line: control characters (CR, LF
// among them) become '?', and it is cut at 255 characters.
std::string LineSafe(const char* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (size_t i = 0; text[i] != '\0' && i < 255; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    return out;
}

// Job names become folder and file names and travel in protocol lines:
// refused when empty, when they hold a path separator or one of the other
// characters that file systems or the protocol cannot take, a control
// character, or when they are "." or "..".
bool JobNameAcceptable(const char* name)
{
    if (name == nullptr || *name == '\0')
        return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", c) != nullptr)
            return false;
    }
    return true;
}

// Frees a job made for a submission that did not complete.
struct PendingJob {
    TheNetworkManager* manager = nullptr;
    TheJobManager* job = nullptr;
    ~PendingJob() { Discard(); }
    // The job and what it has on disk go now: a refusal is answered once
    // its folder is gone.
    void Discard()
    {
        MgrDiscardJob(job);
        job = nullptr;
    }
    TheJobManager* Release()
    {
        TheJobManager* j = job;
        job = nullptr;
        return j;
    }
};

bool NewLogin(ManagerTCPSession& session, const MgrJobHandles&)
{
    // The answer goes first, then the log line.
    session.Response(MGR_OK, 1367, QV_MGR_PROTOCOL_VERSION);
    if (session.sysLog)
        session.sysLog->Log(NRLOG_DEBUGEX, 1368, session.ClientName());
    return false;
}

bool NewController(ManagerTCPSession& session, const MgrJobHandles&)
{
    if (session.manager->GetControl(&session.client.Info, session.parser.GetSet()))
        session.Response(MGR_OK_VALUE, 1254);
    else
        session.Response(MGR_OK, 1369);
    return false;
}

bool NewJob(ManagerTCPSession& session, const MgrJobHandles&)
{
    return session.NewJobRequest();
}

// A restart: the job's times and flags as a restart leaves them are written
// first; the table, the servers and the job log are started again only
// then.
bool NewJobState(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    auto change = std::make_shared<MgrChange>("job " + std::to_string(jobs.job));
    change->Description(jobs.job)
        .Step([](MgrTurn& turn) {
            tag_XmlJob* data = turn.job->job->Job();
            data->Started = tag_GTIME{};
            data->Ended = tag_GTIME{};
            turn.job->job->ResetFlag(NRJOB_COMPLETE | NRJOB_SUSPENDED);
            return true;
        })
        .Then([](MgrTurn& turn) {
            turn.job->RestartJob();
            turn.manager.UpdateClients(UPDATE_JOB, turn.job->HandleStr());
            turn.manager.UpdateClients(UPDATE_JOB_REREAD, turn.job->HandleStr());
        });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK, 1254);
    return false;
}

bool NewDependency(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    return MgrChangeDependency(session, jobs, true);
}

bool NewJobServer(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    if (!session.parser.HasExtra()) {
        session.Response(MGR_BAD_ARGUMENT, 1288);
        return false;
    }
    tag_GMAC mac;
    std::memset(&mac, 0, sizeof mac);
    gStringCondensed2Mac(session.parser.extraWord.Data(), &mac);
    // The clients hear of the server only once its row is on disk.
    auto change = std::make_shared<MgrChange>("job " + std::to_string(jobs.job));
    change->Server(mac)
        .Description(jobs.job)
        .Step([](MgrTurn& turn) {
            turn.job->AddServerToJob(turn.server, false, true);
            return true;
        })
        .Then([](MgrTurn& turn) {
            char text[kUpdateTextSize];
            turn.manager.UpdateClients(UPDATE_JOB_SERVER_ADDED,
                                       MgrUpdateJobServer(text, turn.job->HandleStr(), turn.server->Handle()));
            turn.manager.UpdateClients(UPDATE_JOB, turn.job->HandleStr());
        });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK, 1254);
    return false;
}

bool NewClone(ManagerTCPSession& session, const MgrJobHandles& jobs)
{
    TheNetworkManager* manager = session.manager;
    TheJobManager* clone = nullptr;
    std::string attachment, user;
    MgrOutcome refusal;
    {
        SimpleLockGuard guard(manager->JobLock);
        TheJobManager* job = manager->JobCollection.GetJob(jobs.job);
        if (job == nullptr) {
            session.Response(MGR_NOT_FOUND, 1293);
            return false;
        }
        // The clone runs as someone the cloner may act as.
        user = MgrJobUser(session, job->job != nullptr ? job->job->User() : "");
        clone = manager->CloneJob(job, user.c_str(), refusal);
        if (clone != nullptr)
            attachment = job->archivePath;
    }
    if (clone == nullptr) {
        session.ResponseText(refusal.code, "%s", refusal.text.c_str());
        return false;
    }
    // The change owns the clone from here on: one that does not enter the
    // queue goes with it, its folder too.
    auto change = std::make_shared<MgrChange>("job " + std::to_string(clone->Handle()));
    change->AddJob(clone);
    const std::string name = clone->Name();
    // Its creator and its own copy of the attachment, into its folder
    // before the folder has its name (without JobLock: a big attachment
    // holds up nobody).
    int cause = 0;
    std::string written = clone->jobFolder;
    if (!MgrRememberCreator(session, user, clone->jobFolder)) {
        cause = errno != 0 ? errno : EIO;
    } else if (!attachment.empty()) {
        gFd from(::open(attachment.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!from.valid() && errno != ENOENT) {
            cause = errno;
            written = attachment;
        } else if (from.valid()) {
            written = clone->archivePath;
            cause = MgrCopyFile(from.get(), clone->archivePath, &manager->StopRequested);
        }
        if (cause != 0 && session.sysLog)
            session.sysLog->Log(NRLOG_ERROR, 1071, attachment.c_str());
    }
    if (cause != 0) {
        // Answered once nothing of the clone is left.
        change.reset();
        session.Response(MGR_FAILED, 1858, name.c_str(), written.c_str(), std::strerror(cause));
        return false;
    }
    const uint32_t handle = clone->Handle();
    if (MgrMakeChange(session, change))
        session.ResponseText(MGR_OK_VALUE, "%d", static_cast<int>(handle));
    return false;
}

using W = MgrJobWords;
constexpr unsigned int Ex = NRLOG_DEBUGEX;

// One row per object "new" takes: log line, control, job words, handler.
// "login" logs after its answer, "job" in NewJobRequest.
constexpr MgrObjectSteps kNewRows[] = {
    {MGR_OBJ_LOGIN, Ex, 0, false, W::None, NewLogin},
    {MGR_OBJ_CONTROLLER, Ex, 0, false, W::None, NewController},
    {MGR_OBJ_JOB, Ex, 0, false, W::None, NewJob},
    {MGR_OBJ_JOBSTATE, Ex, 1382, false, W::Value, NewJobState},
    {MGR_OBJ_JOBDEPEND, Ex, 1383, true, W::ValueAndExtra, NewDependency},
    {MGR_OBJ_JOBSERVER, Ex, 1385, false, W::Value, NewJobServer},
    {MGR_OBJ_JOBCLONE, Ex, 1370, true, W::Value, NewClone},
};

static_assert(MgrStepsMatchTable(kNewRows, sizeof kNewRows / sizeof kNewRows[0], MGR_VERB_NEW),
              "the rows are the objects the protocol table gives the verb");

const MgrVerbSteps kNew = {kNewRows, sizeof kNewRows / sizeof kNewRows[0], 1386, 1387, 1388, 1389, 1390};

}  // namespace

bool ManagerTCPSession::tcpNew()
{
    return MgrRunVerb(*this, kNew);
}

bool ManagerTCPSession::NewJobRequest()
{
    if (sysLog)
        sysLog->Log(NRLOG_DEBUGEX, 1079, ClientName());
    // Reading: the count, the buffer, the bytes. A socket error (also a
    // payload that stops early) is thrown to tcpNew, which ends the session.
    int count = parser.DataSize();
    if (count <= 0 || static_cast<unsigned int>(count) > MGR_PAYLOAD_MAX) {
        Response(MGR_FAILED, 1326);
        return false;
    }
    // What the request spends is taken from its room in the memory for
    // peers' work before each step (nr_mgr_admit.h): the upload's bytes
    // now, what they inflate to and the tree they make before those are
    // made. The text gets zero bytes to spare after it, and is then parsed
    // where it lies (a big job's text is not copied for its parse).
    MgrRequestRoom* room = MgrRequestRoom::Current();
    if (room != nullptr && !room->Take(static_cast<uint64_t>(count) + g_Comp::kZeroTail))
        return false;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(count) + g_Comp::kZeroTail]);
    if (!buffer) {
        Response(MGR_FAILED, 1326);
        return false;
    }
    std::memset(buffer.get() + count, 0, g_Comp::kZeroTail);
    if (!Response(MGR_READY, 1372) && sysLog)
        sysLog->Log(NRLOG_ERROR, "Response failed!");
    ReadUpload(buffer.get(), static_cast<unsigned int>(count));

    if (count <= 16) {
        Response(MGR_FAILED, 1381);
        return false;
    }

    nrCJob record;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
    if (MgrPayloadIsText(bytes, static_cast<size_t>(count))) {
        MgrPatchJobEncoding(buffer.get(), static_cast<size_t>(count));
        if (!record.ParsePadded(buffer.get(), true))
            return MgrRefuseUnreadDocument(*this, record, MGR_BAD_ARGUMENT, 1325);
    } else {
        g_Comp comp;
        if (!MgrInflateUpload(*this, comp, buffer.get(), static_cast<unsigned int>(count)))
            return false;
        // The upload's bytes are spent once inflated: not held beside the
        // tree while it is built.
        buffer.reset();
        if (!record.ParsePadded(static_cast<const char*>(comp.Data()), true))
            return MgrRefuseUnreadDocument(*this, record, MGR_BAD_ARGUMENT, 1325);
    }
    buffer.reset();
    // Servers and adapters read the job from the file written of this
    // record: it must be in the plain form, and the record is read from the
    // document those bytes give back.
    if (!nrMakePlain(record)) {
        Response(MGR_BAD_ARGUMENT, 1325);
        return false;
    }
    if (!record.Load()) {
        Response(MGR_FAILED, 1380);
        return false;
    }
    // The job runs as the name that counts for this client, not simply as
    // the one its document names; the record is read once more from the
    // bytes that will be stored.
    const std::string user = MgrJobUser(*this, record.User());
    if (user != (record.User() ? record.User() : "")) {
        record.SetUser(user.c_str());
        if (!record.Save() || !nrMakePlain(record) || !record.Load()) {
            Response(MGR_FAILED, 1380);
            return false;
        }
    }

    const char* jobName = record.Name() ? record.Name() : "";
    std::string safeName = LineSafe(jobName);
    PendingJob pending;
    pending.manager = manager;
    {
        SimpleLockGuard guard(manager->JobLock);
        if (manager->JobCollection.HasJob(jobName)) {
            Response(MGR_FAILED, 1373, safeName.c_str());
            return false;
        }
        // Made in the hidden folder of a job being made: it has its name,
        // and loads at a start, only once the road has it in the queue.
        if (JobNameAcceptable(jobName))
            pending.job = manager->JobCollection.CreateNewJob(&record, true, true);
        if (pending.job == nullptr) {
            Response(MGR_FAILED, 1374, safeName.c_str());
            return false;
        }
    }

    TheJobManager* job = pending.job;
    // The job's record holds the document now; the submitted one's tree is
    // let go before the job's description is written (its loaded values
    // stay), so that a large job's tree is not held twice meanwhile.
    record.ResetXml();
    if (!job->MakeAnnouncedTasks()) {
        pending.Discard();
        Response(MGR_FAILED, 1380);
        return false;
    }
    // The description goes to disk before the job is taken: a job whose
    // handle the client gets is one the manager can load again, and a full
    // or failing disk refuses the job here instead of losing it later.
    if (!job->SaveState(false) || !MgrRememberCreator(*this, user, job->jobFolder)) {
        pending.Discard();
        Response(MGR_FAILED, 1374, safeName.c_str());
        return false;
    }
    uint32_t archiveKiB = job->jobData != nullptr ? job->jobData->ArchiveSize : record.Job()->ArchiveSize;
    if (archiveKiB != 0) {
        unsigned int freeKiB = gWrkDiskSpace(job->jobFolder);
        unsigned long long needed = static_cast<unsigned long long>(archiveKiB) + archiveKiB / 2;
        if (freeKiB != 0 && freeKiB < needed) {
            pending.Discard();
            Response(MGR_FAILED, 1375, safeName.c_str());
            return false;
        }
        Response(MGR_READY_FILE, 1376);
        unsigned int block = manager->GetGeneralSettings().MaxBlockSize;
        if (block == 0 || block > 0x7FFFFFFFu)
            block = MGR_ATTACHMENT_BLOCK;
        int status = gRecvFile(this, job->archivePath, static_cast<int>(block));
        if (status != G_XFER_OK) {
            QVString::CStr what = MessageText(1377);
            QVString::CStr text;
            nrFileTransferError(status, what.Data() ? what.Data() : "", text);
            std::string safe = LineSafe(text.Data());
            if (sysLog)
                sysLog->Log(NRLOG_ERROR, "%s", safe.c_str());
            pending.Discard();
            Response(MGR_FAILED, 1378, safe.c_str());
            return false;
        }
    }

    auto* change = new (std::nothrow) GChanges(GChanges::CHANGE_NEW_JOB);
    if (change == nullptr) {
        pending.Discard();
        Response(MGR_FAILED, 1374, safeName.c_str());
        return false;
    }
    // The submitted document's text and tree are gone: their heap goes
    // back to the system before the job enters the queue. The main loop
    // writes the job's first state block (as much text again as the job has
    // tasks) once a server takes the job; with this session's part of the
    // heap still held, a big job's intake and its block stood together.
    if (room != nullptr && room->Held() >= kMgrTrimAfterRoom)
        gHeapTrimmer::Process().TrimFreed(static_cast<size_t>(room->Held()));
    uint32_t handle = job->Handle();
    change->NewJob = pending.Release();
    change->JobHandle = handle;
    // The handle is answered once the main loop has put the job in the
    // queue: a client that uses it at once, on this connection or on
    // another, finds the job. A job the loop did not take is let go there.
    if (MgrApplyChange(*this, change))
        ResponseText(MGR_OK_VALUE, "%d", static_cast<int>(handle));
    return false;
}
