// The manager core object: construction, destruction, configuration
// load/save, manager information and the small state queries.
#include "nr_mgr.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "g_sysinfo.h"
#include "g_tcp.h"
#include "g_udp.h"
#include "g_udpsession.h"
#include "g_util.h"
#include "nr_mgr_access.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_session.h"
#include "nr_path.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_srvconn.h"

namespace {

// Half the open-file limit of the process now.
int ComputeThrottleCount()
{
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 2)
        return 1;
    long half = limit / 2;
    return half > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(half);
}

unsigned int ComputeReapPeriod()
{
    const char* text = std::getenv("QV_SAVE_JOB_STATE_TIMEOUT");
    long seconds = 30;
    if (text != nullptr)
        seconds = std::strtol(text, nullptr, 10);
    if (seconds < 0)
        seconds = 0;
    if (seconds > 4294967L)
        seconds = 4294967L;
    return static_cast<unsigned int>(seconds) * 1000u;
}

const unsigned int g_reapPeriodMs = ComputeReapPeriod();
std::atomic<int> g_sessionLimitOverride{0};

// This host's address: the host name resolved, first non-loopback address.
GInetAddress HostAddress()
{
    GInetAddress a;
    a.SetHost(nullptr);
    return a;
}

}  // namespace

int TheNetworkManager::ThrottleCount()
{
    int o = g_sessionLimitOverride.load();
    return o > 0 ? o : ComputeThrottleCount();
}

long TheNetworkManager::RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A hard limit without bound is above what the kernel takes: then
        // the kernel's own ceiling.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            long ceiling = 0;
            if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
                if (std::fscanf(f, "%ld", &ceiling) != 1)
                    ceiling = 0;
                std::fclose(f);
            }
            if (ceiling > 0 && static_cast<rlim_t>(ceiling) > limit.rlim_cur) {
                raised.rlim_cur = static_cast<rlim_t>(ceiling);
                ::setrlimit(RLIMIT_NOFILE, &raised);
            }
        }
    }
    return sysconf(_SC_OPEN_MAX);
}

unsigned int TheNetworkManager::ReapPeriodMs()
{
    return g_reapPeriodMs;
}

void TheNetworkManager::SetSessionLimit(int units)
{
    g_sessionLimitOverride.store(units > 0 ? units : 0);
}

TheNetworkManager::TheNetworkManager()
    : LocalAddress(HostAddress()),
      JobCollection(this),
      ServerCollection(this),
      SessionThrottle(ThrottleCount()),
      m_accept(std::make_unique<MgrAcceptLoop>(*this, SessionThrottle.Count())),
      m_access(std::make_unique<MgrPeerAccess>()),
      m_run(std::make_unique<MgrRunState>()),
      m_mail(std::make_unique<MgrMailSlot>()),
      m_dropMemory(std::make_unique<MgrDropBoxMemory>())
{
    std::memset(&m_ManagerInfo, 0, sizeof m_ManagerInfo);
    SessionTimer.limit = 2000;
    SessionTimer.StartTimer();
    ControlRequestTimer.limit = 2000;
    ControlRequestTimer.StartTimer();
    SessionTimer.limit = ReapPeriodMs();
    SessionTimer.StartTimer();
    ArchivedJobs.Init(50);
    Sessions.Init(50);
    Clients.Init(50);
}

TheNetworkManager::~TheNetworkManager()
{
    CloseManager(true);
    // The main loop and the drop-box thread use this object until they end
    // (a close started by the loop itself returns before the loop has).
    while (ThreadActive())
        g_sleepimp(10);
    DropBox.SetStop(true);
    while (DropBox.ThreadActive())
        g_sleepimp(10);
    delete Listener.exchange(nullptr);
    delete DatagramSession;   // stops its receive thread
    DatagramSession = nullptr;
    delete DatagramClient;
    DatagramClient = nullptr;
    {
        SimpleLockGuard guard(Changes);
        for (int i = 0; i < Changes.Count(); ++i) {
            GChanges* c = Changes[i];
            // A new job the main loop never took was never given to its
            // client (its handle is answered only once the job is in the
            // queue): its folder goes, and the next start does not load it.
            if (c != nullptr && c->NewJob != nullptr) {
                DiscardNewJob(c->NewJob);
                c->NewJob = nullptr;
            }
        }
        // (A change that carries its own description lets its new job go
        // the same way when the record is deleted.)
        Changes.Reset();
    }
    // Sessions whose threads still run cannot be deleted; wait a little for
    // them (their sockets were closed by the full close) before giving up.
    for (int i = 0; i < 100; ++i) {
        SessionCleaner();
        SimpleLockGuard guard(Sessions);
        if (Sessions.Count() == 0)
            break;
        Sessions.Unlock();
        g_sleepimp(20);
        Sessions.Lock();
    }
}

bool TheNetworkManager::Load()
{
    if (!nrXmlManagerCfg::Load())
        return false;
    if (ConfigCallback != nullptr)
        return ConfigCallback->Loaded(this);
    return true;
}

bool TheNetworkManager::Save()
{
    if (!nrXmlManagerCfg::Save())
        return false;
    if (ConfigCallback != nullptr)
        return ConfigCallback->Saved(this);
    return true;
}

void* TheNetworkManager::InitResource(bool)
{
    // No resource library is installed on this platform.
    return nullptr;
}

int TheNetworkManager::GetJobCount()
{
    SimpleLockGuard guard(JobLock);
    return JobCollection.JobCount();
}

int TheNetworkManager::GetServerCount()
{
    SimpleLockGuard guard(ServerLock);
    return ServerCollection.Count();
}

nrCServer* TheNetworkManager::GetServer(int index)
{
    if (index < 0 || index >= ServerCollection.Count())
        return nullptr;
    return ServerCollection[index];
}

void TheNetworkManager::UpdateManagerInfo(bool)
{
    gSysInfo(&m_ManagerInfo.SystemInfo, GetConfigFileName());
    m_ManagerInfo.Version = QV_MGR_INFO_VERSION;
    m_ManagerInfo.Servers = ServerCollection.Count();
    m_ManagerInfo.Jobs = JobCollection.JobCount();
}

bool TheNetworkManager::CanHandleSrvConnect()
{
    int busy = 0;
    for (int i = 0; i < ServerCollection.Count(); ++i) {
        TheServerManager* server = ServerCollection[i];
        if (server != nullptr && server->Connection != nullptr &&
            server->Connection->ThreadMode.load() != 0)
            ++busy;
    }
    return m_Settings.MaxConcurrentAssignments > busy;
}

bool TheNetworkManager::SetAllowedPeers(const char* text)
{
    return m_access->Set(text, [this](const std::string& kept) { SetAllowedClients(kept.c_str()); });
}

bool TheNetworkManager::ValidateClient(GInetAddress* address)
{
    return address != nullptr && m_access->Allows(*address);
}

void TheNetworkManager::CountTcpRequest()
{
    __atomic_add_fetch(&m_ManagerInfo.NetworkStatus.TcpRequests, 1u, __ATOMIC_RELAXED);
}

void TheNetworkManager::CountBadPacket()
{
    __atomic_add_fetch(&m_ManagerInfo.NetworkStatus.BadPackets, 1u, __ATOMIC_RELAXED);
}

void TheNetworkManager::CountUdpRequest()
{
    __atomic_add_fetch(&m_ManagerInfo.NetworkStatus.UdpRequests, 1u, __ATOMIC_RELAXED);
}

// ---- exports ----

extern "C" NetworkManagerImp* nrCreateNetworkManager()
{
    std::srand(static_cast<unsigned int>(std::time(nullptr)));
    (void)std::rand();
    return new TheNetworkManager();
}

extern "C" void nrDestroyNetworkManager(NetworkManagerImp* manager)
{
    delete manager;
}

extern "C" void nrSignalStopNetworkManager()
{
    TheNetworkManager::SignalStop();
}
