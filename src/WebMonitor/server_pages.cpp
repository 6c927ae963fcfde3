// The server pages: the server list, a server's details with its modules,
// plug-ins and weekly schedule, the title bar and controls both show, and
// the server commands RESETINDEX and DELSERVER.
//
// Every text of a server record was written by whatever host registered, so
// each goes through escapeHtml before it reaches the page.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "handle_text.h"
#include "html_text.h"
#include "nr_client.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_module_info.h"
#include "nr_monitor.h"
#include "nr_server.h"
#include "qv_string.h"
#include "server_order.h"
#include "server_rows.h"
#include "details_fragments.h"
#include "webmonitor.h"

namespace {

constexpr const char* details_info_section_title = "<tr class=\"jobInfoTitle\"><td width=\"20%\" nowrap>";
constexpr const char* details_info_section_title_end = "</td><td width=\"80%\" nowrap>&nbsp;</td></tr>";
// These pieces close one heading cell and open the next, so they only work between two texts. The
// last one, server_header_end, also ends the heading row and opens the first cell of the value
// row, which serverStatusCells then fills and closes.
constexpr const char* server_header_status = "</td><td width=\"18%\" nowrap>";
constexpr const char* server_header_dsk_spa = "</td><td width=\"27%\" nowrap>";
constexpr const char* server_header_mem = "</td><td width=\"15%\" nowrap>";
constexpr const char* server_header_end = "</td></tr><tr class=\"jobInfo\"><td nowrap>";

// A fixed-width text field of a record, up to its terminator.
template <std::size_t N>
std::string recordText(const char (&field)[N])
{
    // The search stops at N, so a field filled to its last byte without a terminator gives all N
    // characters and is not read past its end.
    return std::string(field, std::find(field, field + N, '\0'));
}

// The section title of a module type; null for types that are not shown.
int moduleTitleKey(std::uint32_t type)
{
    // Type 4 and values above 5 give 0, on which drawServerDetails skips the module.
    switch (type) {
    case 0:
        return 103;
    case 1:
        return 101;
    case 2:
        return 98;
    case 3:
        return 100;
    case 5:
        return 102;
    default:
        return 0;
    }
}

}  // namespace

// Returns the rest of a table row whose current-job cell the caller has already opened: the first
// text closes that cell, and state, disk space and memory follow. The caller closes the row.
// drawServerRow and drawServerInfo both rely on this, so a change in the cells here must be
// matched in both of their headings.
std::string webmonitor::serverStatusCells(nrCServer& server)
{
    const tag_nrServer& record = *server.Server();
    const LinkContext link = linkContext();
    std::string out;
    if (record.CurrentJob == 0) {
        out += langText(82) + "</td>";
    } else {
        // A job whose name cannot be found gets text 81 without a link; an empty name still counts
        // as found.
        const std::optional<std::string> name = currentJobName(static_cast<std::uint32_t>(record.CurrentJob));
        if (!name) {
            out += langText(81) + "</td>";
        } else {
            out += "<a href=\"" + escapeHtml(buildCommandUrl(link, kCmdGetJobDetails, formatHandle(record.CurrentJob))) +
                   "\" class=\"jobLink\">" + escapeHtml(*name) + "</a></td>";
        }
    }
    const StateBox box = serverStateBox(record.CurStatus, server.IsAvailable());
    out += stateBoxCell(box, langText(box.labelKey));
    out += diskSpaceCell(record.SysInfo.WorkDiskSPace);
    out += memoryCell(record.SysInfo.TotalMemoryF, record.SysInfo.TotalMemory);
    return out;
}

// Looks in up to three places: the loaded monitor, the names already asked for, then a GetJobInfo
// request for this one job. No value means the job was not found.
std::optional<std::string> webmonitor::currentJobName(std::uint32_t handle)
{
    // A server list names a few jobs: it does not load the table of all.
    if (monitorLoaded_) {
        // With the monitor loaded its answer is final: a miss here does not go on to the manager.
        QVString::CStr name;
        if (!getMonitor()->JobName(static_cast<unsigned int>(handle), name))
            return std::nullopt;
        return std::string(name.Data() != nullptr ? name.Data() : "");
    }
    const auto known = currentJobNames_.find(handle);
    if (known != currentJobNames_.end())
        return known->second;
    std::optional<std::string> name;
    nrManagerApi22* api = client_ ? client_->ManagerApi22 : nullptr;
    nrCJobInfo info;
    if (api != nullptr && api->GetJobInfo(handle, info) && info.Job() != nullptr)
        name = fieldText(info.Job()->Name);
    // Misses are stored too, so ten servers on one unknown job cost one request and not ten.
    currentJobNames_.emplace(handle, name);
    return name;
}

// Paints the whole list page. The rows of the list serve only for sorting and for their handles;
// drawServerRow fetches the full record of each server, so a list of 20 servers makes 21 manager
// requests, plus those for job names. The caller must have set client_ and its ManagerApi.
void webmonitor::drawServerList(const wchar_t* status)
{
    nrCServerList list;
    // A failed request leaves the list empty.
    client_->ManagerApi->GetServerList(list);
    if (list.ListCount() == 0) {
        printHtmlHead(getLangKeyStr(179));
        print("<h2>" + langText(179) + "</h2>\n");
        printHtmlEnd();
        return;
    }
    printHtmlHead(L"");
    if (status != nullptr)
        printStatus(status);
    std::vector<tag_QvlSrvList> rows;
    rows.reserve(static_cast<std::size_t>(list.ListCount()));
    for (int i = 0; i < list.ListCount(); ++i)
        rows.push_back(list[i]);
    // qsort moves rows as raw bytes, so tag_QvlSrvList must stay a plain struct without owning
    // members.
    std::qsort(rows.data(), rows.size(), sizeof(tag_QvlSrvList), ServerCompareFct);
    print("<div class=\"jobInfo\"><table class=\"jobInfo\" border=\"0\" cellpadding=\"1\" cellspacing=\"1\" "
          "summary=\"Server List\" width=\"100%\"><tbody>");
    std::string header = "<tr class=\"jobInfoTitle\">";
    // Pairs of width in percent and text key. The widths add up to 100, and the six columns must
    // match the cells of drawServerRow and the colspan of its error row.
    const std::pair<int, int> columns[] = {{20, 75}, {30, 77}, {8, 78}, {12, 79}, {15, 80}, {15, 76}};
    for (const auto& [width, key] : columns)
        header += "<td width=\"" + std::to_string(width) + "%\" align=\"center\" nowrap>" + langText(key) + "</td>";
    print(header + "</tr>");
    // Counting starts at 0, so the first row gets the class EVEN.
    for (std::size_t i = 0; i < rows.size(); ++i)
        drawServerRow(rows[i].Handle, i % 2 == 0);
    print("</tbody></table></div>");
    printHtmlEnd();
}

void webmonitor::drawServerRow(const tag_GMAC& handle, bool even)
{
    nrCServer server(nullptr);
    if (!client_->ManagerApi->GetServer(handle, server)) {
        // Stands where the row would be: a whole row of the table.
        print("<tr><td colspan=\"6\"><h2>" + langText(177) + "</h2></td></tr>\n");
        return;
    }
    const std::string id = formatServerId(handle);
    const std::string url = buildCommandUrl(linkContext(), kCmdGetServerDetails, id);
    print(std::string("<tr class=\"") + (even ? "EVEN" : "ODD") + "\"><td nowrap=\"nowrap\"><a href=\"" +
          escapeHtml(url) + "\" target=\"_self\" class=\"jobLink\">" + escapeHtml(server.Name()) + "</a></td><td>" +
          serverStatusCells(server));
    // Prints the sixth cell itself instead of returning text, so it must come after the other five
    // are printed and before the row is closed.
    drawServerControls(id, server, false);
    print("</tr>\n");
}

// Prints exactly one table cell in all three cases. The list and the title bar count on it, so
// even a user without rights gets an empty cell.
void webmonitor::drawServerControls(const std::string& id, nrCServer& server, bool edit)
{
    const LinkContext link = linkContext();
    const std::string open = "<td width=\"28%\" align=\"right\"><div class=\"jNav\"><table border=\"0\" cellpadding=\"1\" "
                             "cellspacing=\"1\" class=\"jNav\">";
    const std::string close = "</tr></table></div></td>";
    // The submit button works only inside the edit form, which is why paintServerEditForm calls
    // drawServerInfo after opening that form. Its name "save" is the variable that
    // editServerAttributes tests.
    if (edit) {
        print(open + "<tr align=\"center\"><td><input type=\"submit\" value=\"" + langText(206) +
              "\" name=\"save\" class=\"aButton\"></td><td><a href=\"" +
              escapeHtml(buildCommandUrl(link, kCmdGetServerDetails, id)) + "\" target=\"_self\">" + langText(208) +
              "</a></td>" + close);
        return;
    }
    // This only decides what is shown; the commands check the rights again through
    // serverChangeAllowed when they arrive.
    if (!isAuthenticated() || !isAdministrator()) {
        print("<td></td>");
        return;
    }
    std::string cell = open + "<tr align=\"center\" nowrap=\"nowrap\"><td><a href=\"" +
                       escapeHtml(buildCommandUrl(link, kCmdEditServerAttributes, id)) + "\">" + langText(197) +
                       "</a></td>";
    // The delete button is offered only while the server's state is 0.
    if (server.Server()->CurStatus == 0) {
        // Deleting changes the manager: a POST form with the form token.
        cell += commandFormCell(kCmdDelServer, id, 200, 96);
    }
    print(cell + close);
}

// Prints the title bar and the one-row status table, for the details page and the edit page alike.
// It requests the record anew from the handle, apart from the one its caller holds. When that
// fails it prints a message in place of the table and the caller goes on with the page.
void webmonitor::drawServerInfo(const tag_GMAC& handle, bool edit)
{
    nrCServer server(nullptr);
    if (!client_->ManagerApi->GetServer(handle, server)) {
        print("<h2>" + langText(177) + "</h2>\n");
        return;
    }
    const std::string id = formatServerId(handle);
    const std::string url = buildCommandUrl(linkContext(), kCmdGetServerDetails, id);
    print("<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\"><tr><td><table width=\"100%\" "
          "border=\"0\" cellspacing=\"0\" cellpadding=\"2\" class=\"jobFrm\"><tr><td><table width=\"100%\" border=\"0\" "
          "cellpadding=\"0\" cellspacing=\"0\" class=\"jobTitle\"><tr><td width=\"72%\">&nbsp;&nbsp;<a href=\"" +
          escapeHtml(url) + "\" target=\"_self\" class=\"jLink\">" + escapeHtml(server.Name()) + "</a></td>");
    drawServerControls(id, server, edit);
    print("</tr></table></td></tr>");
    // The four heading widths, 40, 18, 27 and 15 percent, add up to 100 and stand over the four
    // cells that serverStatusCells completes.
    print("<tr><td><table width=\"100%\" border=\"0\" cellpadding=\"2\" cellspacing=\"1\"><tr class=\"jobInfoTitle\"><td "
          "width=\"40%\" nowrap>" + langText(77) + server_header_status + langText(78) + server_header_dsk_spa +
          langText(79) + server_header_mem + langText(80) + server_header_end + serverStatusCells(server) + "</tr>");
    print("</table></td></tr></table></td></tr><tr><td>&nbsp;</td></tr></table>");
}

// Prints a complete page, head to end, so call it before any other output and return right after
// it.
void webmonitor::printInformationNotAvailable()
{
    printHtmlHead(getLangKeyStr(177));
    print("<h2>" + langText(177) + "</h2>\n");
    printHtmlEnd();
}

void webmonitor::drawServerDetails(const std::string& value, const wchar_t* status)
{
    tag_GMAC handle{};
    // The id is parsed before the head is printed, because printInformationNotAvailable prints a
    // head of its own.
    if (!parseServerId(handle, value.c_str())) {
        printInformationNotAvailable();
        return;
    }
    printHtmlHead(L"");
    if (status != nullptr)
        printStatus(status);
    nrCServer server(nullptr);
    if (!client_->ManagerApi->GetServer(handle, server)) {
        print("<h2>" + langText(177) + "</h2>\n");
        printHtmlEnd();
        return;
    }
    drawServerInfo(handle, false);
    // A reference into server, valid only as long as that object lives.
    const tag_nrServer& record = *server.Server();
    // The text goes out as given, so record texts must be escaped by the caller of this lambda.
    const auto row = [&](int key, const std::string& text) {
        print(std::string(details_info_title) + langText(key) + ":" + details_info_value + text + details_info_end);
    };
    print(server_sections_start);
    print(details_section);
    print(std::string(details_header) + langText(83) + details_header_end);
    row(84, escapeHtml(recordText(record.SysInfo.User)));
    row(85, escapeHtml(recordText(record.SysInfo.IPAddress)));
    row(86, escapeHtml(server.Name()));
    row(87, escapeHtml(recordText(record.SysInfo.Platform)));
    row(88, std::to_string(static_cast<std::uint32_t>(record.SysInfo.NumCpus)));
    char perf[64];
    std::snprintf(perf, sizeof perf, "%.1f", static_cast<double>(record.PerfIndex));
    row(89, perf);
    print(details_section_end);

    print(details_section);
    print(std::string(details_header) + langText(97) + details_header_end);
    nrCModuleInfoList modules;
    // The null test must stand first, as the request goes through that pointer. A missing
    // interface, a failed request and an empty list all end the page here, without the plug-ins
    // and the schedule. The closing calls repeat those at the end of the method, so a change in
    // the section layout must be made in both places.
    if (client_->ManagerApi22 == nullptr || !client_->ManagerApi22->GetServerModInfo(handle, modules) ||
        modules.ListCount() == 0) {
        // No modules: the page ends after their heading, whole.
        print(details_section_end);
        print(server_sections_end);
        printHtmlEnd();
        return;
    }
    for (int i = 0; i < modules.ListCount(); ++i) {
        const tag_nrModuleInfo& module = modules[i];
        const int title = moduleTitleKey(module.Type);
        if (title == 0)
            continue;
        const std::string name = escapeHtml(recordText(module.Name));
        print(std::string(details_info_section_title) + langText(title) + details_info_section_title_end);
        char version[128];
        // Version 4, 2, 1 with build 310 reads "4.2.1 (", text 105, " 310)". snprintf cuts the
        // result at 127 characters if the translated text is long.
        std::snprintf(version, sizeof version, "%u.%u.%u (%s %u)", module.VersionMajor, module.VersionMinor,
                      module.VersionPoint, langText(105).c_str(), module.VersionBuild);
        print(std::string(details_info_title) + name + " " + langText(104) + details_info_value + version +
              details_info_end);
        // The path row is left out when the module reports no path.
        const std::string path = recordText(module.ModulePath);
        if (!path.empty())
            print(std::string(details_info_title) + name + " " + langText(106) + details_info_value +
                  escapeHtml(path) + details_info_end);
    }
    // This title appears even when the server has no plug-ins; a plug-in that GetPlugin cannot
    // deliver is skipped without a message.
    print(std::string(details_info_section_title) + langText(99) + details_info_section_title_end);
    for (int i = 0; i < server.PluginCount(); ++i) {
        NRAPI_DESCRIPTOR plugin;
        if (server.GetPlugin(i, plugin))
            print(std::string(details_info_title) + escapeHtml(recordText(plugin.Name)) + details_info_value +
                  escapeHtml(recordText(plugin.Description)) + details_info_end);
    }
    print(details_section_end);

    print(details_section);
    print(std::string(details_header) + langText(167) + details_header_end);
    // The grid is read-only here; the edit form passes false to the same helper.
    print(scheduleGridHtml(record.ServerSchedule, true));
    print(details_section_end);
    print(server_sections_end);
    printHtmlEnd();
}

std::string webmonitor::scheduleGridHtml(const tag_QvlSrvSchedule& schedule, bool readOnly)
{
    ScheduleLabels labels{langText(157), langText(158), langText(159), {}};
    // The day names are the consecutive texts 160 to 166: d = 0 takes 160 and d = 6 takes 166.
    // Renumbering one of them breaks this loop.
    for (int d = 0; d < 7; ++d)
        labels.days[d] = langText(160 + d);
    return scheduleGrid(schedule.Days, readOnly, language_ == 1, labels);
}

// Runs one server command and returns the status text to show, or null when there is none. Rights
// are tested first, then the id, then the manager connection, so a refused request learns nothing
// about the other two.
const wchar_t* webmonitor::processServerCommand(const std::string& value, int opcode)
{
    // Nothing reaches the manager unless an administrator posted the form
    // from a page of this server.
    if (!serverChangeAllowed())
        return getLangKeyStr(222);
    tag_GMAC handle{};
    if (!parseServerId(handle, value.c_str()))
        return getLangKeyStr(172);
    if (!client_ || client_->ManagerApi == nullptr)
        return getLangKeyStr(223);
    nrManagerApi* api = client_->ManagerApi;
    switch (opcode) {
    case kCmdResetIndex:
        // The lambda captures locals by reference, so it must have run by the time
        // withQueueControl returns.
        return withQueueControl([&] { return api->ResetServerIndex(handle); }, 71);
    case kCmdDelServer:
        return withQueueControl([&] { return api->DeleteServer(handle); }, 74);
    default:
        // An unknown opcode stops a build with asserts; with NDEBUG set it returns null and
        // nothing has been sent to the manager.
        assert(false && "Operation is unsupported.");
        return nullptr;
    }
}
