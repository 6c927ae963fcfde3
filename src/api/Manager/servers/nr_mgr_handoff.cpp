// nr_mgr_handoff.cpp: handing a whole job to a server.
//
// The dialogue (manager <-> server, TCP):
//   <- 0x01                          the server took the connection (30 s)
//   -> packet CMD_NEW_JOB, zero tag, empty data
//   <- 0x01                          ready for the job file (30 s)
//   -> the description file          length word, ack, bytes, ack
//   <- tag_NEWJOBRESPONSE, 264 bytes (600 s)
//   -> the archive                   only with NJR_SEND_ARCHIVE and not
//                                    NJR_FAILED
// The main loop copies what the dialogue needs of the job before the thread
// starts (PrepareHandOff) and applies the outcome when the thread reports it
// (ApplyHandOff), so the connection thread never touches the job object or
// the server's task and state, and the main loop never waits for it.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "g_filexfer.h"
#include "g_packet.h"
#include "g_packet_data.h"
#include "g_tcp.h"
#include "g_util.h"
#include "nr_api_log.h"
#include "nr_api_res.h"
#include "nr_appinfo.h"
#include "nr_job.h"
#include "nr_message_text.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_update.h"
#include "nr_path.h"

namespace {

std::string TransferErrorText(int status, const std::string& path)
{
    QVString::CStr text;
    text = "?#?";
    nrFileTransferError(status, path.c_str(), text);
    return text.Data();
}

}  // namespace

void TheServerManager::PrepareHandOff(TheJobManager* job)
{
    HandOffJob = MgrHandOffJob();
    if (!job)
        return;
    HandOffJob.JobHandle = job->Handle();
    HandOffJob.HandleText = job->HandleStr();
    HandOffJob.Name = job->Name();
    HandOffJob.XmlPath = job->xmlPath;
    HandOffJob.ArchivePath = job->archivePath;
    HandOffJob.UpTimeout = 1200000u;
    if (job->job && job->job->AppInfo())
        HandOffJob.UpTimeout = job->job->AppInfo()->AppUpTimeout();
    if (Manager) {
        uint32_t block = Manager->GetGeneralSettings().MaxBlockSize;
        HandOffJob.BlockSize = (block == 0 || block > 0x7FFFFFFFu) ? 128000 : static_cast<int>(block);
    }

    // The description file is sent from a copy taken under the job's
    // stateLock, so that it is never read half rewritten; when no copy can be
    // made the file itself is sent.
    HandOffJob.XmlCopy = HandOffJob.XmlPath;
    if (Paths && gIsFile(job->xmlPath)) {
        const char* temp = Paths->TempFile("$$$_");
        if (temp && temp[0]) {
            std::string copy = temp;
            SimpleLockGuard guard(job->stateLock);
            if (g_copy(job->xmlPath, copy.c_str()))
                HandOffJob.XmlCopy = copy;
        }
    }
}

void TheServerManager::AssignNewJob(TCPClient* client)
{
    const MgrHandOffJob& job = HandOffJob;
    const char* peer = Connection->DialoguePeer().Address();
    std::string address = peer ? peer : "";
    std::string errorText = "?#?";
    bool success = false;
    bool rejected = false;
    bool socketError = false;

    try {
        do {
            if (!client->WaitAck(kSrvDialogueWait))
                break;
            GPacket announce(CMD_NEW_JOB, nullptr, nullptr, 0);
            client->Write(announce);
            if (Log)
                Log->Log(NRLOG_INFO, 1155, job.Name.c_str(), Name());
            if (!client->WaitAck(kSrvDialogueWait))
                break;

            int status = gSendFile(client, job.XmlCopy.c_str(), job.BlockSize);
            if (status != G_XFER_OK) {
                if (!Connection->EndedDuringTransfer.load())
                    errorText = TransferErrorText(status, job.XmlPath);
                break;
            }

            unsigned char bytes[kNewJobResponseSize];
            client->ReadWait(bytes, sizeof bytes, kSrvResponseWait);
            tag_NEWJOBRESPONSE response;
            MgrReadNewJobResponse(bytes, response);
            if (response.Flags & NJR_FAILED) {
                if (response.Text[0]) {
                    errorText = response.Text;
                    rejected = (response.Flags & NJR_REJECTED) != 0;
                } else {
                    errorText = nrMessageText(MgrNewJobRefusalMessage(response.Flags));
                }
                // A job file the server cannot read is the job's fault, not
                // the server's: the server stays free for other jobs.
                if (response.Flags & NJR_JOB_FILE)
                    rejected = true;
                break;
            }
            if (response.Flags & NJR_SEND_ARCHIVE) {
                status = gSendFile(client, job.ArchivePath.c_str(), job.BlockSize);
                if (status != G_XFER_OK) {
                    if (!Connection->EndedDuringTransfer.load())
                        errorText = TransferErrorText(status, job.ArchivePath);
                    break;
                }
            }

            if (Log)
                Log->Log(NRLOG_DEBUG, 1159, job.Name.c_str(), Name());
            Connection->RestartLinkTimer();
            Connection->State = MgrLink::Alive;
            success = true;
        } while (false);
    } catch (int error) {
        success = false;
        if (!Connection->EndedDuringTransfer.load()) {
            errorText = nrMessageText(1160, error, address.c_str());
            Connection->State = MgrLink::Lost;
            socketError = true;
        }
    }

    if (job.XmlCopy != job.XmlPath)
        std::remove(job.XmlCopy.c_str());

    SimpleLockGuard guard(HandOffLock);
    HandOff.Done = true;
    HandOff.Success = success;
    HandOff.Rejected = rejected;
    HandOff.SocketError = socketError;
    HandOff.EndedDuringTransfer = Connection->EndedDuringTransfer.load();
    HandOff.JobHandle = job.JobHandle;
    HandOff.UpTimeout = job.UpTimeout;
    HandOff.ErrorText = errorText;
}

void TheServerManager::ApplyHandOff()
{
    MgrHandOffResult outcome;
    {
        SimpleLockGuard guard(HandOffLock);
        if (!HandOff.Done)
            return;
        outcome = std::move(HandOff);
        HandOff = MgrHandOffResult();
    }
    bool appUpEarly = AppUpEarly;
    AppUpEarly = false;
    // An end of job sent during the dialogue has moved the server on.
    if (outcome.EndedDuringTransfer)
        return;

    // The server still waits for this hand-off unless the job was taken
    // from it meanwhile (job deleted, suspended, server lost).
    bool current = State.State.load() == SRV_SENDING_JOB && Task.Job &&
                   Task.CurJob() == outcome.JobHandle;
    std::string jobText = HandOffJob.HandleText;

    if (outcome.Success) {
        if (current) {
            State.SetTimer(outcome.UpTimeout);
            Task.UpTimeout = outcome.UpTimeout;
            State.State = SRV_STARTING_APP;
            if (appUpEarly)
                HandleAppIsUp();
        }
    } else {
        bool quiet = false;   // a refusal this server gave for the job before
        if (current) {
            TheJobManager* job = Task.Job;
            if (outcome.Rejected) {
                // The server refuses the job itself (its user, its plug-in
                // version): it stays free for other jobs, and the reason is
                // logged once per server for the job.
                quiet = !job->RefuseServer(this, outcome.ErrorText.c_str());
                State.State = SRV_IDLE;
            } else {
                FailServer(job, false);
            }
            StoreServerMessage(outcome.JobHandle, outcome.ErrorText.c_str());
        }
        if (Log && !quiet)
            Log->Log(NRLOG_ERROR, "%s", outcome.ErrorText.c_str());
        if (current)
            Task.Reset();
    }

    char text[kUpdateTextSize];
    MgrUpdateJobServer(text, jobText.c_str(), Handle());
    Update(UPDATE_JOB_SERVER_BUSY, text);
    Update(UPDATE_JOB, jobText.c_str());
    UpdateServer(UPDATE_SERVER);
}
