// The manager's main loop: queued changes, datagrams, the server loop and
// the completion upkeep, session reaping.
#include "nr_mgr.h"

#include <cstring>
#include <memory>

#include "g_packet.h"
#include "g_udp.h"
#include "g_udpsession.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_srvcoll.h"
#include "nr_peer_log.h"

#define MGR_LOG(...)                          \
    do {                                      \
        if (nrSysLog* log_ = m_pLog)          \
            log_->Log(__VA_ARGS__);           \
    } while (0)

namespace {

constexpr unsigned int kWaitMs = 1000;

}  // namespace

void TheNetworkManager::Run()
{
    LoopThreadScope loopThread(m_loopThread);
    std::unique_ptr<GInboundPacket> packet;
    try {
        // No start delay: changes queued from the first session on (a job
        // made through the node tree, a server registering again after a
        // restart) are applied at once.
        m_run->SetLoopRunning(true);
        {
            // The servers of the last run register again at once.
            SimpleLockGuard guard(JobLock);
            ServerCollection.AnnounceStart();
        }
        // StartManager waits on the accept loop's pipe for this.
        m_accept->Wake().Wake();

        while (!StopRequested) {
            unsigned int waitMs = kWaitMs;
            // The counts of the lines that peers caused, once an interval.
            nrFlushPeerLog();
            // Cleared before the pass looks for work, so that a wake from
            // another thread during the pass (a dialogue that just ended)
            // makes the wait below return at once instead of being lost.
            WakeEvent.reset();
            // An unanswered control request is granted after its wait.
            bool grant = false;
            {
                SimpleLockGuard guard(Clients);
                grant = ControlRequestPending && ControlRequestTimer.IsTimeout();
            }
            if (grant)
                GrantControl(nullptr, true);

            if (ProcessChanges()) {
                g_sleepimp(0);
                continue;
            }

            packet.reset();

            if (DatagramSession == nullptr) {
                CloseManager(true);
                break;
            }
            if (DatagramSession->Stopped() && !StopRequested) {
                MGR_LOG(NRLOG_DEBUG, 1063, DatagramSession->Error());
                CloseManager(true);
                break;
            }

            packet.reset(DatagramSession->ReadUDPQueue());
            if (packet && !StopRequested) {
                CountUdpRequest();
                GInetAddress& sender = *packet;
                if (!ValidateClient(&sender)) {
                    // Outside AllowedClients: dropped and counted, the
                    // manager search included; the line is tallied.
                    CountBadPacket();
                    nrPeerLogScope peerLine(sender.Address() ? sender.Address() : "");
                    MGR_LOG(NRLOG_ERROR, 1205, sender.Address() ? sender.Address() : "");
                } else if (packet->command == CMD_FIND_MANAGER) {
                    MGR_LOG(NRLOG_DEBUG, 1204, sender.Address() ? sender.Address() : "");
                    SimpleLockGuard guard(JobLock);
                    unsigned int length = 0;
                    if (LocalAddress.IsIPv4())
                        length = 4;
                    else if (LocalAddress.IsIPv6())
                        length = 16;
                    if (UDPServer* socket = DatagramSession->Socket()) {
                        unsigned char bytes[16];
                        std::memcpy(bytes, LocalAddress.Storage().bytes, sizeof bytes);
                        socket->ReplyTo(*packet, bytes, length);
                    }
                } else {
                    SimpleLockGuard guard(JobLock);
                    ServerCollection.HandlePacket(*packet);
                    continue;
                }
            }

            if (JobLock.TryLock()) {
                SimpleLockGuard guard(JobLock, kAdoptLock);
                bool busy = ServerCollection.ServerLoop();
                waitMs = ServerCollection.NextVisitMs(kWaitMs);
                if (!busy)
                    busy = JobCollection.JobCompleteMaintenance();
                if (!busy)
                    JobCollection.WatchUnservedJobs();
                // Jobs whose folder could not take their progress try again.
                JobCollection.WatchJobFolders();
                if (!busy && SessionTimer.IsTimeout()) {
                    SessionCleaner();
                    SessionTimer.StartTimer();
                }
            }

            if (StopRequested)
                break;
            WakeEvent.timedWait(waitMs);
        }
    } catch (int error) {
        MGR_LOG(NRLOG_ERROR, 1064, error);
        SocketError = true;
    } catch (...) {
        SocketError = true;
    }
    // Whatever ended the loop ends the accept loop too.
    StopRequested = true;
    m_accept->Wake().Wake();
    m_run->SetLoopRunning(false);
}
