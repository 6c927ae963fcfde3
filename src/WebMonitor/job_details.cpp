// The job details page: the job frame with its commands, the job's
// properties with the errors of the job itself (a server's refusal, say),
// and its task table with the last errors the manager logged for each task.
#include <cstdio>
#include <cstring>
#include <string>

#include "details_fragments.h"
#include "handle_text.h"
#include "html_text.h"
#include "job_errors.h"
#include "job_rows.h"
#include "nr_client.h"
#include "nr_job.h"
#include "nr_manager_api.h"
#include "nr_mgr_wire.h"
#include "nr_monitor.h"
#include "nr_task.h"
#include "qv_string.h"
#include "server_ids.h"
#include "details_fragments.h"
#include "webmonitor.h"

namespace {

// The sections below the job frame are rows of the frame's outer table.
constexpr const char* task_header_summ =
    "<td colspan=\"7\"><table class=\"taskInfo\" width=\"100%\" border=\"0\"><tr><td colspan=\"5\" "
    "class=\"jobTitle\">&nbsp;&nbsp;";
constexpr const char* task_header_taskid = "</td></tr><tr class=\"jobInfoTitle\"><td width=\"14%\">";
constexpr const char* task_header_status = "</td><td width=\"13%\">";
constexpr const char* task_header_time_elapsed = "</td><td width=\"14%\">";
constexpr const char* task_header_server = "</td><td width=\"10%\">";
constexpr const char* task_header_msg = "</td><td width=\"49%\">";
constexpr const char* task_header_end = "</td></tr>";

// The job's log text for its task errors, read whole however long it has
// grown. One reply from line 0 holds the whole log when it is shorter than
// a reply's limit; else it is the tail, and the log is read again in whole
// lines from line 1 on, each request asking from the lines read so far. Line
// 0 is the entry the manager writes when it takes the job in (or the marker
// of a compacted log), never a task error. False when the manager refused.
bool readJobLogForErrors(nrManagerApi& api, unsigned handle, QVString::CStr& log)
{
    if (!api.GetJobLog(log, handle))
        return false;
    if (log.Length() < static_cast<int>(MGR_JOBLOG_REPLY_MAX))
        return true;
    QVString::CStr lines = "\n";
    for (;;) {
        const int before = lines.Length();
        if (!api.UpdateJobLog(lines, handle))
            break;
        // A reply without a line feed (nothing more, or the start of a line
        // longer than a reply) moves the reader no further.
        const char* added = lines.Data() + before;
        if (lines.Length() == before ||
            std::memchr(added, '\n', static_cast<std::size_t>(lines.Length() - before)) == nullptr)
            break;
    }
    log = lines;
    return true;
}

}  // namespace

std::vector<ServerEntry> webmonitor::getServerEntries()
{
    if (!client_ || client_->ManagerApi == nullptr)
        return {};
    return ::getServerEntries(*client_->ManagerApi);
}

nrCJob* webmonitor::lockJobOrShowError(const std::string& value)
{
    const std::uint32_t handle = handleFromValue(value);
    nrCJob* job = handle != 0 ? loadedMonitor()->LockAndGetJob(handle) : nullptr;
    if (job == nullptr) {
        printHtmlHead(getLangKeyStr(178));
        print("<h2>" + langText(178) + " 0x" + escapeHtml(value) + "</h2>");
        printHtmlEnd();
    }
    return job;
}

void webmonitor::drawJobDetails(const std::string& value)
{
    // One job's page reads that job, not the whole table.
    nrCMonitorImp* monitor = getMonitorForJob(handleFromValue(value));
    nrCJob* job = lockJobOrShowError(value);
    if (job == nullptr)
        return;
    printHtmlHead(L"");
    drawJobInfo(*job->Job(), true, true, false, true, false, false, false, true);

    const auto row = [&](int key, const std::string& text) {
        print(std::string(details_info_title) + langText(key) + ":" + details_info_value + text + details_info_end);
    };
    print(details_section);
    print(std::string(details_header) + langText(26) + details_header_end);
    row(19, std::to_string(job->Handle()));
    row(20, escapeHtml(job->Description() != nullptr ? job->Description() : ""));
    row(21, escapeHtml(job->PluginName() != nullptr ? job->PluginName() : ""));
    const tag_XmlJob& record = *job->Job();
    row(22, wideToAsciiText(formatDateTime(record.Started)));
    // "Ended" only for a job the manager reports complete.
    const std::optional<unsigned short> state = reportedJobState(client_->ManagerApi, job->Handle());
    if (state && *state == 0)
        row(23, wideToAsciiText(formatDateTime(record.Ended)));
    row(24, wideToAsciiText(formatDateTime(record.LastUpdated)));
    row(25, std::to_string(record.DependCount));
    // The job log is read once, for the job's own errors and its tasks'.
    std::string jobErrors;
    const JobErrorMap taskErrors = readJobErrors(job->Handle(), &jobErrors);
    // A folder that cannot be written comes first: the job waits for it.
    tag_QvlJobTable tableRow{};
    auto* api2010 = dynamic_cast<nrManagerApi2010*>(client_->ManagerApi);
    if (api2010 != nullptr && api2010->GetJobTableRow(job->Handle(), tableRow) && tableRow.FolderError != 0)
        jobErrors = "<li>" + folderFaultText(tableRow.FolderError) + " (" +
                    escapeHtml(std::strerror(static_cast<int>(tableRow.FolderError))) + ")</li>" + jobErrors;
    // Not "nowrap": a server's reason may be a long sentence.
    if (!jobErrors.empty())
        print(std::string(details_info_title) + langText(143) + ":</td><td width=\"80%\"><ul class=\"jobMessages\">" +
              jobErrors + "</ul>" + details_info_end);
    print(details_section_end);

    print(details_section);
    drawTaskList(job->Tasks(), taskErrors);
    print("</tr>");
    print(details_page_end);
    monitor->UnlockAccess();
    printHtmlEnd();
}

JobErrorMap webmonitor::readJobErrors(std::uint32_t handle, std::string* jobErrors)
{
    QVString::CStr log;
    if (client_->ManagerApi == nullptr || !readJobLogForErrors(*client_->ManagerApi, handle, log))
        log = "";
    return buildJobErrorMap(std::string_view(log.Data(), static_cast<std::size_t>(log.Length())), langText(144),
                            langText(145), jobErrors);
}

void webmonitor::drawTaskList(nrTaskManager* tasks, const JobErrorMap& filed)
{
    if (tasks == nullptr)
        return;

    std::string text;
    text += std::string(task_header_summ) + langText(138);
    text += std::string(task_header_taskid) + langText(139);
    text += std::string(task_header_status) + langText(140);
    text += std::string(task_header_time_elapsed) + langText(141);
    text += std::string(task_header_server) + langText(142);
    text += std::string(task_header_msg) + langText(143);
    text += task_header_end;
    print(text);

    const std::vector<ServerEntry> servers = getServerEntries();
    const std::string stateLabels[4] = {langText(146), langText(147), langText(148), langText(149)};
    const std::string absent = langText(109);
    const std::string unknown = langText(114);
    nrCMonitorImp* monitor = loadedMonitor();
    for (int i = 0; i < tasks->TaskCount(); ++i) {
        const tagJOBTASKS* task = (*tasks)[i];
        if (task == nullptr)
            continue;
        text.clear();
        text += i % 2 == 0 ? "<tr class=\"odd\"><td>" : "<tr class=\"even\"><td>";
        text += std::to_string(task->Task);
        text += "</td><td>";
        if (task->State < 4)
            text += stateLabels[task->State];
        text += "</td>";
        text += "<td>" + taskElapsedText(task->State, task->Elapsed) + "</td>";
        if (task->State == NR_TASK_WAITING) {
            text += "<td></td>";
        } else if (const ServerEntry* entry = findServerEntry(servers, ServerKey(task->Server))) {
            text += "<td>" + escapeHtml(entry->name) + "</td>";
        } else {
            text += "<td>" + (monitor->GetServerStatus(task->Server) == 0 ? absent : unknown) + "</td>";
        }
        const auto found = filed.find(task->Task);
        if (found != filed.end())
            text += "<td><ul class=\"jobMessages\">" + found->second + "</ul></td>";
        else
            text += "<td>&nbsp;</td>";
        text += "</tr>";
        print(text);
    }
    print("</table></td>");
}
