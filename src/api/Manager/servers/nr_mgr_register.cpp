// nr_mgr_register.cpp: server registration: the decision to start the
// dialogue, the dialogue on the connection thread, its outcome applied on
// the main loop, and the registration and module-information files.
//
// The dialogue (manager <-> server, TCP, 30000 ms per step):
//   <- 0x01                      the server took the connection
//   -> packet CMD_SEND_CONNECTION_INFO
//   <- 0x01, u32 LE length (1..0x9FFFFF)
//   -> 0x01, <- the /Server document, -> 0x01 (0x00 after it when the
//      document cannot be read)
//   -> packet CMD_SEND_MODULE_INFO, <- 0x01, u32 LE length, /ModuleIDList
//   -> packet CMD_REG_ACCEPTED, or CMD_REG_REJECTED
// The files are named after the server's handle (16 hexadecimal digits), in
// the servers folder; nothing the server sends goes into a path.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "g_fileio.h"
#include "g_packet.h"
#include "g_packet_data.h"
#include "g_tcp.h"
#include "nr_api_log.h"
#include "nr_appinfo.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_task.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_update.h"
#include "nr_xml_file.h"
#include "nr_path.h"

namespace {

// Reads a u32 little-endian length word.
uint32_t ReadLength(GSocket* socket)
{
    unsigned char bytes[4];
    socket->ReadWait(bytes, sizeof bytes, kSrvDialogueWait);
    return gGetU32LE(bytes);
}

// A buffer of `length` bytes and a terminator, or empty when none can be had.
std::unique_ptr<char[]> Buffer(uint32_t length)
{
    return std::unique_ptr<char[]>(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
}

// Written beside the file, synced and renamed over it: other threads read
// the module information (set srvdescription, the server lists) while a
// registration runs, and must see the old file or the new one whole, also
// after a power cut.
bool WriteWhole(const char* path, const char* data, size_t length)
{
    return gReplaceFile(path, 0666, std::string_view(data, length));
}

}  // namespace

void TheServerManager::HandleRegistration()
{
    if (Manager && Manager->CanHandleSrvConnect() && !Connection->InThread()) {
        if (Log)
            Log->Log(NRLOG_DEBUG, 1182, Name());
        // The paths are made here so that the dialogue only reads them.
        RegFile();
        InfoFile();
        {
            SimpleLockGuard guard(HandOffLock);
            Registration = MgrRegistrationResult();
        }
        Connection->StartThread(SRVTHREAD_REGISTER);
        return;
    }
    if (Connection->InThread() && Log)
        Log->Log(NRLOG_WARNING, 1479, Name());
    if (Log)
        Log->Log(NRLOG_INFO, 1183, Name());
    Connection->State = MgrLink::Lost;
}

void TheServerManager::RegisterNewServer(TCPClient* client)
{
    uint16_t result = MgrLink::Lost;
    const char* peer = Connection->DialoguePeer().Address();
    std::string address = peer ? peer : "";
    tag_GMAC mac = Connection->ManagerMac;
    std::string document;
    bool accepted = false;

    try {
        bool reject = false;
        do {
            if (!client->WaitAck(kSrvDialogueWait)) {
                if (Log)
                    Log->Log(NRLOG_ERROR, 1153, address.c_str());
                break;
            }
            GPacket ask(CMD_SEND_CONNECTION_INFO, &mac, nullptr, 0);
            client->Write(ask);
            if (!client->WaitAck(kSrvDialogueWait)) {
                if (Log)
                    Log->Log(NRLOG_ERROR, 1152, address.c_str());
                break;
            }
            uint32_t length = ReadLength(client);
            if (length < 1 || length > kSrvInfoMaxLength) {
                reject = true;
                break;
            }
            std::unique_ptr<char[]> buffer = Buffer(length);
            if (!buffer) {
                if (Log)
                    Log->Log(NRLOG_ERROR,
                             "Failed to set the allocate a buffer of %d bytes for connection "
                             "information from %s.",
                             static_cast<int>(length), address.c_str());
                reject = true;
                break;
            }
            client->SendAck();
            client->ReadWait(buffer.get(), length, kSrvDialogueWait);
            buffer[length] = 0;
            client->SendAck();

            // The document is checked here; the record takes it on the main
            // loop (ApplyRegistration).
            nrCServer probe(Manager ? Manager->PluginManager() : nullptr);
            if (!probe.Parse(buffer.get())) {
                if (Log)
                    Log->Log(NRLOG_ERROR, "Error parsing connection information from %s.",
                             address.c_str());
                client->SendNack();
                reject = true;
                break;
            }
            if (!probe.Load()) {
                if (Log)
                    Log->Log(NRLOG_ERROR, "Error loading connection information from %s.",
                             address.c_str());
                client->SendNack();
                reject = true;
                break;
            }
            document.assign(buffer.get(), strnlen(buffer.get(), length));

            // The module list: any failure only skips the file.
            GPacket modules(CMD_SEND_MODULE_INFO, &mac, nullptr, 0);
            client->Write(modules);
            if (client->WaitAck(kSrvDialogueWait)) {
                uint32_t infoLength = ReadLength(client);
                if (infoLength >= 1 && infoLength <= kSrvInfoMaxLength) {
                    std::unique_ptr<char[]> info = Buffer(infoLength);
                    if (info) {
                        client->ReadWait(info.get(), infoLength, kSrvDialogueWait);
                        WriteWhole(InfoFilePath.Data(), info.get(), infoLength);
                    }
                }
            }

            GPacket yes(CMD_REG_ACCEPTED, &mac, nullptr, 0);
            client->Write(yes);
            if (Log)
                Log->Log(NRLOG_INFO, 1149, Name());
            accepted = true;
            result = MgrLink::Alive;
        } while (false);

        if (reject) {
            GPacket no(CMD_REG_REJECTED, &mac, nullptr, 0);
            client->Write(no);
            if (Log)
                Log->Log(NRLOG_ERROR, 1151, address.c_str());
            result = MgrLink::Rejected;
        }
    } catch (int error) {
        if (Log)
            Log->Log(NRLOG_ERROR, 1154, error, address.c_str());
        result = MgrLink::Lost;
        accepted = false;
    }

    {
        SimpleLockGuard guard(HandOffLock);
        Registration.Done = true;
        Registration.Accepted = accepted;
        Registration.Xml = std::move(document);
    }
    if (accepted)
        Connection->SetLinkTimer(Manager ? static_cast<unsigned int>(Manager->GetTimeSettings().AckTimeout)
                                     : 20000u);
    Connection->State = result;
}

void TheServerManager::ApplyDialogue()
{
    Manager->AssertInLoopThread();
    Manager->JobLock.AssertHeld();
    ApplyRegistration();
    ApplyHandOff();
}

void TheServerManager::ApplyRegistration()
{
    MgrRegistrationResult outcome;
    {
        SimpleLockGuard guard(HandOffLock);
        if (!Registration.Done)
            return;
        outcome = std::move(Registration);
        Registration = MgrRegistrationResult();
    }
    Hold = false;
    if (!outcome.Accepted)
        return;
    SettingsStamp = std::hash<std::string>{}(outcome.Xml);

    // The record from the server's document. The handle stays the one the
    // server's datagrams carry (the files and the look-ups use it); the
    // statistics, schedule and priorities stay the manager's.
    tag_GMAC handle = Handle();
    tag_nrServer kept = *Server();
    std::string address = Connection->PeerAddress().Address() ? Connection->PeerAddress().Address()
                                                              : "";
    uint32_t workJob = kServerNoJob;
    tagTASKBLOCK work{};
    {
        SimpleLockGuard guard(Manager->ServerLock);
        if (Parse(outcome.Xml.c_str())) {
            Load();
            nrCServer::ReadBlockInWork(workJob, work);
        }
        tag_nrServer* record = Server();
        if (!nrMatchServers(record->Handle, handle) && Log) {
            char sent[kMacCondensedSize];
            std::snprintf(sent, sizeof sent, "%s", HandleStr());
            SetHandle(handle);
            Log->Log(NRLOG_WARNING, 1592, HandleStr(), sent);
        }
        SetHandle(handle);
        if (!Name()[0])
            SetName(address.c_str());
        record->TotalTasks = kept.TotalTasks;
        record->TotalTime = kept.TotalTime;
        record->PerfIndex = kept.PerfIndex;
        record->ServerSchedule = kept.ServerSchedule;
        record->CurrentJob = kept.CurrentJob;
        record->CurrentTask = kept.CurrentTask;
        record->TaskStarted = kept.TaskStarted;
        // Client sessions read the flag under ServerLock.
        Pending = false;
    }
    Connection->MarkRegistered();
    // What this manager gave, adopted or held for the server: what the
    // server says it runs is taken only within it.
    const MgrBlockRecord prior = LastBlock;
    // The block the server had here goes back (held since the manager
    // started again, or out to it when it registered anew); the part of it
    // that the server still runs is taken again below.
    ReleaseHeldBlock(false);
    if (Task.Job != nullptr && !Task.BlockEmpty()) {
        const auto& jobs = Manager->JobCollection.Jobs();
        if (std::find(jobs.begin(), jobs.end(), Task.Job) != jobs.end() && Task.Job->tasks != nullptr)
            Task.Job->tasks->ReturnBlock(Handle(), &Task.Block);
    }
    WriteRegFile();
    Task.Reset();
    State.State = SRV_IDLE;
    KeptReportWait.limit = kSrvKeptReportWait;
    KeptReportWait.StartTimer();
    AdoptBlockInWork(workJob, work, prior);
    UpdateServer(UPDATE_SERVER);
    UpdateServer(UPDATE_SERVER_NEW);
}

void TheServerManager::AdoptBlockInWork(uint32_t handle, const tagTASKBLOCK& block, const MgrBlockRecord& prior)
{
    // A server that registers while it runs a block of a job this manager
    // has (it was started again meanwhile, or took the server for lost)
    // keeps the block: its tasks are its own again, and its report counts
    // them. Any other block is ended on the server and its tasks are
    // redone: one nobody needs (its job gone or complete, its tasks done),
    // one of an older description of the job, one this manager never gave
    // the server, and a second claim of tasks another server holds.
    if (handle == kServerNoJob || block.Count == 0 || Manager == nullptr)
        return;
    TheJobManager* job = Manager->JobCollection.GetJob(handle);
    const char* why = nullptr;
    tagTASKBLOCK given = block;
    if (job == nullptr || job->job == nullptr || job->tasks == nullptr || job->job->Complete())
        why = "that is no longer wanted";
    else if (!prior.Covers(handle, job->descriptionVersion, block))
        why = "that is not one it was given for the job's present description";
    else if (job->tasks->ClaimConflicts(Handle(), &block) > 0)
        why = "whose tasks another server holds";
    else if (job->tasks->AssignGiven(Handle(), &given) <= 0)
        why = "that is no longer wanted";
    if (why != nullptr) {
        if (Log)
            Log->Log(NRLOG_INFO, "%s runs a block of job %u %s; it is told to end it", Name(),
                     static_cast<unsigned int>(handle), why);
        // Nothing it says of that block counts from now on.
        LastBlock.Valid = false;
        Connection->EndJob();
        return;
    }
    job->AddServerToJob(this, true, true);
    job->StampWork();
    {
        // The block as the server has it: its report of a failure names
        // the tasks by their places in it.
        SimpleLockGuard guard(Task);
        Task.Job = job;
        Task.Block = block;
        Task.Version = prior.Version;
    }
    LastBlock.Valid = true;
    LastBlock.Job = handle;
    LastBlock.Version = prior.Version;
    LastBlock.Block = block;
    Server()->CurrentJob = handle;
    Server()->CurrentTask = block.Tasks[0];
    gGetLocalTime(&Server()->TaskStarted);
    nrAppInfo* app = job->job->AppInfo();
    Task.BusyTimeout = app ? app->AppBusyTimeout() : nrAppInfo().AppBusyTimeout();
    State.SetTimer(Task.BusyTimeout);
    State.State = SRV_BUSY;
    if (Log)
        Log->Log(NRLOG_INFO, "%s runs a block of %d tasks of job %s; the block is kept", Name(),
                 static_cast<int>(given.Count), job->Name());
    job->TasksChanged();
    job->StateNotLogged();
    Update(UPDATE_JOB, job->HandleStr());
}

void TheServerManager::HoldBlockAfterStart()
{
    // The blocks in work name the block the server had when the manager
    // before this one last wrote them (a manager of an older version kept
    // it in the registration file). Its tasks stay the server's until it
    // comes back (and says what it still runs) or its hold runs out: a
    // server that runs on without the manager finishes them. The block is
    // taken for the description the job has now; a replace from here on
    // ends it.
    if (Manager == nullptr)
        return;
    uint32_t handle = kServerNoJob;
    tagTASKBLOCK named{};
    const MgrBlockJournal& journal = Manager->ServerCollection.Blocks;
    if (!(journal.Found() ? journal.Find(Handle(), handle, named) : nrCServer::ReadBlockInWork(handle, named)))
        return;
    TheJobManager* job = Manager->JobCollection.GetJob(handle);
    if (job == nullptr || job->tasks == nullptr || job->job == nullptr || job->job->Complete())
        return;
    tagTASKBLOCK block = named;
    if (job->tasks->AssignGiven(Handle(), &block) <= 0)
        return;
    job->StampWork();
    {
        SimpleLockGuard guard(Task);
        Task.Job = job;
        Task.Block = block;
        Task.Version = job->descriptionVersion;
    }
    LastBlock.Valid = true;
    LastBlock.Job = handle;
    LastBlock.Version = job->descriptionVersion;
    LastBlock.Block = named;
    HeldAfterStart = true;
    HeldAfterStartWait.limit = kSrvHeldAfterStart;
    HeldAfterStartWait.StartTimer();
    if (Log)
        Log->Log(NRLOG_INFO, "The %d tasks of job %s that %s ran are kept for it", static_cast<int>(block.Count),
                 job->Name(), Name());
}

void TheServerManager::ReleaseHeldBlock(bool onlyWhenDue)
{
    if (!HeldAfterStart || (onlyWhenDue && !HeldAfterStartWait.IsTimeout()))
        return;
    HeldAfterStart = false;
    TheJobManager* job = Task.Job;
    if (job != nullptr && Manager != nullptr) {
        const auto& jobs = Manager->JobCollection.Jobs();
        if (std::find(jobs.begin(), jobs.end(), job) != jobs.end() && job->tasks != nullptr) {
            if (onlyWhenDue && Log)
                Log->Log(NRLOG_INFO, "%s has not come back: its tasks of job %s wait again", Name(), job->Name());
            job->tasks->ReturnBlock(Handle(), &Task.Block);
            job->TasksChanged();
        }
    }
    Task.Reset();
}

const char* TheServerManager::RegFile()
{
    if (RegFilePath.Length() == 0 && Paths)
        RegFilePath.Printf("%s%s.xml", Paths->Regdir(), HandleStr());
    return RegFilePath.Data();
}

const char* TheServerManager::InfoFile()
{
    if (InfoFilePath.Length() == 0 && Paths)
        InfoFilePath.Printf("%s%s.minfo", Paths->Regdir(), HandleStr());
    return InfoFilePath.Data();
}

gReplaceOutcome TheServerManager::WriteRegFile()
{
    // The record is made first and then replaces the file whole: a failure
    // leaves the last registration file as it was, also after a power cut,
    // and leaves NeedsSave as it was, so that a pending write is tried again.
    if (!Save()) {
        if (Log)
            Log->Log(NRLOG_ERROR, 1116, Name());
        errno = EINVAL;
        return gReplaceOutcome(gReplaceOutcome::Kind::NotReplaced, EINVAL);
    }
    // The block the server works on is not part of it: the blocks in work
    // keep it (nr_mgr_blocks.h), written off the main loop. The one the
    // server's own document named at its registration is dropped, so that
    // no older manager takes it for a block still out.
    while (TiXmlNode* work = FindPath("/Server/BlockInWork")) {
        if (work->Parent() == nullptr || !work->Parent()->RemoveChild(work))
            break;
    }
    // Where a manager started again on this folder tells it so.
    AddDatagramPeer();
    bool opened = false;
    const gReplaceOutcome written = nrReplaceXmlFile(*this, RegFile(), &opened);
    if (!written.Replaced()) {
        // The caller names the cause: the log line must not change it.
        const int cause = errno;
        if (Log)
            Log->Log(NRLOG_ERROR, opened ? 1115 : 1117, Name());
        errno = cause;
        return written;
    }
    // A file whose folder could not be synced is written again later.
    NeedsSave = !written.Synced();
    return written;
}
