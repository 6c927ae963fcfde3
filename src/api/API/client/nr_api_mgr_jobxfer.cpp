// nr_api_mgr_jobxfer.cpp: moving whole jobs and their task data between a
// client and the manager: submission with the attachment, fetching a job or
// its summary, replacing a job's description, task names and task state.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "g_filexfer.h"
#include "g_util.h"
#include "nr_api_mgr.h"
#include "nr_api_res.h"
#include "nr_task.h"
#include "qv_parse.h"

namespace {

// This is also the value ReplyNumber saturates to, so a handle too large for 32 bits in a reply
// reads as a failed submission.
constexpr unsigned int kFailedHandle = 0xFFFFFFFFu;
constexpr int kTaskNameSize = static_cast<int>(sizeof(tag_nrTaskName));
// The records are copied to and from the connection as raw memory, so their size is part of the
// protocol. A changed struct must stop the build here and not shift every name after the first.
static_assert(sizeof(tag_nrTaskName) == 136, "task-name records travel as 136 bytes");

// A received buffer, freed at the end of the scope.
struct Received {
    // Handed by reference to ReadDataReply. Pointers into this block, such as the slice texts
    // below, are valid only until the scope ends.
    char* data = nullptr;
    unsigned int length = 0;
    ~Received() { std::free(data); }
};

// Leading and trailing blanks off.
std::string Trimmed(char const* text)
{
    // Null counts as empty, and a text of blanks only becomes empty too. "  ab " has its first
    // other character at 2 and its last at 3, which gives "ab". Tabs are not removed.
    std::string s = text ? text : "";
    size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

// Reads decimal digits from `c` on (before `end`): false without a digit
// or when the number passes 2^64 - 1; `c` ends after the digits.
bool ReadDecimal(const char*& c, const char* end, unsigned long long& value)
{
    const char* start = c;
    value = 0;
    for (; c < end && *c >= '0' && *c <= '9'; ++c) {
        const unsigned long long digit = static_cast<unsigned long long>(*c - '0');
        // Checked before multiplying, as the product could wrap. With 1844674407370955161 read so
        // far, a next digit 5 still fits (2^64 - 1 exactly), while 6 is refused.
        if (value > (~0ull - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return c != start;
}

}  // namespace

// Submits in up to two rounds: the job document first, then the attachment if the manager asks for
// it. The handle comes from the reply that ends the exchange. The job itself is changed on the
// way: its archive size, server count and name are set before it is saved.
unsigned int nrManagerApiImp::SubmitJob(nrCJob& job, char* attachment)
{
    return RunRequest(kFailedHandle, [&]() -> unsigned int {
        unsigned int archiveKiB = 0;
        if (attachment) {
            // Set in advance, so a file that is missing or empty leaves with this error; it is
            // cleared again once the job is prepared.
            m_Error = 20;
            unsigned int size = 0;
            if (!gFileSize(attachment, &size) || size == 0) return kFailedHandle;
            // Whole KiB, rounded down: 1535 bytes count as 1. A file under 1024 bytes would give
            // 0, which means "no attachment" below, so it is raised to 1.
            archiveKiB = size / 1024;
            if (archiveKiB == 0) archiveKiB = 1;
        }
        job.Job()->ArchiveSize = archiveKiB;
        job.Job()->ServerCount = job.Servers().Count();
        std::string name = Trimmed(job.Name());
        job.SetName(name.c_str());
        m_Error = 0;

        // Save has to come after the fields are set and before WriteBuffer, since the stream is
        // written from what Save stored.
        if (!job.Save()) {
            SetReplyMessage(1026);
            return kFailedHandle;
        }
        CSimpleStream stream;
        stream.Init(131072);
        if (job.WriteBuffer(stream) < 0) {
            SetReplyMessage(1026);
            return kFailedHandle;
        }
        if (!SendStream(stream, kMgrJobCompress, MGR_VERB_NEW, MGR_OBJ_JOB, nullptr)) return kFailedHandle;

        int code = WaitResponse();
        // The manager may accept the job at once; the attachment is then not sent.
        if (code == MGR_OK_VALUE) return ReplyNumber(Reply().Message());
        // A request for the file makes sense only if one was announced; any other code here is a
        // refusal.
        if (code != MGR_READY_FILE || archiveKiB == 0 || !attachment) return kFailedHandle;

        int status = gSendFile(Connection(), attachment, MGR_ATTACHMENT_BLOCK);
        if (status != 0) {
            QVString::CStr text;
            nrFileTransferError(status, nrMgrClientText(1024), text);
            // The text is set again after the reset, so that the caller finds the transfer error
            // and not whatever the reset leaves in the reply.
            Reply() = text.Data();
            // The manager may still be inside the transfer; start afresh.
            ResetConnection();
            Reply() = text.Data();
            return kFailedHandle;
        }
        // After the file the manager answers a second time, and only this answer carries the
        // handle.
        if (WaitResponse() != MGR_OK_VALUE) return kFailedHandle;
        return ReplyNumber(Reply().Message());
    });
}

bool nrManagerApiImp::GetJob(unsigned int handle, nrCJob& job)
{
    return RunRequest(false, [&] {
        if (!Command(MGR_VERB_GET, MGR_OBJ_JOB, "%u", handle)) return false;
        // The code is kept because it is needed twice: to read the block and to decide below
        // whether the job is attached to this API.
        int code = WaitResponse();
        Received data;
        if (!ReadDataReply(code, MGR_PAYLOAD_MAX, true, false, data.data, data.length, 1032)) return false;
        if (!ParseDocument(job, data.data, 1031, 1030)) return false;
        // A job fetched whole in its compressed form sends its changes
        // through this connection from now on.
        if (code == MGR_DATA_COMPRESSED) job.SetApi(this);
        return true;
    });
}

// Asks for a job in one of two reduced forms, chosen by the word after the handle. Unlike GetJob
// it does not attach the API to the record, whichever form the reply has.
bool nrManagerApiImp::GetJobRecord(unsigned int handle, nrCJob& record, bool withDetails)
{
    return RunRequest(false, [&] {
        if (!Command(MGR_VERB_GET, MGR_OBJ_JOBINFO, "%u %s", handle, withDetails ? "details" : "record"))
            return false;
        int code = WaitResponse();
        Received data;
        if (!ReadDataReply(code, MGR_PAYLOAD_MAX, true, false, data.data, data.length, 1032)) return false;
        return ParseDocument(record, data.data, 1031, 1030);
    });
}

// The 32-bit form of GetVersionedDetailsSlice, without the version. total is written only on
// success.
bool nrManagerApiImp::GetJobDetailsSlice(unsigned int handle, unsigned int offset, unsigned int count,
                                         std::vector<char>& bytes, unsigned int& total)
{
    unsigned long long length = 0;
    unsigned long long version = 0;
    if (!GetVersionedDetailsSlice(handle, offset, count, bytes, length, version)) return false;
    // The slice itself has already been stored by now, so it is cleared to keep a failed call from
    // returning bytes.
    if (length > 0xFFFFFFFFull) {
        // Details this form cannot count.
        bytes.clear();
        SetReplyMessage(1029);
        return false;
    }
    total = static_cast<unsigned int>(length);
    return true;
}

// Reads a part of a job's details text together with the text's full length and the job's version.
// A caller that reads several slices can compare the versions to see whether the job changed in
// between. The outputs are written only after the whole reply has been checked.
bool nrManagerApiImp::GetVersionedDetailsSlice(unsigned int handle, unsigned long long offset, unsigned int count,
                                               std::vector<char>& bytes, unsigned long long& total,
                                               unsigned long long& version)
{
    return RunRequest(false, [&] {
        if (count < 4 || count > static_cast<unsigned int>(MGR_DETAILS_SLICE_MAX) ||
            offset > 0x7FFFFFFFFFFFFFFFull) {
            SetReplyMessage(1006);
            return false;
        }
        if (!Command(MGR_VERB_GET, MGR_OBJ_JOBINFO, "%u %s%llu,%u", handle, MGR_DETAILS_SLICE_WORD, offset, count))
            return false;
        int code = WaitResponse();
        Received data;
        // The 48 extra bytes cover the heading: two numbers of at most 20 digits, a blank and a
        // line feed make 42.
        if (!ReadDataReply(code, count + 48, false, false, data.data, data.length)) return false;
        // The text's length, a blank, the job's version and a line feed,
        // then the slice.
        const char* end = static_cast<const char*>(std::memchr(data.data, '\n', data.length));
        unsigned long long length = 0;
        unsigned long long stamp = 0;
        const char* c = data.data;
        // The tests run in this order because a reply without a line feed leaves end null, and
        // nothing may be read through it then.
        bool number = end != nullptr && ReadDecimal(c, end, length) && c < end && *c == ' ';
        if (number) {
            ++c;
            // The version must reach right up to the line feed; any other character after it makes
            // the heading invalid.
            number = ReadDecimal(c, end, stamp) && c == end;
        }
        // For "100 7\n" followed by ten bytes the block is 16 long and the heading 6, so got is
        // 10.
        const size_t got = number ? data.length - static_cast<size_t>(end + 1 - data.data) : 0;
        // offset is compared with length before the subtraction, which would otherwise wrap. With
        // length 100 and offset 90 at most 10 bytes are accepted. An offset equal to the length
        // with no bytes passes as an empty slice.
        if (!number || got > count || offset > length || got > length - offset) {
            SetReplyMessage(1029);
            return false;
        }
        total = length;
        version = stamp;
        bytes.assign(end + 1, end + 1 + got);
        return true;
    });
}

bool nrManagerApiImp::GetJobInfo(unsigned int handle, nrCJobInfo& info)
{
    return RunRequest(false, [&] {
        // The bare handle, without a further word, selects the summary form of the same object
        // that GetJobRecord and the slices use.
        if (!Command(MGR_VERB_GET, MGR_OBJ_JOBINFO, "%u", handle)) return false;
        int code = WaitResponse();
        Received data;
        if (!ReadDataReply(code, MGR_PAYLOAD_MAX, false, false, data.data, data.length)) return false;
        return ParseDocument(info, data.data, 1031, 1030);
    });
}

bool nrManagerApiImp::SetJob(nrCJob& job, bool restart)
{
    return RunRequest(false, [&] {
        // The job printed in a block of its own size (a big job's text is
        // held once), and let go once sent: it is not held while the
        // manager takes it in, for a big job the longest part of the call.
        // A parked job goes as the text it is parked as (its file's form,
        // which the manager reads as the same document), without a tree.
        std::string printed;
        const std::string* parked = job.ParkedText();
        // (As WriteBuffer: a text the stream could not hold is refused.)
        if ((parked == nullptr && !job.StreamText(printed)) ||
            (parked ? parked->size() : printed.size()) >= static_cast<size_t>(INT_MAX)) {
            SetReplyMessage(1034);
            return false;
        }
        const std::string& text = parked ? *parked : printed;
        // The extra byte sends the closing zero along. The size check above keeps the sum within
        // range.
        const bool sent = SendBytes(text.data(), static_cast<unsigned int>(text.size()) + 1, kMgrAlwaysCompress,
                                    MGR_VERB_SET, MGR_OBJ_ZJOB, restart ? "1" : "0");
        // Swapping with an empty string gives the memory back, which clear() need not do. From
        // here on text may refer to an emptied string and must not be used.
        std::string().swap(printed);
        if (!sent) {
            if (GetError() == 0) SetReplyMessage(1034);
            return false;
        }
        return WaitResponse() == MGR_OK_VALUE;
    });
}

// Fills the name table the job already has, so its tasks must be set up first: the size of the
// reply is judged by TaskNamesCount.
bool nrManagerApiImp::GetTaskNames(nrCJob& job)
{
    return RunRequest(false, [&] {
        nrTaskManager* tasks = job.Tasks();
        if (!tasks) return false;
        if (!Command(MGR_VERB_GET, MGR_OBJ_TASKNAME, "%u", job.Handle())) return false;
        int code = WaitResponse();
        if (code != MGR_DATA) return false;
        // Ten names make 1360 bytes, and the reply must announce exactly that many.
        unsigned int expected = static_cast<unsigned int>(tasks->TaskNamesCount()) * kTaskNameSize;
        unsigned int count = ReplyNumber(Reply().Message());
        // No bytes follow a count of 0, so the connection can stay as it is.
        if (count == 0) {
            SetReplyMessage(1029);
            return false;
        }
        if (count != expected || count > MGR_PAYLOAD_MAX) {
            // The announced block is left unread, so this connection cannot be used for another
            // request.
            ResetConnection();
            SetReplyMessage(1029);
            return false;
        }
        Received data;
        if (!ReadDataReply(code, expected, false, false, data.data, data.length)) return false;
        std::memcpy(static_cast<void*>(tasks->GetTaskNames()), data.data, expected);
        // The records come straight from the wire, so the names are terminated before anything
        // reads them as strings.
        tasks->TerminateTaskNames();
        return true;
    });
}

// Announces the byte count, waits for MGR_READY, writes the raw records and then waits for the
// final answer. Note the argument order: the count comes first and the handle second.
bool nrManagerApiImp::SetTaskNames(nrCJob const& job)
{
    return RunRequest(false, [&] {
        nrTaskManager* tasks = const_cast<nrCJob&>(job).Tasks();
        if (!tasks) return false;
        unsigned int count = static_cast<unsigned int>(tasks->TaskNamesCount()) * kTaskNameSize;
        unsigned int handle = const_cast<nrCJob&>(job).Handle();
        if (!Command(MGR_VERB_SET, MGR_OBJ_TASKNAME, "%u %u", count, handle)) return false;
        if (WaitResponse() != MGR_READY) return false;
        // With no names nothing is written, but the manager's closing answer is still read.
        if (count > 0) {
            int written = Connection()->Write(tasks->GetTaskNames(), count, MGR_IO_LIMIT_MS);
            if (written != static_cast<int>(count)) {
                // After a short write the manager still waits for the remaining bytes and would
                // take the next command for them.
                ResetConnection();
                SetReplyMessage(1009);
                return false;
            }
        }
        return WaitResponse() == MGR_OK_VALUE;
    });
}

bool nrManagerApiImp::GetTaskMetaData(nrCJob& job)
{
    return RunRequest(false, [&] {
        if (!Command(MGR_VERB_GET, MGR_OBJ_TASKMETADATA, "%u", job.Handle())) return false;
        int code = WaitResponse();
        Received data;
        if (!ReadDataReply(code, MGR_PAYLOAD_MAX, true, false, data.data, data.length, 1036)) return false;
        // Looked up only after the reply has been read, so a job without a task manager fails
        // without leaving unread data on the connection.
        nrTaskManager* tasks = job.Tasks();
        if (!tasks) return false;
        tasks->UpdateState(data.data);
        return true;
    });
}

bool nrManagerApiImp::GetTaskSlice(unsigned int handle, int first, int count, nrTaskManager& tasks, int& total)
{
    return RunRequest(false, [&] {
        if (!Command(MGR_VERB_GET, MGR_OBJ_TASKMETADATA, "%u %d,%d", handle, first, count)) return false;
        int code = WaitResponse();
        Received data;
        if (!ReadDataReply(code, MGR_PAYLOAD_MAX, true, false, data.data, data.length, 1036)) return false;
        // The table's length, then the slice's state text.
        char* rows = nullptr;
        // strtol sets errno on overflow but does not clear it, so an old value would look like a
        // failure here.
        errno = 0;
        long length = std::strtol(data.data, &rows, 10);
        // No digits, an overflow or a negative number is refused. The INT_MAX test is needed where
        // long is wider than int.
        if (rows == data.data || errno != 0 || length < 0 || length > INT_MAX) {
            SetReplyMessage(1036);
            return false;
        }
        total = static_cast<int>(length);
        // rows points just behind the number, inside the received block, where the state text
        // starts.
        tasks.UpdateState(rows);
        return true;
    });
}

bool nrManagerApiImp::GetTaskNameSlice(unsigned int handle, int first, int count, nrTaskManager& tasks)
{
    return RunRequest(false, [&] {
        // Checked before sending, and it also keeps the product with the record size below in
        // range.
        if (count < 1 || count > MGR_TASK_SLICE_MAX) {
            SetReplyMessage(1006);
            return false;
        }
        if (!Command(MGR_VERB_GET, MGR_OBJ_TASKNAME, "%u %d,%d", handle, first, count)) return false;
        int code = WaitResponse();
        Received data;
        const unsigned int limit = static_cast<unsigned int>(count) * kTaskNameSize;
        if (!ReadDataReply(code, limit, false, false, data.data, data.length)) return false;
        // Only whole records are accepted. For count 50 the limit is 6800 bytes; a reply of 4080
        // is valid and holds 30 names, as when the slice passes the end of the table.
        if (data.length % kTaskNameSize != 0) {
            SetReplyMessage(1029);
            return false;
        }
        const int entries = static_cast<int>(data.length / kTaskNameSize);
        // The table must be sized to the received entries before they are copied into it.
        if (!tasks.AllocTaskNames(entries)) {
            SetReplyMessage(1029);
            return false;
        }
        std::memcpy(static_cast<void*>(tasks.GetTaskNames()), data.data, data.length);
        tasks.TerminateTaskNames();
        return true;
    });
}

// Fetches names and states of the same tasks in one reply, so the two belong together, which
// separate calls of GetTaskSlice and GetTaskNameSlice do not ensure. After a failure tasks may
// already hold the new state and should not be used; total and version are written only on
// success.
bool nrManagerApiImp::GetNamedTaskSlice(unsigned int handle, int first, int count, nrTaskManager& tasks, int& total,
                                        unsigned long long& version)
{
    return RunRequest(false, [&] {
        if (first < 0 || count < 1 || count > MGR_NAMED_TASK_SLICE_MAX) {
            SetReplyMessage(1006);
            return false;
        }
        if (!Command(MGR_VERB_GET, MGR_OBJ_TASKMETADATA, "%u %d,%d%s", handle, first, count,
                     MGR_NAMED_TASK_SLICE_WORD))
            return false;
        int code = WaitResponse();
        Received data;
        if (!ReadDataReply(code, MGR_PAYLOAD_MAX, true, false, data.data, data.length, 1036)) return false;
        // "<total> <version> <name bytes>", a line feed, the name entries,
        // then the state text.
        const char* end = static_cast<const char*>(std::memchr(data.data, '\n', data.length));
        unsigned long long length = 0;
        unsigned long long stamp = 0;
        unsigned long long nameBytes = 0;
        const char* c = data.data;
        // Each step relies on the ones before it, so the order must stay. For count 2, "500 7
        // 272\n" gives a total of 500, version 7 and 272 name bytes, which are two records of 136.
        // The last test makes sure that the names really lie within the block.
        bool ok = end != nullptr && ReadDecimal(c, end, length) && c < end && *c++ == ' ' &&
                  ReadDecimal(c, end, stamp) && c < end && *c++ == ' ' && ReadDecimal(c, end, nameBytes) &&
                  c == end && length <= INT_MAX && nameBytes % kTaskNameSize == 0 &&
                  nameBytes / kTaskNameSize <= static_cast<unsigned long long>(count) &&
                  nameBytes <= data.length - static_cast<size_t>(end + 1 - data.data);
        if (!ok) {
            SetReplyMessage(1036);
            return false;
        }
        const char* names = end + 1;
        const int entries = static_cast<int>(nameBytes / kTaskNameSize);
        // The state text ends the reply (ReadDataReply ends it with a zero).
        tasks.UpdateState(names + nameBytes);
        // The state text decides how many tasks there are, so it is applied first and must agree
        // with the number of names. Otherwise names would be attached to the wrong tasks or to
        // none.
        if (tasks.TaskCount() != entries || !tasks.AllocTaskNames(entries)) {
            SetReplyMessage(1036);
            return false;
        }
        if (entries > 0) std::memcpy(static_cast<void*>(tasks.GetTaskNames()), names, nameBytes);
        tasks.TerminateTaskNames();
        total = static_cast<int>(length);
        version = stamp;
        return true;
    });
}

bool nrManagerApiImp::SetTaskMetaData(nrCJob& job)
{
    return RunRequest(false, [&] {
        nrTaskManager* tasks = job.Tasks();
        // An empty task table is refused here and not sent, so this call cannot be used to clear
        // the manager's state.
        if (!tasks || tasks->TaskCount() == 0) {
            SetReplyMessage(1509);
            return false;
        }
        CSimpleStream stream;
        stream.Init(131072);
        if (!tasks->SaveTaskState(stream)) return false;
        if (!SendStream(stream, kMgrAlwaysCompress, MGR_VERB_SET, MGR_OBJ_TASKMETADATA, "%u", job.Handle())) {
            // Fills in a message only where SendStream left no error of its own.
            if (GetError() == 0) SetReplyMessage(1033);
            return false;
        }
        return WaitResponse() == MGR_OK_VALUE;
    });
}
