// nr_mgr_summary.cpp: the job summary (servers at work and the job's log in
// readable form) and the transfer of a range of the job log. The caller
// holds JobLock (see nr_mgr_archive.h).

#include "nr_mgr_archive.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "g_socket.h"
#include "nr_api_log.h"
#include "nr_api_res.h"
#include "nr_job.h"
#include "nr_job_log_marker.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_task.h"
#include "qv_parse.h"

namespace {

const char* Text(int id)
{
    nrResourceMgr* resources = nrResManager();
    const char* text = resources != nullptr ? resources->GetString(id) : nullptr;
    return text != nullptr ? text : "";
}

// The lines of a job state block are records for the job's reload, and the
// marker of a compacted log one for its readers, not for people.
bool IsStateLine(const char* text)
{
    return std::strncmp(text, "STA BEGIN", 9) == 0 || std::strncmp(text, "STA TS:", 7) == 0 ||
           std::strncmp(text, "STA END:", 8) == 0 ||
           std::strncmp(text, kJobLogCompactedText, sizeof(kJobLogCompactedText) - 1) == 0;
}

struct FileCloser {
    void operator()(FILE* file) const
    {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads up to `lines` lines in pieces of kMgrJobLogPiece characters (0 or a
// negative number: to the end of the file). False on a read error.
bool PassLines(FILE* file, int lines)
{
    char piece[kMgrJobLogPiece + 1];
    for (int n = 0; lines <= 0 || n < lines; ++n) {
        if (std::fgets(piece, sizeof(piece), file) == nullptr) return std::ferror(file) == 0;
    }
    return true;
}

}  // namespace

bool MgrGetJobSummary(TheJobManager& job, CSimpleStream& text)
{
    TheNetworkManager* manager = job.manager;
    if (job.servers != nullptr && job.servers->Count() > 0) {
        text.Add(Text(1229));
        text.Add("\n\n");
        const uint32_t handle = job.job != nullptr ? job.Handle() : 0xFFFFFFFFu;
        for (int i = 0; i < job.servers->Count(); ++i) {
            const tag_GMAC tag = (*job.servers)[i].SrvHandle;
            TheServerManager* server = manager != nullptr ? manager->ServerCollection.FindServer(tag) : nullptr;
            if (server == nullptr) continue;
            const tagQvlJobServer* row = job.job != nullptr ? job.job->GetServer(server->Handle()) : nullptr;
            if (row == nullptr || !row->SrvActive) continue;
            text.Add(server->Name() != nullptr ? server->Name() : "");
            text.Add("\t\t");
            if (const tagErrorMessage* message = server->GetServerMessage(handle)) {
                const std::string said(message->Text, strnlen(message->Text, sizeof(message->Text)));
                text.Add(said.c_str());
            } else if (const tagQvlJobServer* again = job.job->GetServer(server->Handle())) {
                text.Add(Text(again->SrvRTFailed ? 1230 : 1231));
            }
            text.Add("\n");
        }
    }

    if (job.tasks != nullptr && job.tasks->CompletedCount() > 0) {
        text.Add("\n");
        text.Add(Text(1145));
        text.Add("\n\n");
        if (job.jobLog != nullptr) {
            for (const nrLogMessage& entry : job.jobLog->GetLogEntries()) {
                if (entry.getLevel() != NRLOG_INFO || IsStateLine(entry.getMessage())) continue;
                std::string line = entry.getTimeString() + " " + entry.getMessage();
                if (line.size() > kMgrSummaryLineMax) line.resize(kMgrSummaryLineMax);
                line += '\n';
                text.Add(line.c_str());
            }
        }
    }
    return true;
}

bool MgrSendJobLog(TheJobManager& job, GSocket* socket, int skip, int count)
{
    nrSysLog* log = job.managerLog;
    if (socket == nullptr) return false;

    const char* path = job.jobLog != nullptr ? job.jobLog->LogFilename() : job.logPath;
    std::vector<char> bytes;
    bool ranged = false;
    struct stat info {};
    if (path != nullptr && path[0] != 0 && ::stat(path, &info) == 0 && info.st_size > 0) {
        File file(std::fopen(path, "r"));
        if (file) {
            // The lines of a compacted log are numbered on from its marker.
            skip = static_cast<int>(nrJobLogFileSkip(file.get(), skip));
            bool ok = skip <= 0 || PassLines(file.get(), skip);
            const long start = std::ftell(file.get());
            if (ok && count < 0) {
                ok = std::fseek(file.get(), 0, SEEK_END) == 0;
            } else if (ok) {
                ok = PassLines(file.get(), count);
            }
            const long end = ok ? std::ftell(file.get()) : -1;
            const long length = start >= 0 && end > start ? end - start : 0;
            if (ok && length > 0 && length <= kMgrJobLogSendMax &&
                std::fseek(file.get(), start, SEEK_SET) == 0) {
                try {
                    bytes.resize(static_cast<size_t>(length));
                    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
                    ranged = true;
                } catch (const std::bad_alloc&) {
                    bytes.clear();
                }
            }
        }
    }

    // The count word in host byte order, then the bytes.
    const uint32_t sent = static_cast<uint32_t>(bytes.size());
    try {
        socket->Write(&sent, sizeof(sent), kMgrJobLogSendMs);
        if (sent != 0) socket->Write(bytes.data(), sent, kMgrJobLogSendMs);
    } catch (int error) {
        if (log) log->Log(NRLOG_ERROR, 1105, error);
        return false;
    }
    if (log) log->Log(NRLOG_DEBUG, 1104, static_cast<int>(sent));
    return ranged;
}
