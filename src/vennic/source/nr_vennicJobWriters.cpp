// The outbound job streams: the job list of "/jobs" (filtered) and of
// "/archive", and one job's "info" and "tasks".
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "nr_job.h"
#include "nr_lists.h"
#include "nr_task.h"
#include "nr_vennicException.h"
#include "nr_vennicFormats.h"
#include "nr_vennicJobFilter.h"
#include "nr_vennicManagerApi.h"
#include "nr_vennicMessages.h"
#include "nr_vennicStreams.h"
#include "nr_vennicTaskErrors.h"
#include "nr_vennicWriters.h"
#include "nr_vennicXmlWrapper.h"
#include "nr_vennicXmlWriter.h"
#include "qv_string.h"

namespace nrVennic {
namespace {

// A writer whose text is sized up front: a piece of the "tasks" text holds
// some thousands of tasks, and growing it step by step copies it over and
// over.
class SizedWriter : public xmlWriter {
public:
    // The size is only a starting capacity: a text that outgrows it still grows as usual, so an
    // estimate from kTaskElementBytes is enough.
    explicit SizedWriter(std::size_t bytes) { text_.reserve(bytes); }
    // Moves the text out instead of copying it, so this has to be the last use of the writer.
    std::string take() { return std::move(text_); }
    // The bytes written so far, which writeJobTasks holds against its limit while the text is
    // still growing.
    std::size_t size() const { return text_.size(); }
};

// Bytes of one "task" element with short name, server and error texts.
constexpr std::size_t kTaskElementBytes = 300;

// Completion action of a job's flags, first match.
const char* completionAction(unsigned int flags)
{
    // The order decides when several flags are set: leave goes before archive, and archive before
    // delete. A job with both NRJOB_ARCHIVEAFTERDAYS and NRJOB_DELETEWHENDONE is therefore
    // reported as "archive".
    if (flags & NRJOB_LEAVEINQUEUE)
        return "leave";
    if (flags & (NRJOB_ARCHIVEWHENDONE | NRJOB_ARCHIVEAFTERDAYS))
        return "archive";
    if (flags & (NRJOB_DELETEWHENDONE | NRJOB_DELETEAFTERDAYS))
        return "delete";
    return "default";
}

// Either fills the log or refuses with the manager's own reason, so the caller can read the text
// without a check.
void fetchLog(ManagerApi& api, SimpleJob& job, QVString::CStr& log)
{
    if (!api.GetJobLog(log, job.Handle()))
        refuseWithLastError(api);
}

}  // namespace

void writeJobListInfo(ManagerApi& api, const char* filter, VennicStr& out)
{
    // Bounded before it is parsed: a text of many attributes or terms costs
    // its parse and every job its terms.
    const std::size_t filterLength = filter ? std::strlen(filter) : 0;
    if (!filterTextFits(filter ? filter : "", filterLength))
        throw Exception(formatMessage(nrVennicMsg::FilterTooLarge, static_cast<int>(kMaxFilterBytes),
                                      std::to_string(kMaxFilterNodes).c_str()));
    // The document is declared before the filter that is built from it, so it outlives the filter
    // through the whole loop below.
    nrXml filterDocument;
    xmlWrapper filterText(filterDocument, filter);
    const JobFilter matching(findFilterExpression(filterDocument));

    nrCJobWList* handedOver = nullptr;
    if (!api.GetJobWList(handedOver))
        refuseWithLastError(api);
    // The list belongs to the caller once it is handed over. Holding it here frees it on every way
    // out, also when a row makes the writing throw.
    std::unique_ptr<nrCJobWList> list(handedOver);

    xmlAttribWriter writer;
    writer.openElement("info", false, true);
    // A successful call that hands over no list counts as an empty queue, and the result is an
    // "info" element without jobs.
    const int count = list ? list->Count() : 0;
    for (int i = 0; i < count; ++i) {
        const tag_QvlJobWList& row = (*list)[i];
        if (!matching.matches(row, true))
            continue;
        writer.openElement("job", true, false);
        writer.addAttributeInt("id", static_cast<int>(row.Handle));
        writer.addAttribute("name", fieldText(row.Name).c_str(), true);
        writer.addAttribute("user", fieldText(row.User).c_str(), true);
        writer.addAttribute("host", fieldText(row.Computer).c_str(), true);
        // Written only when the row has one, so a reader sees a missing attribute and not an empty
        // one.
        const std::string uuid = fieldText(row.VennicClientHostUUID);
        if (!uuid.empty())
            writer.addAttribute("hostUUID", uuid.c_str(), true);
        writer.addAttribute("description", fieldText(row.Description).c_str(), true);
        writer.addAttribute("pluginName", fieldText(row.PlugName).c_str(), true);
        writer.addAttribute("state", jobStateName(row.State), false);
        writer.addAttributeInt("priority", row.Priority);
        addTimes(writer, &row.Submitted, &row.Started, &row.Ended);
        writer.addAttributeInt("numTasks", static_cast<int>(row.NumberTasks));
        writer.addAttributeInt("numTasksCompleted", static_cast<int>(row.TasksCompleted));
        // The position in the manager's unfiltered list, counted from 1. Rows that the filter
        // drops leave gaps: if only the rows at index 0 and 2 match, their orders are 1 and 3.
        writer.addAttributeInt("order", i + 1);
        writer.addAttributeInt("nbFailedServers", static_cast<int>(row.FailedServers));
        writer.addAttributeInt("nbAssignedServers", static_cast<int>(row.ActiveServers));
        writer.closeElement("job");
    }
    writer.closeElement("info");
    // The result is set only here, so a refusal further up leaves the caller's string as it was.
    out = writer.str().c_str();
}

void writeJobArchiveInfo(ManagerApi& api, VennicStr& out)
{
    // Unlike GetJobWList, this call fills a list that lives here, so there is nothing to take over
    // or free.
    nrCArchJobList list;
    if (!api.GetJobArchiveList(list))
        refuseWithLastError(api);
    xmlAttribWriter writer;
    writer.openElement("info", false, true);
    for (int i = 0; i < list.Count(); ++i) {
        const tag_QvlArchJobList& row = list[i];
        writer.openElement("job", true, false);
        writer.addAttributeInt("id", static_cast<int>(row.Handle));
        writer.addAttribute("name", fieldText(row.Name).c_str(), true);
        writer.addAttribute("user", fieldText(row.User).c_str(), true);
        writer.addAttribute("description", fieldText(row.Description).c_str(), true);
        // An archive row is written with its submission and its end only; null stands in the place
        // of the start time.
        addTimes(writer, &row.Submission, nullptr, &row.EndJob);
        writer.addAttribute("pluginName", fieldText(row.PlugName).c_str(), true);
        writer.closeElement("job");
    }
    writer.closeElement("info");
    out = writer.str().c_str();
}

unsigned short readJobState(ManagerApi& api, unsigned int handle)
{
    // A failed state request names no state it did not give.
    unsigned short state = kUnknownJobState;
    // The call finishes before `state` is read, and its result decides: whatever a failed call may
    // have left in `state` is not passed on.
    return api.GetJobState(handle, &state) ? state : kUnknownJobState;
}

// The state comes from the caller and not from the record. Besides the record this needs the job
// list, the server list and the job's log from the manager, and it refuses when one of them cannot
// be had. `errors` adds the log's single entries to the last error.
void writeJobInfo(SimpleJob& job, unsigned short state, ManagerApi& api, VennicStr& out, bool errors)
{
    tag_XmlJob& record = *job.Job();
    xmlTagWriter writer;
    writer.openElement("info", false, true);
    writer.addElement("name", job.Name(), true);
    writer.addElementInt("id", static_cast<int>(job.Handle()));
    writer.addElement("description", job.Description(), true);
    writer.addElement("user", job.User(), true);
    writer.addElement("host", job.Computer(), true);
    const std::string uuid = fieldText(job.VennicClientHostUUID);
    if (!uuid.empty())
        writer.addElement("hostUUID", uuid.c_str(), true);
    writer.addElement("pluginName", job.PluginName(), true);

    writer.addElement("state", jobStateName(state), false);
    writer.addElementInt("priority", job.Priority());

    // Both counts are forced into range before they are used: a negative count becomes 0 and the
    // completed tasks cannot exceed the total. With 10 tasks and 12 reported as completed, 10 are
    // written, which gives 100 percent.
    const int taskCount = std::max(0, record.NumberTasks);
    const int completed = std::min(taskCount, std::max(0, record.TasksCompleted));
    writer.addElementInt("numTasks", taskCount);
    writer.addElementInt("numTasksCompleted", completed);
    // The product is taken in 64 bits because 30,000,000 completed tasks times 100 no longer fits
    // an int. The division cuts off, so 2 of 3 tasks give 66 and 199 of 200 give 99; 100 appears
    // only when all tasks are completed. A job without tasks gives 0 instead of a division by
    // zero.
    writer.addElementInt("percentTasksCompleted",
                         taskCount > 0 ? static_cast<int>(int64_t{completed} * 100 / taskCount) : 0);
    writer.addElement("serverGroup", fieldText(job.AssignedSrvGrp).c_str(), true);
    addTimes(writer, &record.Submitted, &record.Started, &record.Ended);

    const unsigned int flags = job.Flags();
    writer.addElement("onJobCompletion", completionAction(flags), false);
    // Archive is tried before delete, as in completionAction. A job with neither of the two day
    // flags gets no delay element at all.
    if (flags & NRJOB_ARCHIVEAFTERDAYS)
        writer.addElementInt("onJobCompletionDelay", static_cast<int>(job.ArchiveDays));
    else if (flags & NRJOB_DELETEAFTERDAYS)
        writer.addElementInt("onJobCompletionDelay", static_cast<int>(job.DeleteDays));

    const tag_NotifyData& alerts = record.Alerts;
    const std::string emailTo = fieldText(alerts.EmailTo);
    // The mail elements are written together or not at all: alerts must be enabled, mail must be
    // among their flags, and there must be a recipient.
    if (alerts.Enabled != 0 && (alerts.Flags & NRALERT_SENDEMAIL) && !emailTo.empty()) {
        writer.addElement("emailDest", emailTo.c_str(), true);
        writer.addElement("emailFrom", fieldText(alerts.EmailFrom).c_str(), true);
        writer.addElement("emailServer", fieldText(alerts.EmailServer).c_str(), true);
        writer.addElementInt("emailCompletion", (alerts.Flags & NRALERT_COMPLETION) ? 1 : 0);
        writer.addElementInt("emailFailure", (alerts.Flags & NRALERT_FAILURE) ? 1 : 0);
        // Unlike the two elements before it, this one carries a number and not just 0 or 1: with
        // NthTask at 25 it is 25, and 0 means no progress mails.
        writer.addElementInt("emailProgress", (alerts.Flags & NRALERT_PROGRESS) ? alerts.NthTask : 0);
    }

    // The job knows its dependencies by handle only; the queue's list is fetched to turn the
    // handles into names.
    nrCJobList queue;
    if (!api.GetJobList(queue))
        refuseWithLastError(api);
    NameList dependencies;
    nrJobDepend& depends = job.Dependencies();
    for (int i = 0; i < depends.Count(); ++i) {
        // A dependency that is not in the queue's list has no row to take a name from and is left
        // out without a refusal.
        int row = queue.FindJob(depends[i]);
        if (row >= 0)
            dependencies.add(fieldText(queue[row].Name));
    }
    writer.addElement("dependencies", dependencies.str().c_str(), true);

    nrCServerList servers;
    if (!api.GetServerList(servers))
        refuseWithLastError(api);
    NameList active;
    NameList failed;
    nrJServerList& jobServers = job.Servers();
    for (int i = 0; i < jobServers.Count(); ++i) {
        const tagQvlJobServer& entry = jobServers[i];
        // Only active servers go on from here, so each name in "failedServers" also stands in
        // "servers".
        if (!entry.SrvActive)
            continue;
        int row = servers.FindServer(entry.SrvHandle);
        // A server that the manager's list does not hold has no name to show, so it is missing
        // from both lists.
        if (row < 0)
            continue;
        const std::string name = fieldText(servers[row].Name);
        active.add(name);
        if (entry.SrvRTFailed)
            failed.add(name);
    }
    writer.addElement("servers", active.str().c_str(), true);
    writer.addElement("failedServers", failed.str().c_str(), true);

    QVString::CStr log;
    fetchLog(api, job, log);
    std::string lastError;
    std::vector<std::pair<int, std::string>> entries;
    // The cursor points into the log's own buffer, so `log` has to stay alive and unchanged until
    // the loop ends.
    const char* cursor = log.Data();
    int task = 0;
    std::string entry;
    // Each round overwrites lastError, which leaves the last entry in the log, or an empty text
    // when the log has none. The entries themselves are kept only when the caller asked for them.
    while (nextTaskError(cursor, task, entry)) {
        lastError = entry;
        if (errors)
            entries.emplace_back(task, entry);
    }
    writer.addElement("lastError", lastError.c_str(), true);
    writer.addElementInt("serverCount", job.SrvLimitCount);
    if (errors) {
        writer.openElement("errors", false, true);
        // One element for each log entry, in the order of the log. A task with two entries gets
        // two elements here, whereas TaskErrors::get joins them into one text.
        for (const auto& [number, text] : entries) {
            writer.openElement("error", false, false);
            writer.addElementInt("task", number);
            writer.addElement("entry", text.c_str(), true);
            writer.closeElement("error");
        }
        writer.closeElement("errors");
    }
    writer.closeElement("info");
    out = writer.str().c_str();
}

// Gives a job's errors by task number, from the kept entries or from the manager's log. `fresh`
// skips the search but still stores the new map. Callers share ownership of the map, so one they
// hold stays valid after its entry has been dropped.
std::shared_ptr<const TaskErrors::Map> TaskErrors::get(ManagerApi& api, unsigned int handle,
                                                      unsigned long long version, bool fresh)
{
    if (!fresh) {
        // The lock covers only the search. It is released before the log is requested and parsed,
        // so a slow manager call does not hold up other callers. Two callers may then both fetch
        // the same log, and the later one replaces the entry of the earlier.
        std::lock_guard<std::mutex> hold(lock_);
        for (const Entry& entry : entries_)
            if (entry.handle == handle && entry.version == version)
                return entry.errors;
    }
    auto errors = std::make_shared<Map>();
    {
        // The log lives only in this block: the map has its own copies of the entries, so the
        // whole text can be freed before the map is stored.
        QVString::CStr log;
        if (!api.GetJobLog(log, handle))
            refuseWithLastError(api);
        const char* cursor = log.Data();
        int task = 0;
        std::string entry;
        while (nextTaskError(cursor, task, entry)) {
            // The first entry of a task is stored as it is, and later ones are joined to it in log
            // order, each starting on a new line. A line break is added only when the text does
            // not already end with one, so no blank lines arise between entries.
            auto found = errors->find(task);
            if (found == errors->end()) {
                errors->emplace(task, entry);
                continue;
            }
            std::string& text = found->second;
            if (!text.empty() && text.back() != '\n')
                text += '\n';
            text += entry;
        }
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Drops what is kept for this job under any version, so that the list holds at most one entry
    // per job and an outdated map takes no place.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.handle == handle; }),
                   entries_.end());
    // The newest entry goes to the front, so the cut to kKept below drops those stored longest
    // ago. A hit in the search above does not move its entry.
    entries_.insert(entries_.begin(), Entry{handle, version, errors});
    if (entries_.size() > kKept)
        entries_.resize(kKept);
    return errors;
}

namespace {

// The "task" elements of one slice of the table (positions first ..
// first+count-1), appended to the writer.
void writeTaskElements(xmlWriter& writer, const nrTaskManager& tasks, int first, const nrCServerList& servers,
                       const TaskErrors::Map& taskErrors)
{
    const int count = const_cast<nrTaskManager&>(tasks).TaskCount();
    const tag_nrTaskName* names = tasks.GetTaskNames();
    // A table may come without names or with fewer names than rows. Rows beyond this count get an
    // empty name instead of a read past the names.
    const int nameCount = names ? tasks.TaskNamesCount() : 0;
    // The server of consecutive tasks is mostly the same: remember the last
    // lookup instead of walking the list for every task.
    tag_GMAC lastHandle{};
    std::string lastServer;
    // The remembered handle starts as all zeros, which a row's server could equal. The flag makes
    // sure that the first row is looked up in any case.
    bool haveLast = false;

    // Both time formatters below write into this one buffer, so each result has to go to the
    // writer before the next one is formatted.
    char timeText[kTaskTimeTextSize];
    for (int i = 0; i < count; ++i) {
        const tagJOBTASKS& row = *const_cast<nrTaskManager&>(tasks)[i];
        // Task numbers count from 1 over the whole table and not within the slice: with `first` at
        // 5000, the first row is task 5001. The error map is searched by the same number.
        const int number = first + i + 1;
        writer.openElement("task", false, true);
        writer.addElementInt("number", number);
        writer.addElement("name", i < nameCount ? fieldText(names[i].Name).c_str() : "", true);
        writer.addElement("startTime", formatTaskStartTime(row.Assigned, timeText), false);
        writer.addElement("elapsedTime", formatElapsed(static_cast<int32_t>(row.Elapsed), timeText), false);
        writer.addElementInt("elapsedTimeMsec", static_cast<int>(row.Elapsed));
        if (!haveLast || !(lastHandle == row.Server)) {
            int found = const_cast<nrCServerList&>(servers).FindServer(row.Server);
            // A server that is not in the list gives an empty name, and this result is remembered
            // like a found one.
            lastServer = found >= 0 ? fieldText(const_cast<nrCServerList&>(servers)[found].Name) : std::string();
            lastHandle = row.Server;
            haveLast = true;
        }
        writer.addElement("server", lastServer.c_str(), true);
        writer.addElement("state", taskStateStr(static_cast<int>(row.State)), false);
        auto error = taskErrors.find(number);
        writer.addElement("lastError", error == taskErrors.end() ? "" : error->second.c_str(), true);
        writer.closeElement("task");
    }
}

// One slice of the table, its states and names from one look at it.
// Refused when the slice is of another version than `version` (not 0),
// or starts past the table's end.
void fetchTaskSlice(ManagerApi& api, unsigned int handle, int first, int limit, unsigned long long version,
                    nrTaskManager& tasks, int& total, unsigned long long& sliceVersion)
{
    if (!api.GetNamedTaskSlice(handle, first, limit, tasks, total, sliceVersion))
        refuseWithLastError(api);
    // Checked before the position, so that a reader whose cursor fell off a changed table learns
    // that the job changed and not merely that the piece does not exist.
    if (version != 0 && sliceVersion != version)
        refuse(nrVennicMsg::StreamChanged);
    // A position past the table's end (a cursor of a table that shrank).
    if (tasks.TaskCount() == 0 || first >= total)
        refuse(nrVennicMsg::NoSuchPiece);
}

}  // namespace

void writeJobTasksPiece(ManagerApi& api, unsigned int handle, TaskErrors& errors, VennicStreamPiece& piece,
                        int limit)
{
    // The cursor is 64 bits wide and comes with the request, so it is bounded before it is
    // narrowed to an int below. The limit has to lie between 1 and kTasksPerSlice.
    if (piece.cursor > static_cast<unsigned long long>(kMaxTaskPosition) || limit < 1 || limit > kTasksPerSlice)
        refuse(nrVennicMsg::NoSuchPiece);
    const int first = static_cast<int>(piece.cursor);
    nrTaskManager tasks;
    int total = 0;
    unsigned long long version = 0;
    fetchTaskSlice(api, handle, first, limit, piece.version, tasks, total, version);
    const int count = tasks.TaskCount();
    // The job's log once a read: fetched with its first piece.
    std::shared_ptr<const TaskErrors::Map> taskErrors = errors.get(api, handle, version, first == 0);
    nrCServerList servers;
    if (!api.GetServerList(servers))
        refuseWithLastError(api);

    // The piece is the last when it reaches the end of the table: with 12000 tasks, a piece of
    // 2000 from position 10000 is.
    const bool last = first + count >= total;
    SizedWriter writer(static_cast<std::size_t>(count) * kTaskElementBytes);
    // Only the first piece opens the "tasks" element and only the last closes it. The pieces form
    // the whole text when joined in order, and a table that fits in one piece has both tags.
    if (first == 0)
        writer.openElement("tasks", false, true);
    writeTaskElements(writer, tasks, first, servers, *taskErrors);
    if (last)
        writer.closeElement("tasks");
    piece.data = writer.take();
    // Handed back so that the reader can name it with the next request and is refused if the job
    // has changed in between.
    piece.version = version;
    // 0 cannot be mistaken for a position here: an empty slice has already been refused, so the
    // next position is at least 1.
    piece.next = last ? 0 : static_cast<unsigned long long>(first + count);
}

void writeJobTasks(ManagerApi& api, unsigned int handle, TaskErrors& errors, std::size_t limitBytes,
                   VennicStr& out)
{
    // A job that changes while it is read is read again, a few times.
    for (int attempt = 0;; ++attempt) {
        // All that an attempt gathers is declared inside the loop, so a repeated read starts with
        // an empty text and new lists.
        nrTaskManager tasks;
        int total = 0;
        unsigned long long version = 0;
        // The first slice is taken at whatever version the job has. Its version and total then
        // become the measure for the slices that follow. A job without tasks is refused here.
        fetchTaskSlice(api, handle, 0, kTasksPerSlice, 0, tasks, total, version);
        // A table that cannot fit is refused before anything is written.
        if (static_cast<unsigned long long>(total) * kTaskElementMinBytes > limitBytes)
            refuse(nrVennicMsg::StreamInPieces);
        std::shared_ptr<const TaskErrors::Map> taskErrors = errors.get(api, handle, version, true);
        nrCServerList servers;
        if (!api.GetServerList(servers))
            refuseWithLastError(api);
        // The estimate is capped by the limit, so a large table does not reserve more than the
        // reply may hold.
        SizedWriter writer(std::min(static_cast<std::size_t>(total) * kTaskElementBytes, limitBytes));
        writer.openElement("tasks", false, true);
        int first = 0;
        bool changed = false;
        for (;;) {
            writeTaskElements(writer, tasks, first, servers, *taskErrors);
            // Checked after each slice, so an oversized text is given up at most one slice past
            // the limit.
            if (writer.size() > limitBytes)
                refuse(nrVennicMsg::StreamInPieces);
            // The count has to be taken before the next request, which refills the same `tasks`
            // object.
            first += tasks.TaskCount();
            if (first >= total)
                break;
            unsigned long long sliceVersion = 0;
            int sliceTotal = 0;
            // Asked directly and not through fetchTaskSlice, which would refuse a changed job at
            // once; here a change leads to another attempt.
            if (!api.GetNamedTaskSlice(handle, first, kTasksPerSlice, tasks, sliceTotal, sliceVersion))
                refuseWithLastError(api);
            // An empty slice also counts as a change: it would not move `first` forward, and the
            // loop would ask for the same position again and again.
            if (sliceVersion != version || sliceTotal != total || tasks.TaskCount() == 0) {
                changed = true;
                break;
            }
        }
        if (!changed) {
            writer.closeElement("tasks");
            // The closing tag counts too, so a text that just fitted before it can still be
            // refused.
            if (writer.size() > limitBytes)
                refuse(nrVennicMsg::StreamInPieces);
            out = writer.str().c_str();
            return;
        }
        // `attempt` starts at 0, so attempt + 1 is the number of reads already made, and the
        // refusal comes after kWholeReadAttempts of them.
        if (attempt + 1 >= kWholeReadAttempts)
            refuse(nrVennicMsg::StreamChanged);
    }
}

}  // namespace nrVennic
