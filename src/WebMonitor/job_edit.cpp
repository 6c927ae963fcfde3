// The job edit page: the form of a job's settings with its server and
// dependency lists, list moves that change only the form, and the save,
// which needs the job's owner or an administrator, a POST with the form
// token from a page of this server, and an unchanged job since the form was
// painted.
#include <cstring>
#include <string>
#include <unordered_map>

#include "cookies.h"
#include "details_fragments.h"
#include "handle_text.h"
#include "html_text.h"
#include "job_digest.h"
#include "job_edit_fields.h"
#include "job_rows.h"
#include "nr_client.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_monitor.h"
#include "nr_srvgroup.h"
#include "server_ids.h"
#include "webmonitor.h"

namespace {

// Whether the manager refused a save in this request (a CGI program serves
// one request), and its reason, shown under the page's status line (the
// status says the save failed in the page's language; the manager's own
// reason comes as the manager words it, when it gives one).
bool g_saveRefused = false;
// Stays empty when the manager gives no reason; the page then prints only its status line.
std::string g_saveRefusal;

constexpr const char* attribute_title = "<tr class=\"jobInfo\"><td align=\"right\" nowrap>";
constexpr const char* attribute_end = "</td></tr>";

// Text fields of the notification record hold at most 127 characters, the
// group name at most 255.
constexpr std::size_t kNotifyTextMax = 127;
// Both limits are tested in saveJobAttributes before a record changes, because setField would cut
// a longer text without telling the user.
constexpr std::size_t kGroupNameMax = 255;

// Copies a text into a fixed field, cuts it to leave room for a zero and clears the whole rest, so
// no bytes of a longer old value remain. In a field of 8, "abcdefghij" becomes "abcdefg" and one
// zero; "abc" is followed by five zeros.
template <std::size_t N>
void setField(char (&field)[N], const std::string& text)
{
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

}  // namespace

// A variable that was not posted and one posted empty both give an empty string; callers that must
// tell them apart use postedVariable.
std::string webmonitor::requestVariable(const char* name) const
{
    const auto found = requestVariables_.find(name);
    return found == requestVariables_.end() ? std::string() : found->second;
}

// An empty optional means the name was absent from the request. jobFormFromPost needs the
// difference: an absent field keeps the job's value, while a field the user emptied stays empty.
std::optional<std::string> webmonitor::postedVariable(const char* name) const
{
    const auto found = requestVariables_.find(name);
    if (found == requestVariables_.end())
        return std::nullopt;
    return found->second;
}

// Handles each request of the edit form: the first display, a list move or a save. Once a job is
// returned, the monitor's access has to be given back on every path: a finished save does it here,
// and the other paths end in paintJobEditForm, which does it last.
void webmonitor::editJobAttributes(const std::string& value)
{
    // A browser posts the name of the pressed submit button only, so a non-empty value tells which
    // button was used. Should several be present, the branches below let a save win over a list
    // move, and servers over dependencies.
    const bool save = !requestVariable("save").empty();
    const bool saveRestart = !requestVariable("saveRestart").empty();
    const bool assignServer = !requestVariable("assignJobServer").empty();
    const bool removeServer = !requestVariable("removeJobServer").empty();
    const bool addDepend = !requestVariable("addJobDepend").empty();
    const bool removeDepend = !requestVariable("removeJobDepend").empty();

    nrCMonitorImp* monitor = getMonitor();
    nrCJob* job = lockJobOrShowError(value);
    if (job == nullptr)
        return;

    JobEditLists lists{requestVariable("jobServersAssignedList"), requestVariable("jobServersAvailableList"),
                       requestVariable("jobDependAssignedList"), requestVariable("jobDependAvailableList")};
    // Two empty texts mean that the request carried no lists, as on first display, so they are
    // built from the job. One empty text is a normal state: with every server assigned, only the
    // available list is empty, and the posted pair must stand or the user's moves would be lost.
    if (lists.assignedServers.empty() && lists.availableServers.empty()) {
        std::vector<std::string> assigned, available;
        for (const ServerEntry& entry : getServerEntries()) {
            // A server whose row exists but is not active counts as available. applyJobAttributes
            // uses the same test when it decides which servers to add, so the two must stay in
            // step.
            const tagQvlJobServer* row = job->GetServer(entry.handle);
            (row != nullptr && row->SrvActive ? assigned : available).push_back(entry.idText);
        }
        addListItems(lists.assignedServers, assigned);
        addListItems(lists.availableServers, available);
    }
    // The same rule as for the servers: the job is consulted only when neither dependency list was
    // posted.
    if (lists.currentDepends.empty() && lists.availableDepends.empty()) {
        // The jobs of the table the page already holds.
        std::vector<std::string> current, available;
        for (int i = 0, count = monitor->JobCount(); i < count; ++i) {
            const unsigned int handle = monitor->JobHandle(i);
            if (handle == 0xFFFFFFFFu)
                continue;
            (job->FindDependency(handle) >= 0 ? current : available).push_back(formatHandle(handle));
        }
        addListItems(lists.currentDepends, current);
        addListItems(lists.availableDepends, available);
    }

    // A list move and a save refused for its values paint back what the
    // user typed, with the digest of the form the user started from, so
    // that a change by another session since then is still found at the
    // save.
    const wchar_t* status = nullptr;
    // Stays false on first display and when a save is refused for missing rights or a changed job;
    // the settings are then painted from the job itself.
    bool typed = false;
    if (save || saveRestart) {
        status = saveJobAttributes(*job, lists, saveRestart);
        if (status == nullptr) {
            // This path never reaches paintJobEditForm, so access is released here, before the
            // details page is drawn.
            monitor->UnlockAccess();
            drawJobDetails(value);
            return;
        }
        // Compares pointers, not texts: it relies on getLangKeyStr giving the same pointer for key
        // 65 each time. A refusal under another key does not bring the typed settings back.
        typed = status == getLangKeyStr(65);
    } else if (assignServer || removeServer) {
        // Both list boxes post under this one name, so the button alone sets the direction. A
        // server selected in the assigned column while the add button is pressed is already in the
        // target list and is not entered twice.
        const std::string selected = requestVariable("jobServersOpList");
        if (assignServer)
            moveListItems(selected, lists.assignedServers, lists.availableServers);
        else
            moveListItems(selected, lists.availableServers, lists.assignedServers);
        typed = true;
    } else if (addDepend || removeDepend) {
        const std::string selected = requestVariable("jobDependOpList");
        if (addDepend)
            moveListItems(selected, lists.currentDepends, lists.availableDepends);
        else
            moveListItems(selected, lists.availableDepends, lists.currentDepends);
        typed = true;
    }
    printHtmlHead(L"");
    if (status != nullptr) {
        printStatus(status);
        // The reason is the manager's own text, so it is escaped before it enters the page.
        if (!g_saveRefusal.empty())
            print("<div class=\"status\"><p>" + escapeHtml(g_saveRefusal) + "</p></div>");
    }
    // Example: the form was opened at priority 50 and another session then set 60. A list move
    // repaints with the digest for 50, so the later save is refused with key 67. A fresh digest
    // here would let that save overwrite the 60 unnoticed. When the typed values are dropped, the
    // form shows the job as it is now, and a new digest belongs to it.
    const std::string postedDigest = requestVariable("md5");
    if (typed)
        paintJobEditForm(*job, value, lists,
                         jobFormFromPost([this](const char* name) { return postedVariable(name); },
                                         jobFormFromJob(*job)),
                         postedDigest.empty() ? jobDigest(*job) : postedDigest);
    else
        paintJobEditForm(*job, value, lists, jobFormFromJob(*job), jobDigest(*job));
}

// Returns null when the job was saved, else the status text to show. The checks run in the order
// rights, digest, values, and the job's record is not written until all have passed.
const wchar_t* webmonitor::saveJobAttributes(nrCJob& job, const JobEditLists& lists, bool restart)
{
    // Only a POST with the form token from a page of this server, by the
    // job's owner or an administrator.
    if (!changeAllowed() || !isAuthenticated())
        return getLangKeyStr(222);
    const bool administrator = isAdministrator();
    // The test for an empty user name matters: without it, a session with no name would match a
    // job whose User field is empty and pass as its owner.
    if (!administrator && (userName_.empty() || fieldText(job.Job()->User) != userName_))
        return getLangKeyStr(222);
    // Has to run before applyJobAttributes, which changes the description, priority and flags that
    // the digest is made of.
    if (!verifyJobDigest(job, requestVariable("md5")))
        return getLangKeyStr(67);

    // Every posted value is checked before anything is sent.
    tag_XmlJob& record = *job.Job();
    const std::optional<std::int32_t> nthTask =
        nthTaskFromText(requestVariable("jobNotifyProgressNthTask"), record.Alerts.NthTask);
    const std::optional<std::int32_t> priority = priorityFromText(requestVariable("jobPriority"));
    // Starts as 0 rather than empty, so that a job of version 229 or lower, whose form has no
    // limit field, is not refused by the test below.
    std::optional<std::int32_t> serverLimit = 0;
    if (record.Version > 229) {
        const auto* second = dynamic_cast<nrCJob2*>(&job);
        serverLimit =
            serverLimitFromText(requestVariable("jobServerLimit"), second != nullptr ? second->SrvLimitCount : 0);
    }
    const std::string emailFrom = requestVariable("jobNotifyAlertEmailFrom");
    const std::string emailTo = requestVariable("jobNotifyAlertEmailTo");
    const std::string emailServer = requestVariable("jobNotifyAlertEmailServer");
    const std::string group = requestVariable("jobServerGroup");
    // The first three tests ask whether a value is present, not whether it is zero: priority "0"
    // passes, while "101" gives an empty optional and is refused. Lengths are in bytes, so an
    // address with 64 two-byte characters counts 128 and is refused. The group's length matters
    // only above version 299, since it is not stored below that.
    if (!nthTask || !priority || !serverLimit || emailFrom.size() > kNotifyTextMax ||
        emailTo.size() > kNotifyTextMax || emailServer.size() > kNotifyTextMax ||
        (record.Version > 299 && group.size() > kGroupNameMax))
        return getLangKeyStr(65);

    // Queue control is given back on every path. A job the manager refused
    // to take is reported with the manager's reason and the values typed;
    // the other calls' outcomes are not, the details page shows the job as
    // it is.
    g_saveRefused = false;
    g_saveRefusal.clear();
    // The callback's result depends on g_saveRefused, which saveJob sets when SetJob fails. Key 65
    // is the one editJobAttributes looks for when it decides to paint the typed values again.
    return withQueueControl(
        [&] {
            applyJobAttributes(job, lists, restart, JobNumbers{*priority, *serverLimit, *nthTask}, group);
            return !g_saveRefused;
        },
        65);
}

// Writes the checked values into the job's record, sends the job once through saveJob, then
// changes the server assignments with one manager call per server. The caller must have checked
// the numbers and text lengths and must hold queue control.
void webmonitor::applyJobAttributes(nrCJob& job, const JobEditLists& lists, bool restart, const JobNumbers& numbers,
                                    const std::string& group)
{
    nrManagerApi* api = client_->ManagerApi;
    tag_XmlJob& record = *job.Job();
    // A description with line ends cannot travel in a request line: it is
    // stored in the record and goes with the job document below.
    const std::string description = normalizeLineEnds(requestVariable("jobDescription"));
    if (!job.SetDescription(description.c_str()))
        setField(record.Description, description);
    job.SetPriority(numbers.priority);
    // Starts from the job's present flags, so bits the form has no box for are carried over.
    record.Flags = jobFlagsFromForm(job.Flags(), isTicked(requestVariable("jobOverrideTaskBlocking")),
                                    isTicked(requestVariable("jobEnableTaskBlocking")),
                                    isTicked(requestVariable("jobUseAllServers")));
    if (record.Version > 229) {
        // The limit is a member of nrCJob2, so an object that is not one is left alone, whatever
        // its version says.
        if (auto* second = dynamic_cast<nrCJob2*>(&job))
            second->SrvLimitCount = numbers.serverLimit;
    }
    if (record.Version > 299) {
        if (auto* third = dynamic_cast<nrCJob3*>(&job))
            setField(third->AssignedSrvGrp, group);
    }
    // A reference into the job's record: the assignments below change the job that saveJob sends.
    tag_NotifyData& alerts = record.Alerts;
    alerts.Enabled = isTicked(requestVariable("jobNotifyEnable")) ? 1 : 0;
    alerts.Flags = notifyFlagsFromForm(alerts.Flags, isTicked(requestVariable("jobNotifyFailures")),
                                       isTicked(requestVariable("jobNotifyProgress")),
                                       isTicked(requestVariable("jobNotifyCompletion")),
                                       isTicked(requestVariable("jobNotifySendEmail")));
    alerts.NthTask = numbers.nthTask;
    setField(alerts.EmailFrom, requestVariable("jobNotifyAlertEmailFrom"));
    setField(alerts.EmailTo, requestVariable("jobNotifyAlertEmailTo"));
    setField(alerts.EmailServer, requestVariable("jobNotifyAlertEmailServer"));

    // The posted list is the complete new set, so the old entries go first. If the job depended on
    // A and B and the user removed A, the list holds only B; without the deletion A would stay.
    // The record keeps its own count, which is reset along with the collection.
    job.Dependencies().Delete(0, job.Dependencies().Count());
    record.DependCount = 0;
    for (const std::string& entry : splitList(lists.currentDepends))
        job.AddDependency(parseHandle(entry.c_str()));

    // The job goes out before the server changes, so that a refusal ends the method with the
    // server assignments untouched.
    saveJob(job, restart);
    if (g_saveRefused)
        return;

    const std::uint32_t handle = job.Handle();
    // Servers in the available list are those the job should not have. Only those with a row in
    // the job cause a call, and an entry that does not parse is passed over.
    for (const std::string& entry : splitList(lists.availableServers)) {
        tag_GMAC server{};
        if (parseServerId(server, entry.c_str()) && job.GetServer(server) != nullptr)
            api->DelJobServer(handle, server);
    }
    for (const std::string& entry : splitList(lists.assignedServers)) {
        tag_GMAC server{};
        if (!parseServerId(server, entry.c_str()))
            continue;
        // Active rows need no call: with A and B in the list and A already active, only B is sent.
        // A row that exists but is inactive is sent again.
        const tagQvlJobServer* row = job.GetServer(server);
        if (row == nullptr || !row->SrvActive)
            api->AddJobServer(handle, server);
    }
}

// Sends the changed job to the manager and leaves a failure in g_saveRefused and g_saveRefusal for
// the callers to read. Dependencies and settings must be in the job by now; applyJobAttributes
// makes its server calls afterwards.
void webmonitor::saveJob(nrCJob& job, bool restart)
{
    nrManagerApi* api = client_->ManagerApi;
    job.Save();
    // A running job is suspended around the rewrite and resumed after it,
    // whatever the rewrite's outcome.
    const std::optional<unsigned short> state = reportedJobState(api, job.Handle());
    // True only if this call itself suspended the job, so the resume below never touches a job
    // that was in another state, whose state was not reported, or whose suspension failed.
    const bool suspended = state && (*state == 2 || *state == 4) && api->SuspendJob(job.Handle(), true);
    if (!api->SetJob(job, restart)) {
        // Read directly after the failed call, before the resume below makes another call on the
        // same interface.
        const char* why = api->GetLastErrorMsg();
        g_saveRefused = true;
        g_saveRefusal = why != nullptr ? why : "";
    }
    if (suspended)
        api->SuspendJob(job.Handle(), false);
}

// Gives the form's values as the job has them now. They are painted directly, or serve as the base
// over which jobFormFromPost lays the posted fields.
JobFormValues webmonitor::jobFormFromJob(nrCJob& job)
{
    const tag_XmlJob& record = *job.Job();
    JobFormValues values;
    values.description = job.Description() != nullptr ? job.Description() : "";
    values.priority = priorityText(job.Priority());
    // These three masks must match those in jobFlagsFromForm, or a save without any edit would
    // change the flags.
    values.overrideBlocks = (job.Flags() & 0x800) != 0;
    values.enableBlocks = (job.Flags() & 0x1000) != 0;
    values.allServers = (job.Flags() & 4) != 0;
    if (const auto* second = dynamic_cast<nrCJob2*>(&job))
        values.serverLimit = std::to_string(second->SrvLimitCount);
    else
        values.serverLimit = "0";
    if (const auto* third = dynamic_cast<nrCJob3*>(&job))
        values.group = fieldText(third->AssignedSrvGrp);
    const tag_NotifyData& alerts = record.Alerts;
    values.notifyEnable = alerts.Enabled != 0;
    values.notifyFlags = alerts.Flags;
    // Shows a stored value below 1 as 1, the same floor that nthTaskFromText applies when the form
    // is saved.
    values.nthTask = std::to_string(alerts.NthTask < 1 ? 1 : alerts.NthTask);
    values.emailFrom = fieldText(alerts.EmailFrom);
    values.emailTo = fieldText(alerts.EmailTo);
    values.emailServer = fieldText(alerts.EmailServer);
    return values;
}

// Prints the whole form and ends the page. It also releases the monitor's access, so the caller
// must not use the job afterwards.
void webmonitor::paintJobEditForm(nrCJob& job, const std::string& value, const JobEditLists& lists,
                                  const JobFormValues& values, const std::string& digest)
{
    const tag_XmlJob& record = *job.Job();
    const auto hidden = [&](const std::string& name, const std::string& text) {
        print("<input type=\"hidden\" name=\"" + name + "\" value=\"" + escapeHtml(text) + "\">");
    };
    // The program name is encoded for the URL first and then escaped for the attribute that holds
    // the URL.
    print("<form action=\"" + escapeHtml(std::string("/cgi-bin/") + encodeUrlComponent(programName_)) +
          "\" method=\"post\" accept-charset=\"UTF-8\">");
    // Names the edit command with the job's id as its value, so that the post leads back to the
    // same job.
    hidden(getStrFromOpCode(kCmdEditJobAttributes), value);
    print(sessionInputs());
    hidden("md5", digest);
    // All four lists travel in the form, because moves are not stored in the job before a save.
    // Without these fields, each move would start again from the job's own lists.
    hidden("jobServersAssignedList", lists.assignedServers);
    hidden("jobServersAvailableList", lists.availableServers);
    hidden("jobDependAssignedList", lists.currentDepends);
    hidden("jobDependAvailableList", lists.availableDepends);
    // The frame without its detail rows: its own table closes here, and the
    // sections follow as rows of the outer table.
    drawJobInfo(record, false, false, true, false, false, false, false, false);
    print("</tbody></table></td></tr>");

    // The box has no value attribute, so a browser posts "on" when it is ticked, which is what
    // isTicked expects.
    const auto checkBox = [&](int key, const char* name, bool ticked) {
        print(std::string(attribute_title) + langText(key) + ":</td><td><input name=\"" + name +
              "\" type=\"checkbox\"" + (ticked ? " checked" : "") + ">" + attribute_end);
    };
    const auto textField = [&](int key, const char* name, const std::string& text) {
        print(std::string(attribute_title) + langText(key) + ":</td><td><input name=\"" + name +
              "\" type=\"text\" class=\"tField\" size=\"50\" value=\"" + escapeHtml(text) + "\">" + attribute_end);
    };
    // Opens a section; each call needs a details_section_end printed after the section's rows.
    const auto sectionHead = [&](int key) {
        print(std::string(details_section) + details_header + langText(key) + details_header_end);
    };

    sectionHead(26);
    print(std::string(attribute_title) + langText(20) +
          ":</td><td><textarea name=\"jobDescription\" cols=\"52\" rows=\"3\" wrap=\"VIRTUAL\" class=\"tField\">" +
          escapeHtml(values.description) + "</textarea>" + attribute_end);
    std::string priority = std::string(attribute_title) + langText(14) +
                           ":</td><td><select name=\"jobPriority\" class=\"tField\" tabindex=\"2\">";
    priority += priorityOptions(values.priority) + "</select>" + langText(30) + attribute_end;
    print(priority);
    checkBox(31, "jobOverrideTaskBlocking", values.overrideBlocks);
    checkBox(32, "jobEnableTaskBlocking", values.enableBlocks);
    checkBox(33, "jobUseAllServers", values.allServers);
    // The version limits 229 and 299 also decide what saveJobAttributes checks and
    // applyJobAttributes stores, so a change here has to be made there too.
    if (record.Version > 229)
        textField(34, "jobServerLimit", values.serverLimit);
    if (record.Version > 299) {
        const std::string& assigned = values.group;
        // A blank choice comes first and is selected when the job has no group; choosing it posts
        // an empty text, which clears the group at the save.
        std::string select = std::string(attribute_title) + langText(35) +
                             ":</td><td><select name=\"jobServerGroup\" class=\"tField\" tabindex=\"2\">" +
                             (assigned.empty() ? "<option selected>" : "<option>") + "</option>";
        nrCServerGroupCollection groups;
        client_->ManagerApi->GetServerGroups(groups);
        unsigned int count = 0;
        nrCServerGroup* array = groups.GetServerGroups(count);
        for (unsigned int i = 0; array != nullptr && i < count; ++i) {
            const char* name = array[i].GetGroupName();
            const std::string groupName = name != nullptr ? name : "";
            // Case is ignored: a job assigned to "farm" selects the listed group "Farm", and the
            // next save stores the listed spelling.
            select += (::strcasecmp(groupName.c_str(), assigned.c_str()) == 0 ? "<option selected>" : "<option>") +
                      escapeHtml(groupName) + "</option>";
        }
        // The array is given back only after the loop, when the names have been copied into the
        // option text.
        nrCServerGroupCollection::ReleaseServerGroups(array);
        print(select + "</select>" + attribute_end);
    }
    print(details_section_end);

    sectionHead(27);
    checkBox(36, "jobNotifyEnable", values.notifyEnable);
    // The masks are those of notifyFlagsFromForm. Flags of 5, for example, tick failures and
    // completion (1 + 4) and leave progress and e-mail clear.
    checkBox(37, "jobNotifyFailures", (values.notifyFlags & 1) != 0);
    checkBox(38, "jobNotifyProgress", (values.notifyFlags & 2) != 0);
    checkBox(39, "jobNotifyCompletion", (values.notifyFlags & 4) != 0);
    textField(40, "jobNotifyProgressNthTask", values.nthTask);
    checkBox(41, "jobNotifySendEmail", (values.notifyFlags & 8) != 0);
    textField(42, "jobNotifyAlertEmailFrom", values.emailFrom);
    textField(43, "jobNotifyAlertEmailTo", values.emailTo);
    textField(44, "jobNotifyAlertEmailServer", values.emailServer);
    print(details_section_end);

    // Two lists side by side, both posting under one name, each with its
    // button.
    const auto listPair = [&](int section, int leftKey, int rightKey, const char* opList,
                              const std::string& available, const std::string& current, const char* addButton,
                              int addKey, const char* removeButton, int removeKey, auto&& optionText) {
        sectionHead(section);
        print("<tr><td><table width=\"100%\" border=\"0\"><tr align=\"center\" class=\"jobInfoTitle\"><td "
              "width=\"50%\" nowrap>" + langText(leftKey) + "</td><td width=\"50%\" nowrap>" + langText(rightKey) +
              "</td></tr><tr align=\"center\" class=\"jobInfo\">");
        const auto column = [&](const std::string& list, const char* id, const char* button, int key) {
            std::string text = std::string("<td nowrap><table border=\"0\" cellspacing=\"1\" cellpadding=\"2\"><tr><td>"
                                           "<select name=\"") + opList + "\" size=\"7\" multiple class=\"tField\" id=\"" +
                               id + "\">";
            for (const std::string& entry : splitList(list)) {
                // An entry without a text gets no option, but it remains in the hidden list field.
                // An assigned server that cannot be looked up is therefore invisible here, yet
                // still counts as assigned at the save.
                const std::optional<std::string> shown = optionText(entry);
                if (shown)
                    text += "<option value=\"" + escapeHtml(entry) + "\">" + escapeHtml(*shown) + "</option>";
            }
            // The button's name is the request variable that editJobAttributes tests to recognise
            // the move.
            text += std::string("</select></td></tr><tr><td align=\"center\"><div class=\"bNav\"><input name=\"") +
                    button + "\" type=\"submit\" id=\"" + button + "\" value=\"" + langText(key) +
                    "\"></div></td></tr></table></td>";
            print(text);
        };
        column(available, "addList", addButton, addKey);
        column(current, "removeList", removeButton, removeKey);
        print("</tr></table></td></tr>");
        print(details_section_end);
    };
    listPair(28, 46, 45, "jobServersOpList", lists.availableServers, lists.assignedServers, "assignJobServer", 47,
             "removeJobServer", 48, [&](const std::string& entry) -> std::optional<std::string> {
                 tag_GMAC server{};
                 nrCServer record(nullptr);
                 // Asks the manager for each server's name. An id that does not parse or a failed
                 // lookup hides the entry, while a server without a name is shown as an empty
                 // option.
                 if (!parseServerId(server, entry.c_str()) || !client_->ManagerApi->GetServer(server, record))
                     return std::nullopt;
                 return std::string(record.Name() != nullptr ? record.Name() : "");
             });
    nrCMonitorImp* monitor = getMonitor();
    // The names of the table's jobs, read once: a lookup by handle per
    // entry would search the whole table for each of its jobs.
    std::unordered_map<unsigned int, std::string> names;
    names.reserve(static_cast<std::size_t>(monitor->JobCount()));
    for (int i = 0, count = monitor->JobCount(); i < count; ++i) {
        QVString::CStr name;
        // A job whose name cannot be read is not entered, so the dependency lists below do not
        // show it.
        if (monitor->JobName(i, name))
            names.emplace(monitor->JobHandle(i), name.Data() != nullptr ? name.Data() : "");
    }
    listPair(29, 50, 49, "jobDependOpList", lists.availableDepends, lists.currentDepends, "addJobDepend", 51,
             "removeJobDepend", 52, [&](const std::string& entry) -> std::optional<std::string> {
                 const auto found = names.find(parseHandle(entry.c_str()));
                 if (found == names.end())
                     return std::nullopt;
                 return found->second;
             });
    print(details_page_end);
    print("</form>");
    // Comes after the last use of the job and the monitor's table; the lines above still read
    // both.
    monitor->UnlockAccess();
    printHtmlEnd();
}
