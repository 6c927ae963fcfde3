// The "get" requests about jobs and tasks: the job document and its
// summary record, state and counts, the job lists (document, readable lines
// and the in-process wide list), the archive list, the job log's tail, the
// job summary text, the task names and the task table.
//
// Each answer is built from what is read under JobLock (and ServerLock for
// the lists, taken after it) and sent once the locks are released. Work
// whose cost a peer chooses (printing a big job, inflating what it keeps
// set aside) is done on a copy taken under the lock, not under it.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "g_heaptrim.h"
#include "nr_api_handover.h"
#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_job_log_marker.h"
#include "nr_job_table.h"
#include "nr_list_text.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_archive.h"
#include "nr_mgr_get.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_session.h"
#include "nr_task.h"
#include "qv_parse.h"

namespace {

// A printed job from which on the tree let go is worth giving back at once
// (a trim walks the heap: some milliseconds).
constexpr size_t kMgrTrimAfterBytes = size_t(1) << 20;

// The name of a job state in the readable job lists.
const char* StateText(unsigned int state, QVString::CStr& holder)
{
    const int id = MgrJobStateText(state);
    holder = id != 0 ? ManagerTCPSession::MessageText(id) : QVString::CStr("");
    return holder.Data() ? holder.Data() : "";
}

// Runs `build` on the job under JobLock. Replies 404 with message 1293 (and
// returns false) when there is no such job.
template <class Build>
bool WithJob(MgrGetRequest& request, uint32_t handle, Build build)
{
    bool found = false;
    {
        SimpleLockGuard guard(request.manager.JobLock);
        TheJobManager* job = request.manager.JobCollection.GetJob(handle);
        if (job != nullptr && job->job != nullptr) {
            found = true;
            build(*job);
        }
    }
    if (!found)
        request.Error(MGR_NOT_FOUND, 1293);
    return found;
}

// ---- job document, summary record, state, counts ----

void GetJob(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    // The job as it is at one moment: its record brought up to date and
    // copied under JobLock, the content it keeps set aside copied packed
    // (a small part of the printed text). The printing, which inflates that
    // content and reads it into a tree of its own, costs what the job's
    // owner chose (seconds for a job of millions of elements): it runs on
    // the copy with the lock released, so that neither the main loop nor
    // another session waits for it.
    nrXml copy;
    bool saved = false;
    if (!WithJob(request, handle, [&](TheJobManager& job) {
            saved = job.job->Save();
            if (saved)
                copy.Copy(*job.job);
        }))
        return;
    std::string text;
    // (Printed in a block of its own size: a big job is held once.)
    const bool printed = saved && copy.StreamText(text) && !text.empty();
    copy.ResetXml();
    if (!printed) {
        request.Error(MGR_FAILED, 1284);
        return;
    }
    // The content set aside was read into a tree of its own for the
    // printing: its pages go back (on this session's thread, when that
    // pays) before the client, maybe a node server of this process, reads
    // the job into its tree.
    if (text.size() >= kMgrTrimAfterBytes)
        gHeapTrimmer::Process().TrimIfItPays();
    request.LargeDocument(text);
}

// "get jobinfo <job> record" and "get jobinfo <job> details": the job's
// document as it is stored, every version's values in it, without its task
// rows (and without its details unless they are asked for). One reply
// bounded by the record, whatever the job's number of tasks: neither the
// rows nor the details set aside are read back for it.
void GetJobRecord(MgrGetRequest& request, uint32_t handle, bool withDetails)
{
    nrCJobInfo record;
    if (!WithJob(request, handle, [&](TheJobManager& job) {
            job.job->Save();
            if (withDetails)
                record.CopyWithout(*job.job, {"JobTasks"});
            else
                record.CopyWithout(*job.job, {"JobTasks", "JobDetails"});
        }))
        return;
    std::string text;
    if (!MgrGetPrint(record, kMgrGetDocumentBuffer, text)) {
        request.Error(MGR_FAILED, 1284);
        return;
    }
    request.LargeDocument(text);
}

// "get jobinfo <job> details:<offset>,<count>": a slice of the job's
// details as its file holds them, read from the nearest restart point of
// the details set aside; the answer never holds more than the slice. It
// names the job's version with it, taken under the same lock.
void GetJobDetailsSlice(MgrGetRequest& request, uint32_t handle, std::string_view word)
{
    unsigned long long offset = 0;
    int count = 0;
    if (!MgrParseDetailsSlice(word, offset, count)) {
        request.Error(MGR_BAD_ARGUMENT, 1006);
        return;
    }
    // The record without its task rows is copied under the lock, with the
    // version it has then; the slice (up to some MiB inflated from the
    // details set aside) is read from the copy once the lock is released.
    nrXml record;
    uint64_t version = 0;
    if (!WithJob(request, handle, [&](TheJobManager& job) {
            version = job.ContentVersion();
            record.CopyWithout(*job.job, {"JobTasks"});
        }))
        return;
    std::string bytes;
    size_t total = 0;
    const bool read = record.ElementTextSlice("/Job/JobDetails", static_cast<size_t>(offset),
                                              static_cast<size_t>(count), bytes, total);
    if (!read) {
        // Details set aside that did not read back.
        request.Error(MGR_FAILED, 1284);
        return;
    }
    std::string reply = std::to_string(total);
    reply.push_back(' ');
    reply += std::to_string(version);
    reply.push_back('\n');
    reply.append(bytes);
    request.Data(reply.data(), reply.size());
}

void GetJobInfo(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    const std::string form = request.session.parser.extraWord.Data() ? request.session.parser.extraWord.Data() : "";
    if (form == "record" || form == "details") {
        GetJobRecord(request, handle, form == "details");
        return;
    }
    if (form.rfind(MGR_DETAILS_SLICE_WORD, 0) == 0) {
        GetJobDetailsSlice(request, handle, std::string_view(form).substr(sizeof MGR_DETAILS_SLICE_WORD - 1));
        return;
    }
    if (!form.empty()) {
        request.Error(MGR_BAD_ARGUMENT, 1006);
        return;
    }
    nrCJobInfo info;
    if (!WithJob(request, handle, [&](TheJobManager& job) {
            job.job->Save();
            info.Copy(*job.job);
        }))
        return;
    if (!info.Load() || !info.DiscardXml()) {
        request.Error(MGR_FAILED, 1284);
        return;
    }
    request.SavedDocument(info, kMgrGetDocumentBuffer);
}

void GetJobState(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    tag_QvlJobList row;
    if (WithJob(request, handle, [&](TheJobManager& job) { job.ShortList(row); }))
        request.Count(row.State);
}

void GetJobServerCount(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    uint32_t version = 0;
    int count = 0;
    if (!WithJob(request, handle, [&](TheJobManager& job) {
            version = job.RecordVersion();
            count = job.ServerCount();
        }))
        return;
    // Older records carry no server count: they get an answer all the same,
    // so the client does not wait for one.
    if (version < NRJOB_VERSION_2010) {
        request.Error(MGR_NOT_FOUND, 1660);
        return;
    }
    request.Count(count);
}

// ---- job lists ----

template <class List>
bool BuildList(MgrGetRequest& request, List& list)
{
    SimpleLockGuard jobs(request.manager.JobLock);
    SimpleLockGuard servers(request.manager.ServerLock);
    request.manager.JobCollection.CreateJobList(list);
    return list.Count() > 0;
}

void EmptyQueueText(MgrGetRequest& request)
{
    QVString::CStr text = ManagerTCPSession::MessageText(1299);
    request.Value(text.Data());
}

void ListHeading(MgrGetRequest& request)
{
    QVString::CStr heading = ManagerTCPSession::MessageText(1300);
    request.Line(heading.Data());
    request.Line("-------------------------------------");
}

// A job list: the queue-empty text when there is no job, the list document
// in XML mode, otherwise the heading and one readable line per job
// (`writeRow` sends it).
template <class List, class WriteRow>
void SendJobList(MgrGetRequest& request, List& list, WriteRow writeRow)
{
    list.Init(50);
    if (!BuildList(request, list)) {
        EmptyQueueText(request);
        return;
    }
    if (request.session.dataMode == ManagerTCPSession::DataXml) {
        request.SavedDocument(list, kMgrGetListBuffer);
        return;
    }
    ListHeading(request);
    for (int i = 0; i < list.Count(); ++i)
        writeRow(list[i]);
}

// The job list. Its document is written as text straight from the rows
// (the same bytes the document's tree prints); only a name the tree keeps
// as a character-data section sends the list through the tree. The rows are
// gathered in one small block (numbers and texts), not as fixed rows.
void GetJobList(MgrGetRequest& request)
{
    nrJobListRows rows;
    {
        SimpleLockGuard jobs(request.manager.JobLock);
        SimpleLockGuard servers(request.manager.ServerLock);
        request.manager.JobCollection.CreateJobList(rows);
    }
    if (rows.rows.empty()) {
        EmptyQueueText(request);
        return;
    }
    if (request.session.dataMode == ManagerTCPSession::DataXml) {
        std::string text;
        if (nrWriteJobListText(rows, text)) {
            request.Data(text.data(), text.size());
            return;
        }
        std::vector<tag_QvlJobList> fixed;
        fixed.reserve(rows.rows.size());
        for (const nrJobListEntry& row : rows.rows)
            fixed.push_back(rows.Fixed(row));
        nrCJobList list;
        list.Add(fixed.data(), static_cast<int>(fixed.size()));
        request.SavedDocument(list, kMgrGetListBuffer);
        return;
    }
    ListHeading(request);
    for (const nrJobListEntry& row : rows.rows) {
        QVString::CStr state;
        char line[1024];
        const std::string_view plugName = rows.PlugName(row);
        const std::string_view name = rows.Name(row);
        std::snprintf(line, sizeof line, "0x%08X %-10s (%.*s) %.*s\r\n", row.Handle, StateText(row.State, state),
                      static_cast<int>(plugName.size()), plugName.data(), static_cast<int>(name.size()), name.data());
        request.Line(line);
    }
}

// The monitor's job table: the text is written under the locks, without a
// row block in between. A value word names a server whose use each row
// gives.
void GetJobTable(MgrGetRequest& request)
{
    const char* word = request.session.parser.valueWord.Data();
    tag_GMAC server{};
    const bool named = word != nullptr && word[0] != '\0';
    const size_t length = named ? std::strlen(word) : 0;
    bool digits = length > 0 && length <= 10;
    for (size_t i = 0; digits && i < length; ++i)
        digits = std::isdigit(static_cast<unsigned char>(word[i])) != 0;
    if (digits) {
        // A job's handle (decimal): that job's row alone, for a page about
        // the one job.
        uint32_t handle;
        if (!request.JobHandle(handle))
            return;
        std::string text;
        if (!WithJob(request, handle, [&](TheJobManager& job) {
                tag_QvlJobTable row;
                job.ShortList(row, nullptr);
                nrWriteJobTableHead(text);
                nrWriteJobTableRow(row, text);
            }))
            return;
        request.Data(text.data(), text.size());
        return;
    }
    if (named) {
        // Sixteen hexadecimal digits, as the client writes a machine tag.
        bool tag = std::strlen(word) == 16;
        for (const char* p = word; tag && *p != '\0'; ++p)
            tag = std::isxdigit(static_cast<unsigned char>(*p)) != 0;
        if (!tag) {
            request.Error(MGR_BAD_ARGUMENT, 1290);
            return;
        }
        gStringCondensed2Mac(word, &server);
    }
    std::string text;
    {
        SimpleLockGuard jobs(request.manager.JobLock);
        SimpleLockGuard servers(request.manager.ServerLock);
        request.manager.JobCollection.WriteJobTable(text, named ? &server : nullptr);
    }
    // A plain data block, as the job list: compressing some megabytes at
    // zlib's highest level cost the manager more than writing them.
    request.Data(text.data(), text.size());
}

void GetJobHandleList(MgrGetRequest& request)
{
    nrCJobhList list;
    SendJobList(request, list, [&](const tag_QvlJobhList& row) {
        QVString::CStr state;
        char line[64];
        std::snprintf(line, sizeof line, "0x%08X %-10s\r\n", row.Handle, StateText(row.State, state));
        request.Line(line);
    });
}

void GetJobWideList(MgrGetRequest& request)
{
    // The token names a list in this process's hand-over table: of use only
    // to a client inside the manager's own process.
    if (!MgrPeerIsThisProcess(request.session.Descriptor())) {
        request.Error(MGR_REFUSED, 1661);
        return;
    }
    auto list = std::make_unique<nrCJobWList>();
    list->Init(50);
    BuildList(request, *list);
    uint32_t token = nrHandOverJobWList(list.release());
    unsigned char bytes[sizeof token];
    std::memcpy(bytes, &token, sizeof token);   // host byte order, as the client reads it
    request.Data(bytes, sizeof bytes);
}

// ---- archive ----

void GetJobArchive(MgrGetRequest& request)
{
    TheNetworkManager& m = request.manager;
    nrCArchJobList scanned;
    scanned.Init(50);
    // The scan takes JobLock itself; ArchivedJobs is replaced under it.
    if (!m.ScanJobs(&scanned, true)) {
        request.Error(MGR_FAILED, 1284);
        return;
    }
    {
        SimpleLockGuard guard(m.JobLock);
        m.ArchivedJobs.Reset();
        if (scanned.Count() > 0)
            m.ArchivedJobs.Add(scanned.Buffer(), scanned.Count());
    }
    if (scanned.Count() == 0) {
        EmptyQueueText(request);
        return;
    }
    request.SavedDocument(scanned, kMgrGetListBuffer);
}

void GetJobArchived(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    bool archived;
    {
        SimpleLockGuard guard(request.manager.JobLock);
        archived = request.manager.ArchivedJobs.FindJob(handle) >= 0;
    }
    request.Value(archived ? "1" : "0");
}

// ---- job log ----

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The part of the log after `skip` lines, at most kMgrGetLogTail bytes
// (a negative count skips everything). A line is what a line feed ends,
// however long, as the client counts the lines it holds. From line 0 a
// longer rest gives the log's tail; after skipped lines it gives the part
// that follows them, ending with the last whole line that fits, so a reader
// that asks again from the lines it holds reads the whole log with nothing
// left out (of a line longer than the limit only its start is sent).
// The lines of a compacted log are numbered on from its marker: a position
// from before the compaction gets the file from its top.
std::string ReadLogTail(const char* path, long skip)
{
    std::string bytes;
    if (path == nullptr || path[0] == '\0')
        return bytes;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file)
        return bytes;
    if (skip < 0)
        return bytes;
    // Only a reader that asked from line 0 gets the tail; one sent to the
    // top of a compacted log reads it from its marker on.
    const bool tail = skip == 0;
    skip = nrJobLogFileSkip(file.get(), skip);
    for (long i = 0; i < skip; ++i) {
        int c;
        while ((c = std::getc(file.get())) != EOF && c != '\n') {
        }
        if (c == EOF)
            break;
    }
    off_t start = ftello(file.get());
    if (start < 0 || fseeko(file.get(), 0, SEEK_END) != 0)
        return bytes;
    off_t end = ftello(file.get());
    if (end <= start)
        return bytes;
    off_t rest = end - start;
    const bool cut = rest > static_cast<off_t>(kMgrGetLogTail);
    if (cut) {
        if (tail)
            start = end - static_cast<off_t>(kMgrGetLogTail);
        rest = static_cast<off_t>(kMgrGetLogTail);
    }
    if (fseeko(file.get(), start, SEEK_SET) != 0)
        return bytes;
    bytes.resize(static_cast<size_t>(rest));
    size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
    bytes.resize(got);
    if (cut && !tail) {
        const size_t lineEnd = bytes.rfind('\n');
        if (lineEnd != std::string::npos)
            bytes.resize(lineEnd + 1);
    }
    return bytes;
}

void GetJobLog(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    const char* extra = request.session.parser.extraWord.Data();
    long skip = (extra != nullptr && extra[0] != '\0') ? std::strtol(extra, nullptr, 10) : 0;
    // The log's path is read under the lock, the file after it: skipping a
    // reader's lines walks as much of the file as the reader asks. (Its
    // lines are written by the log's own thread, never under JobLock; a
    // log compacted meanwhile is replaced whole, and the file opened is
    // read as it was.)
    std::string path;
    if (!WithJob(request, handle, [&](TheJobManager& job) {
            const char* name = job.jobLog != nullptr ? job.jobLog->LogFilename() : job.logPath;
            path = name != nullptr ? name : "";
        }))
        return;
    std::string bytes;
    try {
        bytes = ReadLogTail(path.c_str(), skip);
    } catch (const std::bad_alloc&) {
        bytes.clear();
        if (request.session.sysLog)
            request.session.sysLog->Log(NRLOG_ERROR, "Memory allocation error.");
    }
    request.Data(bytes.data(), bytes.size());
}

// ---- job summary ----

void GetJobSummary(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    std::string text;
    bool held = false;
    if (!WithJob(request, handle, [&](TheJobManager& job) {
            CSimpleStream stream;
            stream.Init(kMgrGetSummaryBuffer);
            MgrGetJobSummary(job, stream);
            held = stream.m_pBuffer != nullptr;
            if (held)
                text.assign(stream.Data(), static_cast<size_t>(stream.Length()));
        }))
        return;
    if (!held) {
        request.Data(nullptr, 0);
        return;
    }
    // The text with its terminating NUL.
    text.push_back('\0');
    request.Data(text.data(), text.size());
}

// ---- task names and the task table ----

// The slice the request's extra word names: the whole table (first 0,
// count -1) without one. False after replying 450 when the word is
// malformed.
bool TaskSlice(MgrGetRequest& request, int& first, int& count, bool& sliced)
{
    const char* extra = request.session.parser.extraWord.Data();
    sliced = extra != nullptr && extra[0] != '\0';
    first = 0;
    count = -1;
    if (!sliced)
        return true;
    if (MgrParseTaskSlice(extra, first, count))
        return true;
    request.Error(MGR_BAD_ARGUMENT, 1006);
    return false;
}

// A task text built under the lock: the failure's message when there is
// one, else the text (compressed when the session asks for it).
void SendTaskText(MgrGetRequest& request, int failure, const std::string& text)
{
    if (failure != 0) {
        request.Error(MGR_FAILED, failure);
        return;
    }
    if (request.session.compressOn) {
        if (!request.Compressed(text))
            request.Error(MGR_FAILED, 1033);
        return;
    }
    request.Data(text.data(), text.size());
}

// One task name entry of the position into `entry` (kMgrGetTaskNameEntry
// bytes, zeroed): the task's number, then its short description.
void WriteTaskNameEntry(nrTaskManager& tasks, int position, unsigned char* entry)
{
    tagJOBTASKS row{};
    tasks.CopyTask(position, &row);
    std::memcpy(entry, &row.Task, sizeof row.Task);   // host byte order
    QVString::CStr text;
    tasks.ShortTaskDescription(position, text);
    // At most 131 characters and the terminator (cut at a character
    // boundary).
    nrXml::CopyText(reinterpret_cast<char*>(entry + 4), kMgrGetTaskNameText, text.Data());
}

void GetTaskNames(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    int first = 0;
    int wanted = -1;
    bool sliced = false;
    if (!TaskSlice(request, first, wanted, sliced))
        return;
    std::vector<unsigned char> entries;
    bool haveTable = false;
    bool tooLarge = false;
    if (!WithJob(request, handle, [&](TheJobManager& job) {
            nrTaskManager* tasks = job.tasks != nullptr ? job.tasks : job.job->Tasks();
            if (tasks == nullptr)
                return;
            const int total = tasks->TaskCount();
            if (total <= 0)
                return;
            haveTable = true;
            if (first >= total)
                return;
            const int count = (wanted < 0 || wanted > total - first) ? total - first : wanted;
            // The names of a big job in one answer would be more than any
            // client takes: refused before they are built (under the lock).
            if (static_cast<unsigned long long>(count) * kMgrGetTaskNameEntry > MGR_PAYLOAD_MAX) {
                tooLarge = true;
                return;
            }
            entries.assign(static_cast<size_t>(count) * kMgrGetTaskNameEntry, 0);
            for (int i = 0; i < count; ++i)
                WriteTaskNameEntry(*tasks, first + i, entries.data() + static_cast<size_t>(i) * kMgrGetTaskNameEntry);
        }))
        return;
    if (!haveTable) {
        request.Error(MGR_FAILED, 1506);
        return;
    }
    if (tooLarge) {
        request.Error(MGR_FAILED, 1029);
        return;
    }
    if (entries.empty()) {
        // A slice past the table's end: nothing to name.
        request.Error(MGR_BAD_ARGUMENT, 1006);
        return;
    }
    request.Data(entries.data(), entries.size());
}

// "get taskmetadata <job> <first>,<count>,names": the slice's states and
// names from one look at the table, with the job's version (the form is
// described beside MGR_NAMED_TASK_SLICE_WORD), never compressed.
void GetNamedTaskSlice(MgrGetRequest& request, uint32_t handle, int first, int wanted)
{
    int failure = 0;
    std::string text;
    if (!WithJob(request, handle, [&](TheJobManager& job) {
            // The table the names and the states are both read from.
            nrTaskManager* tasks = job.tasks != nullptr ? job.tasks : job.job->Tasks();
            if (tasks == nullptr || tasks->TaskCount() == 0) {
                failure = 1509;
                return;
            }
            const int total = tasks->TaskCount();
            const int count = first >= total ? 0 : std::min(wanted, total - first);
            std::string names(static_cast<size_t>(count) * kMgrGetTaskNameEntry, '\0');
            for (int i = 0; i < count; ++i)
                WriteTaskNameEntry(*tasks, first + i,
                                   reinterpret_cast<unsigned char*>(names.data()) +
                                       static_cast<size_t>(i) * kMgrGetTaskNameEntry);
            text = std::to_string(total) + ' ' + std::to_string(job.ContentVersion()) + ' ' +
                   std::to_string(names.size()) + '\n';
            text += names;
            if (count > 0 && tasks->SaveTaskStateSlice(first, count, text) < 0)
                failure = 1501;
        }))
        return;
    if (failure != 0) {
        request.Error(MGR_FAILED, failure);
        return;
    }
    // A plain data block whatever the session's compression: a slice is
    // bounded, and a reader of a big job asks for a thousand of them;
    // compressing each cost the manager more than sending it.
    request.Data(text.data(), text.size());
}

void GetTaskMetadata(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    {
        const char* extra = request.session.parser.extraWord.Data();
        int first = 0;
        int count = 0;
        if (extra != nullptr && MgrParseNamedTaskSlice(extra, first, count)) {
            GetNamedTaskSlice(request, handle, first, count);
            return;
        }
    }
    int first = 0;
    int wanted = -1;
    bool sliced = false;
    if (!TaskSlice(request, first, wanted, sliced))
        return;
    int failure = 0;
    std::string text;
    // The whole table is printed (some 80 bytes a task, a million tasks for
    // a big job) from a copy of its records taken under the lock, some 48
    // bytes a task, with the lock released; a slice is bounded and printed
    // under it.
    nrTaskManager table;
    bool copied = false;
    // A running task is shown with the time it has run by this manager's
    // clock, read with the table: a reader's clock may be another's.
    tag_GTIME now{};
    if (!WithJob(request, handle, [&](TheJobManager& job) {
            nrTaskManager* tasks = job.job->Tasks();
            if (tasks == nullptr || tasks->TaskCount() == 0) {
                failure = 1509;
                return;
            }
            gGetLocalTime(&now);
            if (sliced) {
                text = std::to_string(tasks->TaskCount());
                if (tasks->SaveTaskStateSlice(first, wanted, text, &now) < 0)
                    failure = 1501;
                return;
            }
            copied = table.CopyRecordsFrom(*tasks, false);
            if (!copied)
                failure = 1501;
        }))
        return;
    if (copied) {
        CSimpleStream stream;
        stream.Init(kMgrGetDocumentBuffer);
        if (table.SaveTaskState(stream, now))
            text.assign(stream.Data(), static_cast<size_t>(stream.Length()));
        else
            failure = 1501;
    }
    SendTaskText(request, failure, text);
}

}  // namespace

void MgrGetJobObject(MgrGetRequest& request)
{
    switch (request.object) {
    case MGR_OBJ_JOB:
        request.LogObject(1296);
        GetJob(request);
        return;
    case MGR_OBJ_JOBINFO:
        request.LogObject(1482);
        GetJobInfo(request);
        return;
    case MGR_OBJ_JOBSTATE:
        request.LogObject(1301);
        GetJobState(request);
        return;
    case MGR_OBJ_JOBCOUNT:
        request.LogObject(1297);
        request.Count(MgrGetJobCount(request.manager));
        return;
    case MGR_OBJ_JOBSRVCOUNT:
        request.LogObject(1497);
        GetJobServerCount(request);
        return;
    case MGR_OBJ_JOBLIST:
        request.LogObject(1298);
        GetJobList(request);
        return;
    case MGR_OBJ_JOBHLIST:
        request.LogObject(1483);
        GetJobHandleList(request);
        return;
    case MGR_OBJ_JOBTABLE:
        request.LogObject(1298);
        GetJobTable(request);
        return;
    case MGR_OBJ_JOBWLIST:
        request.LogObject(1298);
        GetJobWideList(request);
        return;
    case MGR_OBJ_JOBARCHIVE:
        request.LogObject(1484);
        GetJobArchive(request);
        return;
    case MGR_OBJ_JOBARCHIVEEX:
        request.LogObject(1515);
        GetJobArchived(request);
        return;
    case MGR_OBJ_JOBLOG:
        request.LogObject(1291);
        GetJobLog(request);
        return;
    case MGR_OBJ_JOBSUMMARY:
        request.LogObject(1295);
        GetJobSummary(request);
        return;
    case MGR_OBJ_TASKNAME:
        request.LogObject(1505);
        GetTaskNames(request);
        return;
    case MGR_OBJ_TASKMETADATA:
        request.LogObject(1500);
        GetTaskMetadata(request);
        return;
    default:
        request.Error(MGR_BAD_REQUEST, 1315);
        return;
    }
}
