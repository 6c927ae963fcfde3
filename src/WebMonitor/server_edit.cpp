// The server edit page: which jobs may use a server, Reset of the server's
// work on chosen jobs, and its weekly schedule. Assign and Remove change only
// the lists the form carries; Reset and the save reach the manager and need
// an administrator's POST with the form token from a page of this server,
// which the page checks itself, whoever reached it.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cookies.h"
#include "details_fragments.h"
#include "handle_text.h"
#include "html_text.h"
#include "job_edit_fields.h"
#include "nr_client.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_monitor.h"
#include "nr_server.h"
#include "server_digest.h"
#include "server_ids.h"
#include "server_rows.h"
#include "webmonitor.h"

namespace {

// How a job uses a server.
enum class JobUse { unknownJob, unused, inactive, active };

// How every job of the queue uses the server, with the jobs' names, from one
// job table request. False when the manager cannot give it.
bool readServerJobs(nrManagerApi* api, const tag_GMAC& server, std::vector<std::uint32_t>& order,
                    std::map<std::uint32_t, JobUse>& uses, std::map<std::uint32_t, std::string>& names)
{
    auto* api2010 = dynamic_cast<nrManagerApi2010*>(api);
    std::vector<tag_QvlJobTable> table;
    if (api2010 == nullptr || !api2010->GetJobTable(table, &server))
        return false;
    for (const tag_QvlJobTable& row : table) {
        order.push_back(row.Handle);
        uses[row.Handle] = row.ServerUse == 2 ? JobUse::active : row.ServerUse == 1 ? JobUse::inactive : JobUse::unused;
        names[row.Handle] = fieldText(row.Name);
    }
    return true;
}

// The form that the performance index's Reset button posts: it stands
// outside the edit form, since forms do not nest.
constexpr const char* kResetIndexForm = "resetIndexForm";

}  // namespace

bool webmonitor::serverChangeAllowed()
{
    return changeRequestAllowed() && isAuthenticated() && isAdministrator();
}

void webmonitor::editServerAttributes(const std::string& value)
{
    const bool save = !requestVariable("save").empty();
    const bool assignAsked = !requestVariable("serverAssignJob").empty();
    const bool removeAsked = !requestVariable("serverRemoveJob").empty();
    const bool resetAsked = !requestVariable("serverResetJob").empty();

    tag_GMAC handle{};
    if (!parseServerId(handle, value.c_str())) {
        printInformationNotAvailable();
        return;
    }
    nrCServer server(nullptr);
    if (!client_ || client_->ManagerApi == nullptr || !client_->ManagerApi->GetServer(handle, server)) {
        printHtmlHead(L"");
        print("<h2>" + langText(177) + "</h2>\n");
        printHtmlEnd();
        return;
    }
    nrManagerApi* api = client_->ManagerApi;
    // Which jobs list the server: one request for the whole queue.
    std::vector<std::uint32_t> order;
    std::map<std::uint32_t, JobUse> uses;
    ServerJobLists lists{requestVariable("serverJobAssignedList"), requestVariable("serverJobAvailableList"), {}};
    if (!readServerJobs(api, handle, order, uses, lists.names))
        monitorError();
    const auto jobUse = [&](std::uint32_t job) {
        const auto found = uses.find(job);
        return found == uses.end() ? JobUse::unknownJob : found->second;
    };
    if (lists.assigned.empty() && lists.available.empty()) {
        // First display: the jobs that use the server now are assigned.
        std::vector<std::string> assigned, available;
        for (const std::uint32_t job : order)
            (jobUse(job) == JobUse::active ? assigned : available).push_back(formatHandle(job));
        addListItems(lists.assigned, assigned);
        addListItems(lists.available, available);
    }

    const std::string selected = requestVariable("serverJobOpList");
    const bool reset = !save && resetAsked && !selected.empty();
    const wchar_t* status = nullptr;
    // A list move or a Reset paints back the schedule as the user left it,
    // with the digest of the form the user started from.
    bool typed = false;
    if ((save || reset) && !serverChangeAllowed()) {
        // Refused: nothing reaches the manager.
        status = getLangKeyStr(222);
    } else if (save) {
        if (!verifyServerDigest(*server.Server(), requestVariable("md5"))) {
            // Changed since the form was painted: the form shows the record
            // as it is now, the lists as the user left them.
            status = getLangKeyStr(171);
        } else {
            tag_QvlSrvSchedule schedule{};
            server.GetSchedule(schedule);
            scheduleFromForm(schedule.Days, [&](const std::string& name) { return requestVariable(name.c_str()); });
            bool scheduled = false;
            status = withQueueControl([&] {
                scheduled = api->SetServerSchedule(handle, schedule);
                // The manager's answers to the job changes are not reported.
                for (const std::string& item : splitList(lists.available)) {
                    const std::uint32_t job = parseHandle(item.c_str());
                    const JobUse use = jobUse(job);
                    if (use == JobUse::active || use == JobUse::inactive)
                        api->DelJobServer(job, handle);
                }
                for (const std::string& item : splitList(lists.assigned)) {
                    const std::uint32_t job = parseHandle(item.c_str());
                    const JobUse use = jobUse(job);
                    if (use == JobUse::unused || use == JobUse::inactive)
                        api->AddJobServer(job, handle);
                }
                return true;
            });
            if (status == nullptr) {
                drawServerDetails(value, scheduled ? nullptr : getLangKeyStr(169));
                return;
            }
        }
    } else if ((assignAsked || removeAsked) && !selected.empty()) {
        if (assignAsked)
            moveListItems(selected, lists.assigned, lists.available);
        else
            moveListItems(selected, lists.available, lists.assigned);
        typed = true;
    } else if (reset) {
        typed = true;
        // The server leaves each chosen job and joins it again at once. The
        // manager takes a server off a job only from its controller.
        status = withQueueControl([&] {
            for (const std::string& item : splitList(selected)) {
                const std::uint32_t job = parseHandle(item.c_str());
                const JobUse use = jobUse(job);
                if (use == JobUse::active || use == JobUse::inactive) {
                    api->DelJobServer(job, handle);
                    api->AddJobServer(job, handle);
                }
            }
            return true;
        });
    }
    printHtmlHead(L"");
    if (status != nullptr)
        printStatus(status);
    tag_QvlSrvSchedule schedule = server.Server()->ServerSchedule;
    std::string digest = serverDigest(*server.Server());
    if (typed) {
        scheduleFromForm(schedule.Days, [&](const std::string& name) { return requestVariable(name.c_str()); });
        if (!requestVariable("md5").empty())
            digest = requestVariable("md5");
    }
    paintServerEditForm(server, value, lists, schedule, digest);
}

void webmonitor::paintServerEditForm(nrCServer& server, const std::string& value, const ServerJobLists& lists,
                                     const tag_QvlSrvSchedule& schedule, const std::string& digest)
{
    const tag_GMAC handle = server.Handle();
    const std::string id = formatServerId(handle);
    const std::string action = escapeHtml(std::string("/cgi-bin/") + encodeUrlComponent(programName_));
    const auto hidden = [&](const std::string& name, const std::string& text) {
        print("<input type=\"hidden\" name=\"" + name + "\" value=\"" + escapeHtml(text) + "\">");
    };
    print("<form name=\"serverEdit\" action=\"" + action + "\" method=\"post\" accept-charset=\"UTF-8\">");
    hidden(getStrFromOpCode(kCmdEditServerAttributes), value);
    print(sessionInputs());
    hidden("md5", digest);
    hidden("serverJobAssignedList", lists.assigned);
    hidden("serverJobAvailableList", lists.available);
    drawServerInfo(handle, true);

    const auto sectionHead = [&](int key) {
        print(std::string(details_section) + details_header + langText(key) + details_header_end);
    };
    print(server_sections_start);
    sectionHead(83);
    char perf[64];
    std::snprintf(perf, sizeof perf, "%.1f", static_cast<double>(server.Server()->PerfIndex));
    print(std::string(details_info_title) + langText(89) + ":" + details_info_value + perf +
          " <button type=\"submit\" form=\"" + kResetIndexForm + "\" name=\"" + getStrFromOpCode(kCmdResetIndex) +
          "\" value=\"" + escapeHtml(id) + "\" class=\"cmdLink\" onclick=\"GP_popupConfirmMsg('" + langText(199) +
          "');return document.MM_returnValue\">" + langText(198) + "</button>" + details_info_end);
    print(details_section_end);

    // The jobs: available on the left, assigned on the right; both boxes post
    // their selection under one name.
    sectionHead(90);
    const auto column = [&](const std::string& list, const char* boxId,
                            const std::vector<std::pair<const char*, int>>& buttons) {
        std::string text = std::string("<td nowrap><table border=\"0\" cellspacing=\"1\" cellpadding=\"2\"><tr><td>"
                                       "<select name=\"serverJobOpList\" size=\"7\" multiple class=\"tField\" id=\"") +
                           boxId + "\">";
        for (const std::string& item : splitList(list)) {
            // Jobs the monitor does not know stay in the list, unseen.
            const auto name = lists.names.find(parseHandle(item.c_str()));
            if (name != lists.names.end())
                text += "<option value=\"" + escapeHtml(item) + "\">" + escapeHtml(name->second) + "</option>";
        }
        text += "</select></td></tr><tr><td align=\"center\"><div class=\"bNav\">";
        for (const auto& [name, key] : buttons)
            text += std::string("<input name=\"") + name + "\" type=\"submit\" id=\"" + name + "\" value=\"" +
                    langText(key) + "\">";
        print(text + "</div></td></tr></table></td>");
    };
    print("<tr><td><table width=\"100%\" border=\"0\"><tr align=\"center\" class=\"jobInfoTitle\"><td width=\"50%\" "
          "nowrap>" + langText(92) + "</td><td width=\"50%\" nowrap>" + langText(91) +
          "</td></tr><tr align=\"center\" class=\"jobInfo\">");
    column(lists.available, "addList", {{"serverAssignJob", 93}});
    column(lists.assigned, "removeList", {{"serverRemoveJob", 94}, {"serverResetJob", 95}});
    print("</tr></table></td></tr>");
    print(details_section_end);

    sectionHead(167);
    print(scheduleGridHtml(schedule, false));
    print(details_section_end);
    print(server_sections_end);
    print("</form>");
    print("<form id=\"" + std::string(kResetIndexForm) + "\" action=\"" + action +
          "\" method=\"post\" accept-charset=\"UTF-8\">" + sessionInputs() + "</form>");
    printHtmlEnd();
}
