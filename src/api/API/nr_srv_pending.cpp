// Link-time placeholders for the job reception and task-block members of
// TheNetworkServer while their own files are being written. Each is weak:
// the real definition replaces it when it is linked, and this file goes away
// once all of them exist. None of them does any work.
#include <cstring>

#include "nr_srv.h"

#define QV_SRV_PENDING __attribute__((weak))

QV_SRV_PENDING void TheNetworkServer::AppReady() {}
QV_SRV_PENDING void TheNetworkServer::AppLoadError(const char*) {}
QV_SRV_PENDING void TheNetworkServer::AppTaskCompleted() {}
QV_SRV_PENDING void TheNetworkServer::AppTaskError(const char*) {}
QV_SRV_PENDING void TheNetworkServer::AppDown() {}
QV_SRV_PENDING nrCSrvPlug* TheNetworkServer::SrvPlugHandler() { return nullptr; }
QV_SRV_PENDING void TheNetworkServer::PlugMessage(const tag_SIMPLEMESSAGE*) {}
QV_SRV_PENDING char* TheNetworkServer::JobFile() { return m_JobFile.Data(); }
QV_SRV_PENDING char* TheNetworkServer::ArchiveFile() { return m_ArchiveFile.Data(); }
QV_SRV_PENDING void TheNetworkServer::ClearServerJob() {}
QV_SRV_PENDING void TheNetworkServer::HandleNewJob(ServerTCPSession*, GInetAddress*) {}
QV_SRV_PENDING bool TheNetworkServer::InitTheJob(nrCJob&, tag_NEWJOBRESPONSE&, char*) { return false; }
QV_SRV_PENDING bool TheNetworkServer::ExtractArchive() { return false; }
QV_SRV_PENDING bool TheNetworkServer::ExtractArchiveEx(int*) { return false; }
QV_SRV_PENDING void TheNetworkServer::HandleNewTask(tagTASKBLOCK*) {}
QV_SRV_PENDING void TheNetworkServer::HandleEndJob() {}
QV_SRV_PENDING void TheNetworkServer::HandleAckTaskComplete() {}
QV_SRV_PENDING void TheNetworkServer::HandleAckTaskError() {}
QV_SRV_PENDING void TheNetworkServer::AppHandler() {}
QV_SRV_PENDING void TheNetworkServer::ExitApp() {}
QV_SRV_PENDING void TheNetworkServer::ForceAppDown() {}
QV_SRV_PENDING void TheNetworkServer::ResetApp(bool) {}
QV_SRV_PENDING void TheNetworkServer::ResetTasks()
{
    m_TaskBlock.Count = 0;
    for (uint32_t& task : m_TaskBlock.Tasks)
        task = 0x0FFFFFFF;
}
