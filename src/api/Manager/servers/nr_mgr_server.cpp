// nr_mgr_server.cpp: the server object, its state machine, the server side
// of work assignment, the per-job messages and the server list rows.
#include "nr_mgr_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "g_packet.h"
#include "g_udp.h"
#include "g_util.h"
#include "nr_api_log.h"
#include "nr_appinfo.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_update.h"
#include "nr_path.h"
#include "nr_task.h"

// ---- TheServerTaskBase / TheServerTask --------------------------------------

TheServerTaskBase::TheServerTaskBase()
    : UpTimeout(0), BusyTimeout(0), DownTimeout(0), Block{}, Job(nullptr), Server(nullptr)
{
    // Block{} leaves the entries at 0, which is not the no-task mark, so they are set to
    // kSrvNoTask here.
    ResetTasks();
}

void TheServerTaskBase::ResetTasks()
{
    Block.Count = 0;
    for (uint32_t& t : Block.Tasks)
        t = kSrvNoTask;
}

// The no-job value compares equal between two tasks that both lack a job. IsThereWork and
// CheckForEnd rely on it, and it differs from the 0 that Reset writes into the record's
// CurrentJob.
uint32_t TheServerTaskBase::CurJob() const
{
    if (!Job || !Job->job)
        return 0xFFFFFFFFu;
    return Job->job->Handle();
}

// Version, the timeouts and the Server pointer keep their values. The manager's LastBlock is not
// touched either, so a late report of the forgotten block can still be judged.
void TheServerTask::Reset()
{
    SimpleLockGuard guard(*this);
    Job = nullptr;
    if (Server) {
        Server->Server()->CurrentJob = 0;
        Server->Server()->CurrentTask = kSrvNoTask;
    }
    ResetTasks();
}

// ---- construction -----------------------------------------------------------

TheServerManager::TheServerManager(TheNetworkManager* manager, nrPluginManager* plugins)
    : nrCServer(plugins)
{
    State.SetTimer(2000);
    State.State = SRV_IDLE;
    State.Counter = 1;
    ResetAll(manager);
}

TheServerManager::~TheServerManager()
{
    if (NeedsSave)
        WriteRegFile();
    if (Connection) {
        // A dialogue still running is cut off; its thread ends at its next
        // wait, and only then does the connection go.
        while (Connection->InThread()) {
            Connection->CancelDialogue();
            Connection->WaitThreadEnd(1000);
        }
        delete Connection;
        Connection = nullptr;
    }
}

// An existing connection is kept when this is called again, and the job, the block and the stored
// messages are left alone. With a null manager, Log and Paths are null, which is why the rest of
// the object tests them before use.
void TheServerManager::ResetAll(TheNetworkManager* manager)
{
    NeedsSave = false;
    Manager = manager;
    Log = manager ? manager->SysLog() : nullptr;
    Paths = manager ? manager->SystemPath() : nullptr;
    if (!Connection)
        Connection = new ServerConnection(this, manager);
    Task.Server = this;
    State.State = SRV_IDLE;
    Hold = false;
}

bool TheServerManager::IsAvailable()
{
    if (Hold)
        return false;
    return nrCServer::IsAvailable();
}

// ---- notifications ----------------------------------------------------------

void TheServerManager::Update(unsigned int code, const char* text)
{
    if (Manager)
        Manager->UpdateClients(code, text ? text : "");
}

void TheServerManager::UpdateServer(unsigned int code)
{
    char text[kUpdateTextSize];
    MgrUpdateServer(text, Handle());
    Update(code, text);
}

// ---- state machine ----------------------------------------------------------

bool TheServerManager::MaintainServerState(bool anyWork)
{
    // Timers are looked at only while the link is Alive. A state whose time runs out under another
    // link state is dealt with on a later visit that finds the link Alive again.
    if (!Connection || Connection->State.load() != MgrLink::Alive)
        return false;

    switch (State.State.load()) {
    case SRV_IDLE:
        // A server that has just registered again sends the report it kept
        // while the manager was away once its registration ends; the tasks
        // of that report must not be handed out before it is taken.
        // Nor is the job it may be back at work on ended meanwhile.
        if (!KeptReportWait.IsTimeout())
            return false;
        // When IsThereWork returns false it has already run CheckForEnd and the server has no job,
        // so the call below then changes nothing. Without any work it is that call which ends a
        // job the idle server still has.
        if (anyWork && IsThereWork())
            return true;
        return CheckForEnd();

    case SRV_BUSY:
        if (State.StateTimer.IsTimeout()) {
            Connection->EndJob();
            HandleTaskError(ERR_BUSY_TIMEOUT, nullptr);
        }
        return false;

    case SRV_STARTING_APP:
        if (State.StateTimer.IsTimeout()) {
            Connection->EndJob();
            HandleTaskError(ERR_START_TIMEOUT, nullptr);
        }
        return false;

    case SRV_AWAITING_ACCEPT:
        if (State.StateTimer.IsTimeout()) {
            // The old value decides, not the new one. AssignTasks sets the counter to 3, so the
            // time-outs that find 3, 2 and 1 send the block again and the one that finds 0 reports
            // ERR_NOT_ACCEPTED: four sends in all. On that last pass the counter wraps to 65535;
            // AssignTasks and AppDown set it anew before it is used again.
            uint16_t old = State.Counter;
            State.Counter = static_cast<uint16_t>(old - 1);
            if (old != 0 && Task.Job && !Task.BlockEmpty()) {
                State.StateTimer.StartTimer();
                // The result is not looked at: a block that did not go out is simply tried again
                // at the next time-out.
                Connection->AssignTask(Task.Block);
            } else {
                HandleTaskError(ERR_NOT_ACCEPTED, nullptr);
            }
        }
        return false;

    case SRV_ENDING_JOB:
        if (State.StateTimer.IsTimeout()) {
            // Counts as in SRV_AWAITING_ACCEPT, from the 3 set by AppDown. With the default down
            // time-out of 10000 ms the server has four periods, about 40 s, before
            // ERR_END_TIMEOUT.
            uint16_t old = State.Counter;
            State.Counter = static_cast<uint16_t>(old - 1);
            if (old != 0) {
                if (Log)
                    Log->Log(NRLOG_WARNING, 1161, Name());
                Connection->EndJob();
                State.StateTimer.StartTimer();
                return true;
            }
            HandleTaskError(ERR_END_TIMEOUT, nullptr);
        }
        return false;

    // No timer is consulted here. The state lasts until the main loop applies the outcome of the
    // hand-off dialogue.
    case SRV_SENDING_JOB:
        return false;

    case SRV_POSTPONED:
        // No client update is sent, because RowState shows a postponed server as idle already.
        // Work is looked for on the next visit, which finds the server in SRV_IDLE.
        if (State.StateTimer.IsTimeout()) {
            if (Log)
                Log->Log(NRLOG_DEBUG, 1162, Name());
            State.State = SRV_IDLE;
            return true;
        }
        return false;

    case SRV_COOLING_OFF:
        if (State.StateTimer.IsTimeout()) {
            State.State = SRV_IDLE;
            if (Log)
                Log->Log(NRLOG_INFO, 1163, Name());
            // The row changes here from the error state to idle, so clients are told, with the
            // general code before the specific one.
            UpdateServer(UPDATE_SERVER);
            UpdateServer(UPDATE_SERVER_IDLE);
        }
        return false;

    default:
        return false;
    }
}

unsigned int TheServerManager::KeptReportWaitLeft() const
{
    // The test comes before the subtraction because the values are unsigned and would wrap. The
    // added 1 makes the wait end only once elapsed exceeds the limit: with a limit of 250, an
    // elapsed time of 100 gives 151, 250 gives 1 and 251 gives 0.
    const unsigned int elapsed = KeptReportWait.Elapsed();
    return elapsed > KeptReportWait.limit ? 0 : KeptReportWait.limit - elapsed + 1;
}

// Returns true once work was found, even if AssignTasks or AssignJob then failed; those have by
// then given the block back or failed the server. Without work, or while the server is not
// available, the job it still has is ended through CheckForEnd.
bool TheServerManager::IsThereWork()
{
    if (IsAvailable() && Manager) {
        // The job collection writes its choice straight into Task, so the old job has to be copied
        // first. The copy takes the base part only, not the lock.
        TheServerTaskBase previous = Task;
        if (Manager->JobCollection.IsThereWork(this, &Task)) {
            // The same job is still on the server, so a block of tasks is enough. A server without
            // a job needs the whole hand-off first.
            if (Task.CurJob() == previous.CurJob()) {
                AssignTasks();
            } else if (!previous.Job) {
                AssignJob();
            } else {
                // The server moves to another job: the old one is ended
                // first, the new one is handed over when the application is
                // down (application-down report).
                char text[kUpdateTextSize];
                // The handle comes from the copy, since Task already names the new job.
                MgrUpdateJobServer(text, previous.Job->HandleStr(), Handle());
                Update(UPDATE_JOB_SERVER_IDLE, text);
                Connection->EndJob();
                AppDown();
            }
            return true;
        }
    }
    return CheckForEnd();
}

bool TheServerManager::CheckForEnd()
{
    if (Task.CurJob() == 0xFFFFFFFFu)
        return false;
    // AppDown must run before Task.Reset because it reads the down time-out from Task.Job, and the
    // update text needs the job's handle as well. After the reset the server has no job but
    // normally stays in SRV_ENDING_JOB until it reports or times out.
    AppDown();
    char text[kUpdateTextSize];
    MgrUpdateJobServer(text, Task.Job->HandleStr(), Handle());
    Update(UPDATE_JOB_SERVER_IDLE, text);
    Task.Reset();
    Connection->EndJob();
    return true;
}

void TheServerManager::AppDown()
{
    // A job that ended during its transfer has no application to wait for. The server becomes idle
    // at once and the link timer is set in place of the state timer.
    if (Connection->EndedDuringTransfer.load()) {
        Connection->SetLinkTimer(Manager ? static_cast<unsigned int>(Manager->GetTimeSettings().AckTimeout)
                                     : 20000u);
        State.State = SRV_IDLE;
        return;
    }
    // The default stands when there is no job, no record of it or no application information.
    unsigned int down = kSrvDefaultDownTimeout;
    if (Task.Job && Task.Job->job && Task.Job->job->AppInfo())
        down = Task.Job->job->AppInfo()->AppDownTimeout();
    Task.DownTimeout = down;
    State.SetTimer(down);
    State.Counter = kSrvStateRetries;
    State.State = SRV_ENDING_JOB;
}

// The job may be null; the server then only cools off. Task is not cleared here, so a caller that
// wants the job forgotten has to do that itself.
void TheServerManager::FailServer(TheJobManager* job, bool flag)
{
    if (job)
        job->FailServer(this, flag);
    State.SetTimer(Manager ? Manager->Settings().ServerCoolOffTime : 30000u);
    State.State = SRV_COOLING_OFF;
}

void TheServerManager::DeadServer()
{
    // A block held for the server since the manager started again waits
    // for the server itself (ReleaseHeldBlock).
    if (!Task.Job || HeldAfterStart)
        return;
    TheJobManager* job = Task.Job;
    if (Log)
        Log->Log(NRLOG_DEBUG, 1110, Name());
    // The job's task list is told before Task.Reset empties the block, as the test for an empty
    // block would otherwise skip it.
    if (!Task.BlockEmpty() && job->tasks) {
        job->tasks->DeadServer(Handle());
        job->TasksChanged();
    }
    // A copy is taken so that the updates below depend neither on Task.Job, which the reset
    // clears, nor on the job object.
    std::string jobText = job->HandleStr();
    Task.Reset();
    State.State = SRV_IDLE;
    Update(UPDATE_JOB, jobText.c_str());
    UpdateServer(UPDATE_SERVER);
    char text[kUpdateTextSize];
    MgrUpdateJobServer(text, jobText.c_str(), Handle());
    Update(UPDATE_JOB_SERVER_IDLE, text);
    UpdateServer(UPDATE_SERVER_DEAD);
}

// The order of the tasks does not matter and a part of the block is enough: a record of tasks 4, 5
// and 6 covers 6 and 5 but not 5 and 7. An empty block is covered as soon as job and version
// match. Counts are cut to kTaskBlockMax so that a larger one cannot lead past the arrays.
bool MgrBlockRecord::Covers(uint32_t job, uint64_t version, const tagTASKBLOCK& block) const
{
    if (!Valid || Job != job || Version != version) return false;
    const uint32_t mine = Block.Count > kTaskBlockMax ? kTaskBlockMax : Block.Count;
    const uint32_t theirs = block.Count > kTaskBlockMax ? kTaskBlockMax : block.Count;
    for (uint32_t i = 0; i < theirs; ++i) {
        bool found = false;
        for (uint32_t k = 0; k < mine && !found; ++k) found = Block.Tasks[k] == block.Tasks[i];
        if (!found) return false;
    }
    return true;
}

bool TheServerManager::ReportIsOfCurrentBlock(uint32_t jobHandle, const tagTASKBLOCK& block) const
{
    // The version compared is the one the job has now, so a block given before the description
    // changed no longer counts. A job that has left the collection gives false.
    if (Manager == nullptr) return false;
    TheJobManager* job = Manager->JobCollection.GetJob(jobHandle);
    return job != nullptr && LastBlock.Covers(jobHandle, job->descriptionVersion, block);
}

void TheServerManager::SyncBlockRecord()
{
    // A block counts as out once it is about to be sent (AssignTasks notes
    // it first) or was adopted or held: the hand-off of a new job may
    // prepare one that never leaves.
    const uint16_t state = State.State.load();
    // In the other states an empty block is noted, and NoteBlock then removes the server's entry
    // from the journal.
    const bool out = Task.Job != nullptr && !Task.BlockEmpty() &&
                     (HeldAfterStart || state == SRV_AWAITING_ACCEPT || state == SRV_BUSY);
    tagTASKBLOCK none{};
    // A note that could not be written is tried again on the next pass.
    NoteBlock(out ? Task.CurJob() : 0xFFFFFFFFu, out ? Task.Block : none);
}

bool TheServerManager::NoteBlock(uint32_t job, const tagTASKBLOCK& block)
{
    // Only the first Count entries are compared; the unused ones may differ. Until Journaled is
    // set nothing is skipped, so the first call reaches the journal even for an empty block.
    if (Journaled && job == JournaledJob && block.Count == JournaledBlock.Count &&
        std::memcmp(block.Tasks, JournaledBlock.Tasks, sizeof(uint32_t) * block.Count) == 0)
        return true;
    if (Manager != nullptr) {
        MgrBlockJournal& journal = Manager->ServerCollection.Blocks;
        if (!(block.Count > 0 ? journal.Set(Handle(), job, block) : journal.Forget(Handle())))
            return false;
    }
    // The copy is updated only after the journal took the change. Setting it earlier would make
    // the next call believe a failed write had succeeded and never repeat it.
    Journaled = true;
    JournaledJob = job;
    JournaledBlock = block;
    return true;
}

bool TheServerManager::RunsBlockOf(const TheJobManager* job) const
{
    if (job == nullptr || Task.Job != job || Task.BlockEmpty())
        return false;
    // A block held for the server since the manager started again counts
    // as running: the server may be finishing it.
    if (HeldAfterStart)
        return true;
    // A block that is sent but not yet accepted does not count, nor does a busy server whose link
    // is not Alive.
    return State.State.load() == SRV_BUSY && Connection != nullptr && Connection->State.load() == MgrLink::Alive;
}

bool TheServerManager::DeleteJob(TheJobManager* job)
{
    uint32_t handle = (job && job->job) ? job->job->Handle() : 0xFFFFFFFFu;
    // The stored message goes even when the server is not working on this job; the return value
    // tells only whether the job was ended on it.
    DelServerMessage(handle);
    if (Connection->State.load() != MgrLink::Lost && Task.CurJob() == handle) {
        Connection->EndJob();
        // As in CheckForEnd, AppDown reads the time-out from Task.Job and so precedes the reset.
        AppDown();
        Task.Reset();
        return true;
    }
    return false;
}

// ---- assignment -------------------------------------------------------------

bool TheServerManager::AssignJob()
{
    TheJobManager* job = Task.Job;
    // A connection runs one dialogue at a time, and the manager may limit how many run at once. If
    // either stands in the way, the block goes back to the job and the server is postponed.
    if (Manager && Manager->CanHandleSrvConnect() && !Connection->InThread() && job) {
        if (Log)
            Log->Log(NRLOG_DEBUG, 1111, Name());
        // The state is set before the thread starts, so the main loop hands out nothing more while
        // the dialogue runs.
        State.State = SRV_SENDING_JOB;
        job->AboutToStartJob();
        Server()->CurrentJob = Task.CurJob();
        Server()->CurrentTask = kSrvNoTask;

        // What the dialogue needs of the job is taken now, on the main loop,
        // so that the connection thread never reaches the job object (which
        // the queue may delete meanwhile).
        {
            // The previous outcome is cleared before the thread starts, so that it cannot be
            // applied to this job.
            SimpleLockGuard guard(HandOffLock);
            HandOff = MgrHandOffResult();
            HandOff.JobHandle = Task.CurJob();
        }
        PrepareHandOff(job);
        Connection->StartThread(SRVTHREAD_HANDOFF);
        return true;
    }

    if (Connection->InThread() && Log)
        Log->Log(NRLOG_WARNING, 1478, Name());
    // The block has to be returned before Task.Reset empties it, or its tasks would not go back to
    // the job.
    if (job)
        job->ReturnTask(this, &Task.Block);
    Task.Reset();
    Postpone();
    if (Log)
        Log->Log(NRLOG_INFO, 1112, Name());
    return false;
}

void TheServerManager::Postpone()
{
    // The mask leaves 0 to 16383, so the delay is 5000 to 21383 ms. A random value of 20000
    // becomes 3616 and gives 8616 ms. The spread keeps postponed servers from all asking again at
    // the same moment.
    State.SetTimer(kSrvPostponeBase + (static_cast<unsigned int>(std::rand()) & kSrvPostponeMask));
    State.State = SRV_POSTPONED;
}

bool TheServerManager::AssignTasks()
{
    // A server that holds an older description of the job than the job has
    // now runs none of its tasks: the job is ended on it, and handed to it
    // anew when it asks for work again.
    if (Task.Job && Task.Version != Task.Job->descriptionVersion) {
        // The tasks go back first because CheckForEnd resets Task. With the job gone from Task,
        // the next work found takes the AssignJob path and hands over the present description.
        Task.Job->ReturnTask(this, &Task.Block);
        CheckForEnd();
        return false;
    }
    // The block is in the blocks in work before it is sent: a manager killed
    // right after the datagram left finds it there when it starts again,
    // and takes the server's claim of it. A block that cannot be noted is
    // not sent: it goes back to the job and the server waits a while (the
    // journal says why in the log, once).
    if (Task.Job && !Task.BlockEmpty() && !NoteBlock(Task.CurJob(), Task.Block)) {
        Task.Job->ReturnTask(this, &Task.Block);
        // Only the block is dropped and the job stays, so after the delay the server can get tasks
        // of the same job without a new hand-off.
        Task.ResetTasks();
        Postpone();
        return false;
    }
    if (!Connection->AssignTask(Task.Block)) {
        if (Task.Job)
            Task.Job->FailServer(this, false);
        // The note made above is taken back by the next SyncBlockRecord, which finds the block
        // empty.
        Task.ResetTasks();
        return false;
    }
    // The record has room for one task number, so a larger block is represented by its first task.
    Server()->CurrentTask = Task.Block.Count ? Task.Block.Tasks[0] : kSrvNoTask;
    gGetLocalTime(&Server()->TaskStarted);
    // What the server was given, and for which description.
    if (Task.Job) {
        // Recorded only after the send succeeded. It outlives Task.Reset, and Covers later checks
        // claims and reports against it.
        LastBlock.Valid = true;
        LastBlock.Job = Task.CurJob();
        LastBlock.Version = Task.Version;
        LastBlock.Block = Task.Block;
    }
    if (Log) {
        if (Task.Block.Count == 1)
            Log->Log(NRLOG_DEBUG, 1113, static_cast<int>(Task.Block.Tasks[0]), Name());
        else
            Log->Log(NRLOG_DEBUG, 1114, static_cast<int>(Task.Block.Count), Name());
    }
    State.SetTimer(Manager ? static_cast<unsigned int>(Manager->GetTimeSettings().FastTimeout)
                           : 4000u);
    State.Counter = kSrvStateRetries;
    State.State = SRV_AWAITING_ACCEPT;
    return true;
}

// ---- per-job messages -------------------------------------------------------

tagErrorMessage* TheServerManager::GetServerMessage(uint32_t jobHandle)
{
    for (int i = 0; i < Messages.Count(); ++i)
        if (Messages[i].JobHandle == jobHandle)
            return &Messages[i];
    return nullptr;
}

tagErrorMessage* TheServerManager::NewServerMessage(uint32_t jobHandle)
{
    tagErrorMessage message{};
    message.JobHandle = jobHandle;
    if (Messages.Add(&message, 1) < 0)
        return nullptr;
    // The entry is looked up again because the caller must write into the list's element, not into
    // the local variable. Existing entries are not checked for here; StoreServerMessage does that
    // first, which keeps it to one message per job.
    return GetServerMessage(jobHandle);
}

void TheServerManager::DelServerMessage(uint32_t jobHandle)
{
    for (int i = 0; i < Messages.Count(); ++i) {
        if (Messages[i].JobHandle == jobHandle) {
            Messages.Delete(i, 1);
            return;
        }
    }
}

void TheServerManager::StoreServerMessage(uint32_t jobHandle, const char* text)
{
    tagErrorMessage* message = GetServerMessage(jobHandle);
    if (!message)
        message = NewServerMessage(jobHandle);
    if (!message)
        return;
    // Longer text is cut to 235 characters and always terminated. A null text leaves an empty
    // message in place rather than removing the entry.
    std::snprintf(message->Text, sizeof message->Text, "%s", text ? text : "");
}

// ---- list rows ----------------------------------------------------------------

uint32_t TheServerManager::RowState()
{
    // A missing connection counts as a lost link, so the row shows the server as absent.
    uint16_t link = Connection ? Connection->State.load() : static_cast<uint16_t>(MgrLink::Lost);
    if (link != MgrLink::Alive && link != MgrLink::Pinged && link != MgrLink::Tcp)
        return SRVROW_ABSENT;
    switch (State.State.load()) {
    case SRV_IDLE:
        return IsAvailable() ? SRVROW_IDLE : SRVROW_NOT_AVAILABLE;
    case SRV_POSTPONED:
        return SRVROW_IDLE;
    case SRV_COOLING_OFF:
        return IsAvailable() ? SRVROW_ERROR : SRVROW_NOT_AVAILABLE;
    default:
        // Starting, awaiting acceptance, sending and ending a job all show as busy. A server put
        // on hold in one of these states therefore shows as not available only once it is idle or
        // cooling off.
        return SRVROW_BUSY;
    }
}

void TheServerManager::ShortList(tag_QvlSrvList& row)
{
    std::memset(&row, 0, sizeof row);
    row.Handle = Handle();
    row.State = RowState();
    std::snprintf(row.Name, sizeof row.Name, "%s", Name());
}

void TheServerManager::ShortList(tag_QvlSrvWList& row)
{
    // The pointer is saved across the memset so that SetPlugins below receives the row with the
    // plugin buffer it came with.
    char* plugins = row.Plugins;
    std::memset(&row, 0, sizeof row);
    row.Plugins = plugins;
    row.Handle = Handle();
    row.State = RowState();
    std::snprintf(row.Name, sizeof row.Name, "%s", Name());
    row.CurrentJob = Server()->CurrentJob;
    row.PerfIndex = Server()->PerfIndex;

    if (gIsFile(InfoFile())) {
        nrCModuleInfoList modules;
        if (modules.OpenRead(InfoFile())) {
            if (modules.Load()) {
                for (int i = 0; i < modules.Count(); ++i) {
                    // The first module of type 2 decides: the search stops there even when its
                    // description is empty, and the row's description then stays empty.
                    if (modules[i].Type == 2) {
                        // The precision limits the read to the size of the field, so a description
                        // that fills it without a terminator is not read past its end.
                        if (modules[i].Description[0])
                            std::snprintf(row.Description, sizeof row.Description, "%.*s",
                                          static_cast<int>(sizeof modules[i].Description),
                                          modules[i].Description);
                        break;
                    }
                }
            }
            modules.Close();
        }
    }

    std::string names;
    NRAPI_DESCRIPTOR descriptor;
    for (int i = 0; i < PluginCount(); ++i) {
        if (!GetPlugin(i, descriptor))
            continue;
        // The comma is written before a name and only when one is there already, so a plugin that
        // cannot be read leaves no empty place in the list.
        if (!names.empty())
            names += ",";
        names.append(descriptor.Name, strnlen(descriptor.Name, sizeof descriptor.Name));
    }
    nrCSrvWList::SetPlugins(row, names.c_str());
}

bool TheServerManager::DeleteSelf()
{
    // Without a registration file nothing is removed, not even a module-information file that may
    // exist.
    if (!gIsFile(RegFile()))
        return false;
    std::remove(RegFile());
    if (gIsFile(InfoFile()))
        std::remove(InfoFile());
    return true;
}

// ---- the datagram address kept for a start of the manager -----------------------

namespace {

constexpr const char kDatagramPeer[] = "DatagramPeer";

}  // namespace

void TheServerManager::AddDatagramPeer()
{
    TiXmlNode* server = FindPath("/Server");
    if (server == nullptr || Connection == nullptr)
        return;
    // All elements of this name go, before the address is checked. If there is no usable address
    // below, the document ends up without one instead of with an outdated one.
    while (TiXmlNode* stale = server->FirstChild(kDatagramPeer))
        server->RemoveChild(stale);
    // The address the server registered with is preferred; the peer address serves until there is
    // one.
    const GInetAddress& from =
        Connection->HasRegisteredAddress() ? Connection->RegisteredAddress() : Connection->PeerAddress();
    const char* address = from.Address();
    if (address == nullptr || from.UPort() == 0)
        return;
    const std::string text = std::string(address) + " " + std::to_string(from.UPort());
    AddValue(server, kDatagramPeer, text.c_str());
}

void TheServerManager::ReadDatagramPeer()
{
    // Cleared first, so that each early return below leaves no address and AnnounceStart sends
    // nothing.
    AnnounceTo.Reset();
    TiXmlNode* server = FindPath("/Server");
    std::string text;
    if (server == nullptr || !GetValue(server, kDatagramPeer, text))
        return;
    // The last blank separates address and port, matching what AddDatagramPeer writes. A blank at
    // position 0 would mean an empty address.
    const size_t blank = text.rfind(' ');
    if (blank == std::string::npos || blank == 0)
        return;
    const std::string address = text.substr(0, blank);
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str() + blank + 1, &end, 10);
    // The whole rest must be a number from 1 to 65535: no digits, trailing characters as in "80x",
    // 0 and 70000 are all refused.
    if (end == text.c_str() + blank + 1 || *end != '\0' || port == 0 || port > 65535)
        return;
    storage_addr bytes{};
    short family = 0;
    // inet_pton takes numeric addresses only, so no name is looked up. IPv4 is tried first, then
    // IPv6; text that is neither leaves AnnounceTo empty.
    if (::inet_pton(AF_INET, address.c_str(), bytes.bytes) == 1)
        family = AF_INET;
    else if (::inet_pton(AF_INET6, address.c_str(), bytes.bytes) == 1)
        family = AF_INET6;
    else
        return;
    AnnounceTo.Init(bytes, family);
    // SetPort takes a signed short. Going through unsigned short keeps the 16 bits, so port 40000
    // is passed as -25536.
    AnnounceTo.SetPort(static_cast<short>(static_cast<unsigned short>(port)));
}

bool TheServerManager::AnnounceStart()
{
    // Family 0 is the mark of an address that was never read or did not parse.
    if (AnnounceTo.Family() == 0 || Manager == nullptr || Manager->DatagramClient == nullptr)
        return false;
    if (Log)
        Log->Log(NRLOG_DEBUG, "Telling %s at %s that the manager has started.", Name(),
                 AnnounceTo.Address() ? AnnounceTo.Address() : "");
    GPacket packet(CMD_SHUTDOWN, &Manager->Settings().ManagerMAC, nullptr, 0);
    try {
        // SendTo gets a local copy, so AnnounceTo stays as it was read. An int thrown on the way
        // counts as a datagram that was not sent.
        GInetAddress to(AnnounceTo);
        return Manager->DatagramClient->SendTo(to, packet, NRLOG_DEBUG) != 0;
    } catch (int) {
        return false;
    }
}
