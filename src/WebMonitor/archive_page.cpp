// The archive page: the jobs the manager keeps in its archive, each with the
// commands that bring it back into the queue or delete it, for its owner and
// the administrators.
#include <string>

#include "commands.h"
#include "handle_text.h"
#include "html_text.h"
#include "nr_client.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "webmonitor.h"

namespace {

constexpr const char* archive_job_header =
    "<table width=\"100%\" border=\"0\" cellspacing=\"0\"  cellpadding=\"0\"><tr><td><table width=\"100%\" "
    "border=\"0\" cellspacing=\"0\" cellpadding=\"2\" class=\"jobFrm\">";
// The first column fragment opens the job table and its title row; each later one closes the cell
// before it, so the fragments only fit together in this order.
constexpr const char* archive_job_header_job =
    "<tr><td><table class=\"jobInfo\" width=\"100%\" border=\"0\" cellpadding=\"2\" cellspacing=\"1\"><tr "
    "class=\"jobInfoTitle\"><td width=\"14%\">";
constexpr const char* archive_job_header_owner = "</td><td width=\"13%\">";
constexpr const char* archive_job_header_desc = "</td><td width=\"20%\">";
constexpr const char* archive_job_header_type = "</td><td width=\"13%\">";
constexpr const char* archive_job_header_submitted = "</td><td width=\"20%\">";
constexpr const char* archive_job_header_completed = "</td><td width=\"20%\">";
constexpr const char* archive_job_header_end = "</td></tr>";
// Closes the title row's table and its row; the rows of the jobs belong to
// the same table, so it is printed after them.
constexpr const char* archive_job_end = "</table></td></tr>";
// Closes the frame table, adds a blank row, then ends the outer table and the page itself, which
// is why drawArchiveList makes no other call to end the page.
constexpr const char* archive_job_final = "</table></td></tr><tr><td>&nbsp;</td></tr></table></body></html>";

}  // namespace

// Fetches the whole archive list and looks the handle up in it. An unknown job, a missing
// connection and a failed fetch give the same empty string, so a caller must not take an empty
// result for a user's name.
std::string webmonitor::archivedJobOwner(std::uint32_t handle)
{
    nrCArchJobList list;
    if (!client_ || client_->ManagerApi22 == nullptr || !client_->ManagerApi22->GetJobArchiveList(list))
        return "";
    const int row = list.FindJob(handle);
    return row < 0 ? "" : fieldText(list[row].User);
}

void webmonitor::drawArchiveList(const wchar_t* status)
{
    printHtmlHead(L"");
    if (status != nullptr)
        printStatus(status);
    print(archive_job_header);
    // Pairs each column fragment with the id of its title text; the order must match the order of
    // the cells in archiveRow. The command cell at the end of a row has no title.
    const std::pair<const char*, int> titles[] = {
        {archive_job_header_job, 115},       {archive_job_header_owner, 116},
        {archive_job_header_desc, 117},      {archive_job_header_type, 118},
        {archive_job_header_submitted, 119}, {archive_job_header_completed, 120}};
    for (const auto& [fragment, key] : titles)
        print(fragment + langText(key));
    print(archive_job_header_end);

    nrCArchJobList list;
    // Without a list the job table is closed first, so that the message lands in a row of the
    // surrounding frame table. An archive that is merely empty takes the normal path and shows the
    // title row alone.
    if (!client_ || client_->ManagerApi22 == nullptr || !client_->ManagerApi22->GetJobArchiveList(list)) {
        print(archive_job_end);
        print("<tr><td>" + langText(121) + "</td></tr>");
        print(archive_job_final);
        return;
    }
    const int count = list.ListCount();
    for (int i = 0; i < count; ++i)
        print(archiveRow(i, list[i]));
    print(archive_job_end);
    print(archive_job_final);
}

std::string webmonitor::archiveRow(int index, const tag_QvlArchJobList& row)
{
    // Kept unescaped because it is compared with userName_ below; escaping happens only where it
    // is written into the page.
    const std::string user = fieldText(row.User);
    std::string text = std::string("<tr class=\"") + (index % 2 == 0 ? "ODD" : "EVEN") + "\"><td>" +
                       escapeHtml(fieldText(row.Name)) + "</td><td>" + escapeHtml(user) + "</td><td>" +
                       escapeHtml(fieldText(row.Description)) + "</td><td>" + escapeHtml(fieldText(row.PlugName)) +
                       " " + langText(176) + std::to_string(row.PlugVersion) + "</td><td>" +
                       wideToAsciiText(formatDateTime(row.Submission)) + "</td><td>" +
                       wideToAsciiText(formatDateTime(row.EndJob)) + "</td>";
    // The commands are offered to whoever may run them: the owner and the
    // administrators, never an unauthenticated request.
    if (isAuthenticated() && (user == userName_ || isAdministrator())) {
        // The handle text becomes the value of both buttons, so pressing one posts for example
        // DELARCH with this job's handle.
        const std::string handle = formatHandle(row.Handle);
        text += "<td><div class=\"jNav\"><table border=\"0\" cellpadding=\"1\" cellspacing=\"1\" class=\"jNav\"><tr "
                "align=\"center\"><td>" + commandButtonForm(kCmdActArch, handle, "", 122, 123) + "</td><td>" +
                commandButtonForm(kCmdDelArch, handle, "", 124, 125) + "</td></tr></table></div></td>";
    }
    return text + "</tr>\n";
}
