// The job operations of the manager API: counts, states, lists, summary,
// log, per-server errors, archive state, and the changes (priority, flags,
// description, suspension, restart, cloning, deletion, archiving, servers,
// dependencies, alerts, task reset, server limit). Each is one exchange of
// the manager's text protocol on the object's connection; the shared pieces
// (plain requests, text replies, the wide-list hand-over) are here too.
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "nr_api_handover.h"
#include "nr_api_mgr.h"
#include "nr_api_xml.h"
#include "nr_info.h"
#include "nr_job_log_marker.h"
#include "nr_job_table.h"
#include "nr_list_text.h"
#include "nr_lists.h"

namespace {

// Limits of the data replies (the count must stay below them).
constexpr unsigned int kTextLimit = MGR_PAYLOAD_MAX + 1;
// TextRequest hands on its limit less one, so this value lets ReadDataReply take up to 1023 bytes
// for one server's error text.
constexpr unsigned int kServerErrorLimit = 1024;
// Ten times the limit for a single server, since GetJobServerErrorList fetches the errors of a
// whole job in one reply.
constexpr unsigned int kServerErrorListLimit = 10240;
// Start size of the upload buffers of the XML payloads.
constexpr int kPayloadStart = 8192;

// Stands in for a log that begins with the two bytes FF FE; GetJobLogImp stores this text instead
// of the received one.
char const kWideLog[] = "g_WideCharToMultibyte unimplemented";

// Frees a data-reply buffer on every way out.
struct DataBuffer {
    // Must hold a block that std::free can release, or null. ReadDataReply, ListReply and
    // _read_data fill it by reference, and ListReply may free it and set it back to null.
    char* data = nullptr;
    // Keep the struct a local that is not copied: a copy would free the same block twice.
    ~DataBuffer() { std::free(data); }
};

}  // namespace

// ---- shared pieces ------------------------------------------------------------

unsigned int nrManagerApiImp::ReplyNumber(char const* text)
{
    // A missing text counts as 0, the same result as a text that does not begin with a number.
    // Callers that must tell "no number" from a real zero cannot do it with this value.
    if (text == nullptr)
        return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    // Reading stops at the first character that is no digit, so "12 jobs" gives 12, while "no
    // jobs" and "-5" give 0.
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<unsigned>(*text - '0');
        // The cap is one above the 32-bit range, so the value times ten stays far below the 64-bit
        // limit however many digits follow. "4294967300" is capped to 4294967296 here and leaves
        // the function as 0xFFFFFFFF.
        if (value > 0xFFFFFFFFu)
            value = 0xFFFFFFFFu + 1ull;   // saturates; keeps reading digits
    }
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(value);
}

// Sends one command line and succeeds only if the manager answers with exactly the expected code.
// The arguments are formatted before RunRequest is entered, and an overlong result is refused
// inside it, where the error can be set. The number is written on success only, so a caller's
// variable keeps its value after a failure.
bool nrManagerApiImp::PlainRequest(int verb, int object, int expected, unsigned int* number,
                                   char const* format, ...)
{
    char args[MGR_ARGUMENT_MAX + 2];
    va_list list;
    va_start(list, format);
    // vsnprintf returns the length the whole text would have had, even when it had to cut it. That
    // is how the check below notices an argument that did not fit.
    int n = std::vsnprintf(args, sizeof args, format, list);
    va_end(list);
    return RunRequest(false, [&]() {
        if (n < 0 || n > static_cast<int>(MGR_ARGUMENT_MAX)) {
            SetApiError(4);   // the argument text cannot travel in one line
            return false;
        }
        // The finished text goes through "%s" and not as the format itself, because it may hold
        // caller text such as a job description, in which a percent sign must stay a plain
        // character.
        if (!Command(verb, object, "%s", args))
            return false;
        if (WaitResponse() != expected)
            return false;
        // The number comes from the text of the reply line; no data block is read after it.
        if (number)
            *number = ReplyNumber(Reply().Message());
        return true;
    });
}

// Fetches a text by "get" and tells three outcomes apart: false for a failed exchange, true with
// hasData false when the manager has nothing to give, and true with hasData set when data was
// filled. In the first two cases data is left alone.
bool nrManagerApiImp::TextRequest(int object, unsigned int limit, QVString::CStr& data,
                                  bool& hasData, char const* format, ...)
{
    char args[MGR_ARGUMENT_MAX + 2];
    va_list list;
    va_start(list, format);
    int n = std::vsnprintf(args, sizeof args, format, list);
    va_end(list);
    // Set before the exchange, so every early return reports that there is no text.
    hasData = false;
    return RunRequest(false, [&]() {
        if (n < 0 || n > static_cast<int>(MGR_ARGUMENT_MAX)) {
            SetApiError(4);
            return false;
        }
        if (!Command(MGR_VERB_GET, object, "%s", args))
            return false;
        int code = WaitResponse();
        if (code != MGR_DATA)
            return false;
        // A reply text that is no count (or 0) announces nothing.
        if (ReplyNumber(Reply().Message()) == 0)
            return true;
        DataBuffer buffer;
        unsigned int length = 0;
        // The limit is exclusive for the caller, hence the subtraction: kTextLimit becomes
        // MGR_PAYLOAD_MAX here.
        if (!ReadDataReply(code, limit - 1, false, true, buffer.data, length))
            return false;
        // An announced text that turns out to be empty is a success without data, not an error.
        if (length == 0 || buffer.data == nullptr)
            return true;
        data = buffer.data;   // up to the first NUL; the buffer is terminated
        hasData = true;
        return true;
    });
}

// Asks for a wide list and reads the four-byte token the manager sends in place of the list. It
// does not enter RunRequest itself, and token is written only when all four bytes have arrived.
bool nrManagerApiImp::ReadWideListToken(int object, uint32_t& token)
{
    TCPClient* connection = Connection();
    if (connection == nullptr)
        return false;
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s %s\r\n", kMgrVerbs[MGR_VERB_GET],
                               kMgrObjects[object].name);
    // snprintf gives the length of the full line, so a partial write and a negative result are
    // both caught by this one comparison.
    if (connection->Write(line) < length)
        return false;
    int code = WaitResponse();
    if (code != MGR_DATA)
        return false;
    // The token is a uint32_t, so any other announced size means a reply of another kind. Its
    // bytes would stay unread on the connection and be taken for the next answer.
    if (ReplyNumber(Reply().Message()) != 4) {
        // Whatever follows is not ours to read: start on a clean connection.
        ResetConnection();
        SetReplyMessage(1029);
        return false;
    }
    DataBuffer buffer;
    if (_read_data(&buffer.data, 4) != 4 || buffer.data == nullptr) {
        SetReplyMessage(1029);
        return false;
    }
    // The bytes are taken in the machine's own byte order, without any swapping; memcpy is used
    // because the buffer is a plain char block.
    std::memcpy(&token, buffer.data, sizeof token);
    return true;
}

// Sends a document with the "set" verb and waits for MGR_OK_VALUE. With a null format the command
// goes out without arguments, and the variable arguments are then not touched at all.
bool nrManagerApiImp::DocumentRequest(CSimpleStream& stream, int object, char const* format, ...)
{
    char args[MGR_ARGUMENT_MAX + 2];
    bool hasArgs = format != nullptr;
    // Stays 0 when there is no format, so the length check below lets a request without arguments
    // pass.
    int n = 0;
    if (hasArgs) {
        va_list list;
        va_start(list, format);
        n = std::vsnprintf(args, sizeof args, format, list);
        va_end(list);
    }
    return RunRequest(false, [&]() {
        if (n < 0 || n > static_cast<int>(MGR_ARGUMENT_MAX)) {
            SetApiError(4);
            return false;
        }
        bool sent = hasArgs ? SendStream(stream, kMgrNeverCompress, MGR_VERB_SET, object, "%s", args)
                            : SendStream(stream, kMgrNeverCompress, MGR_VERB_SET, object, nullptr);
        if (!sent) {
            // An error that SendStream has already recorded is kept; the general message is set
            // only when none was.
            if (GetError() == 0)
                SetReplyMessage(1009);
            return false;
        }
        return WaitResponse() == MGR_OK_VALUE;
    });
}

// ---- the generic list reader ----------------------------------------------------

bool nrManagerApiImp::ListReply(int verb, int object, unsigned int limit, char*& data,
                                unsigned int& count)
{
    // The caller owns data and must release it with std::free. A true result with data still null
    // means the manager announced nothing. The function does not enter RunRequest, so call it from
    // inside one, as GetXmlList and GetJobList do.
    data = nullptr;
    count = 0;
    TCPClient* connection = Connection();
    char line[64];
    int length = std::snprintf(line, sizeof line, "%s %s\r\n", kMgrVerbs[verb], kMgrObjects[object].name);
    if (connection->Write(line, static_cast<unsigned int>(length), MGR_IO_LIMIT_MS) < length)
        return false;
    int code = WaitResponse();
    if (code != MGR_DATA)
        return false;
    // A reply text that is no count (the manager's "no jobs" or "no groups"
    // text, say) announces nothing.
    if (ReplyNumber(Reply().Message()) == 0)
        return true;
    // Reached only when the reply line announced a non-zero count; reading a block after "no jobs"
    // would wait for bytes that were not promised.
    if (!ReadDataReply(code, limit, false, true, data, count))
        return false;
    // An empty block is dropped here, so callers need to test only the pointer to learn that there
    // is nothing to parse.
    if (count == 0 && data != nullptr) {
        std::free(data);
        data = nullptr;
    }
    return true;
}

// Runs ListReply and ParseDocument as one request. Since the target is not cleared here, the list
// getters reset their rows first; otherwise old rows would survive a reply that announces nothing.
bool nrManagerApiImp::GetXmlList(nrXml& target, int verb, int object)
{
    return RunRequest(false, [&]() {
        DataBuffer buffer;
        unsigned int count = 0;
        if (!ListReply(verb, object, kTextLimit - 1, buffer.data, count))
            return false;
        if (buffer.data == nullptr)
            return true;   // nothing announced: the target stays as it was
        return ParseDocument(target, buffer.data, 1028, 1027);
    });
}

// Works in two stages, parsing the text and then loading the target from it, each with its own
// message number so that a malformed text can be told from one whose content does not load. The
// text must come from a data reply, as ParsePadded relies on the zero bytes behind it.
bool nrManagerApiImp::ParseDocument(nrXml& target, const char* text, int parseMessage, int loadMessage)
{
    // (Every data reply ends with the zero bytes to spare: _read_data.)
    if (!target.ParsePadded(text)) {
        SetReplyMessage(parseMessage);
        return false;
    }
    if (!target.Load()) {
        SetReplyMessage(loadMessage);
        return false;
    }
    return true;
}

// ---- counts and states ------------------------------------------------------------

int nrManagerApiImp::GetJobCount()
{
    // The result is 0 for a failed request as well as for a manager without jobs, so the value
    // alone does not prove that there are none.
    unsigned int count = 0;
    if (!PlainRequest(MGR_VERB_GET, MGR_OBJ_JOBCOUNT, MGR_OK, &count, " "))
        return 0;
    return static_cast<int>(count);
}

bool nrManagerApiImp::GetJobState(unsigned int job, unsigned short* state)
{
    // Refused before anything is sent. As no RunRequest surrounds this branch, the lock is taken
    // by hand while the error is set.
    if (state == nullptr) {
        std::lock_guard<std::recursive_mutex> hold(RequestLock());
        SetApiError(4);
        return false;
    }
    // Only the low 16 bits reach the caller: a reply of 65537 (0x10001) would be stored as state
    // 1.
    unsigned int number = 0;
    if (!PlainRequest(MGR_VERB_GET, MGR_OBJ_JOBSTATE, MGR_OK, &number, "%u", job))
        return false;
    *state = static_cast<unsigned short>(number & 0xFFFFu);
    return true;
}

bool nrManagerApiImp::GetJobSrvCount(unsigned int job, int& count)
{
    // Read into a local first, so count changes only if the request succeeds.
    unsigned int number = 0;
    if (!PlainRequest(MGR_VERB_GET, MGR_OBJ_JOBSRVCOUNT, MGR_OK, &number, "%u", job))
        return false;
    count = static_cast<int>(number);
    return true;
}

bool nrManagerApiImp::GetArchiveJob(unsigned int job, bool& archived)
{
    unsigned int number = 0;
    // Unlike the other number requests this one expects MGR_DATA, yet the answer is still the
    // number in the reply line: 0 means not archived, any other value archived.
    if (!PlainRequest(MGR_VERB_GET, MGR_OBJ_JOBARCHIVEEX, MGR_DATA, &number, "%u", job))
        return false;
    archived = number != 0;
    return true;
}

// ---- texts ----------------------------------------------------------------------------

bool nrManagerApiImp::GetJobSummary(QVString::CStr& text, unsigned int job)
{
    // The reply goes into a local string, so a failed request, or one without a summary, leaves
    // the caller's text as it was.
    QVString::CStr data;
    bool hasData = false;
    if (!TextRequest(MGR_OBJ_JOBSUMMARY, kTextLimit, data, hasData, "%u", job))
        return false;
    if (hasData)
        text = data;
    return true;
}

bool nrManagerApiImp::GetJobServerError(QVString::CStr& text, unsigned int job, tag_GMAC server)
{
    char tag[kMacCondensedSize];
    // The server travels as its condensed tag, so the argument is the job's handle, a blank and
    // the tag.
    gMac2StringCondensed(&server, tag);
    QVString::CStr data;
    bool hasData = false;
    if (!TextRequest(MGR_OBJ_JOBSRVERROR, kServerErrorLimit, data, hasData, "%u %s", job, tag))
        return false;
    if (hasData)
        text = data;
    return true;
}

bool nrManagerApiImp::GetJobLogImp(QVString::CStr& text, unsigned int job, int firstLine)
{
    QVString::CStr data;
    bool hasData = false;
    if (!TextRequest(MGR_OBJ_JOBLOG, kTextLimit, data, hasData, "%u %d", job, firstLine))
        return false;
    // Nothing new is a success and keeps the held text, even when the whole log was asked for.
    if (!hasData)
        return true;
    char const* bytes = data.Data();
    // FF FE is the byte order mark of little-endian UTF-16. Such a log cannot be held as a byte
    // string that ends at its first zero byte, so the fixed text is taken instead.
    if (static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
        data = kWideLog;
    // A reply that starts with a compacted log's marker is the log from its
    // top: it replaces what was held.
    const size_t firstLength = std::strcspn(data.Data(), "\r\n");
    // With "a\nb\n" held and firstLine 2, a reply "c\n" makes the text "a\nb\nc\n". If the reply's
    // first line is a marker (base 0 or more), appending would mix two countings of the lines, so
    // the reply becomes the whole text.
    if (firstLine == 0 || nrJobLogMarkerBase(data.Data(), firstLength) >= 0)
        text = data;
    else
        text += data;
    return true;
}

bool nrManagerApiImp::GetJobLog(QVString::CStr& text, unsigned int job)
{
    return GetJobLogImp(text, job, 0);
}

// Fetches only what the held text lacks. The position is worked out anew from the text at each
// call, so callers must hand back the text as GetJobLog or this method left it.
bool nrManagerApiImp::UpdateJobLog(QVString::CStr& text, unsigned int job)
{
    long long lines = 0;
    char const* p = text.Data();
    // A null or empty text gives position 0, which turns the update into a full fetch.
    const int n = p != nullptr ? text.Length() : 0;
    for (int i = 0; i < n; ++i)
        lines += p[i] == '\n' ? 1 : 0;
    // Held lines of a compacted log count on from its marker.
    const long long position = n > 0 ? nrJobLogPosition(p, std::strcspn(p, "\r\n"), lines) : 0;
    // The position is counted in 64 bits but travels as an int, so it is capped rather than
    // wrapped into a negative line number.
    return GetJobLogImp(text, job, position > INT_MAX ? INT_MAX : static_cast<int>(position));
}

// ---- lists ------------------------------------------------------------------------------

bool nrManagerApiImp::GetJobServerErrorList(nrCServerErrorList& list, unsigned int job)
{
    QVString::CStr data;
    bool hasData = false;
    // The rows are cleared before the request, so a failed one cannot leave errors of an earlier
    // job in the list.
    list.gList<tag_nrSrvMsgList, false>::Reset();
    if (!TextRequest(MGR_OBJ_JOBSRVERRORLST, kServerErrorListLimit, data, hasData, "%u", job))
        return false;
    // Without data the list stays empty and the call still succeeds: the job simply has no server
    // errors to report.
    if (hasData) {
        // The rows that load are taken; the outcome is not examined.
        list.Parse(data.Data());
        list.Load();
    }
    return true;
}

// The job list is read straight from its text when the text has the
// manager's layout; the document keeps the text and builds its tree only if
// a caller asks for it. Any other text goes through the tree.
bool nrManagerApiImp::GetJobList(nrCJobList& list)
{
    // Cleared outside the request, so the list is empty after a failed exchange too.
    list.gList<tag_QvlJobList, false>::Reset();
    return RunRequest(false, [&]() {
        DataBuffer buffer;
        unsigned int count = 0;
        if (!ListReply(MGR_VERB_GET, MGR_OBJ_JOBLIST, kTextLimit - 1, buffer.data, count))
            return false;
        if (buffer.data == nullptr)
            return true;   // nothing announced: the list stays empty
        // Measured up to the first zero byte and not taken from count, so zero bytes at the end
        // are kept out of the parked text.
        const size_t length = std::strlen(buffer.data);
        if (nrReadJobListText(buffer.data, length, list)) {
            // The list gets its own copy, because the receive buffer is freed when this function
            // returns.
            list.ParkText(std::string(buffer.data, length));
            return true;
        }
        return ParseDocument(list, buffer.data, 1028, 1027);
    });
}

bool nrManagerApiImp::GetJobhList(nrCJobhList& list)
{
    // This reset and the ones in the getters below make an empty list the result of "nothing
    // announced", since GetXmlList does not touch the target then.
    list.gList<tag_QvlJobhList, false>::Reset();
    return GetXmlList(list, MGR_VERB_GET, MGR_OBJ_JOBHLIST);
}

bool nrManagerApiImp::GetJobTable(std::vector<tag_QvlJobTable>& rows, const tag_GMAC* server)
{
    // The empty tag is what ReadJobTable takes as "no value word", so a null server asks for the
    // table without a filter.
    char tag[kMacCondensedSize] = "";
    if (server != nullptr)
        gMac2StringCondensed(server, tag);
    return ReadJobTable(rows, tag);
}

bool nrManagerApiImp::GetJobTableRow(unsigned int job, tag_QvlJobTable& row)
{
    std::vector<tag_QvlJobTable> rows;
    const std::string word = std::to_string(job);
    // The reply must be exactly one row and carry the handle asked for; anything else is a
    // failure, and the caller's row is left unchanged.
    if (!ReadJobTable(rows, word.c_str()) || rows.size() != 1 || rows[0].Handle != job)
        return false;
    row = rows[0];
    return true;
}

// "get jobtable" with its value word: none, a server's tag or a job's handle.
bool nrManagerApiImp::ReadJobTable(std::vector<tag_QvlJobTable>& rows, const char* word)
{
    // Emptied before the request, so rows of an earlier call are gone even if the exchange fails.
    rows.clear();
    return RunRequest(false, [&]() {
        TCPClient* connection = Connection();
        if (connection == nullptr)
            return false;
        char line[64];
        // The blank is sent only with a word: job 42 gives "get jobtable 42", an empty word just
        // "get jobtable".
        const int length = std::snprintf(line, sizeof line, "%s %s%s%s\r\n", kMgrVerbs[MGR_VERB_GET],
                                         kMgrObjects[MGR_OBJ_JOBTABLE].name, word[0] != 0 ? " " : "", word);
        if (connection->Write(line, static_cast<unsigned int>(length), MGR_IO_LIMIT_MS) < length)
            return false;
        const int code = WaitResponse();
        if (code != MGR_DATA && code != MGR_DATA_COMPRESSED)
            return false;
        DataBuffer buffer;
        unsigned int count = 0;
        // Here a reply without a block is a failure, where ListReply would report success with
        // nothing.
        if (!ReadDataReply(code, kTextLimit - 1, true, true, buffer.data, count) || buffer.data == nullptr)
            return false;
        if (!nrReadJobTable(buffer.data, count, rows)) {
            SetReplyMessage(1029);
            return false;
        }
        return true;
    });
}

bool nrManagerApiImp::GetJobArchiveList(nrCArchJobList& list)
{
    // Reads the same manager object that ArchiveJob, DesarchiveJob and DeleteArchJob change.
    list.gList<tag_QvlArchJobList, false>::Reset();
    return GetXmlList(list, MGR_VERB_GET, MGR_OBJ_JOBARCHIVE);
}

bool nrManagerApiImp::GetPluginList(nrCMgrPlugList& list)
{
    list.gList<tag_QvlMgrPlugList, false>::Reset();
    return GetXmlList(list, MGR_VERB_GET, MGR_OBJ_PLUGLIST);
}

bool nrManagerApiImp::GetClientList(nrCClientList& list)
{
    list.gList<tag_QvlClientInfo, false>::Reset();
    return GetXmlList(list, MGR_VERB_GET, MGR_OBJ_CLIENTLIST);
}

bool nrManagerApiImp::GetServerList(nrCServerList& list)
{
    list.gList<tag_QvlSrvList, false>::Reset();
    return GetXmlList(list, MGR_VERB_GET, MGR_OBJ_SRVLIST);
}

bool nrManagerApiImp::GetJobWList(nrCJobWList*& list)
{
    return TakeWideList(MGR_OBJ_JOBWLIST, &nrTakeJobWList, list);
}

// Fetches every job of the given list, or of a freshly read one when list is null, and adds each
// to the collection. The first job that cannot be fetched or added ends the call with false; jobs
// added before it stay in the collection.
bool nrManagerApiImp::GetJobDataBase(nrCJobCollection& jobs, nrCJobList* list)
{
    {
        // The lock covers only the opening check. The list and each job are separate requests
        // afterwards, so the result is no snapshot of a single moment.
        std::lock_guard<std::recursive_mutex> hold(RequestLock());
        if (!Preamb())
            return false;
    }
    // Declared outside the branch below because list may point to it until the loop ends.
    nrCJobList own;
    own.Init(50);
    if (list == nullptr) {
        if (!GetJobList(own))
            return false;
        list = &own;
    }
    for (int i = 0; i < list->Count(); ++i) {
        std::unique_ptr<nrCJob> job(new nrCJob());
        if (!GetJob((*list)[i].Handle, *job))
            return false;
        // GetJob attaches the API only for a compressed reply; here every job gets it, whichever
        // form it came in.
        job->SetApi(this);
        // Add takes an array of pointers, so a single job is passed as the address of this one.
        // The unique_ptr keeps ownership until Add has succeeded.
        nrCJob* raw = job.get();
        if (jobs.Add(&raw, 1) < 0)
            return false;   // no room: the job is deleted here
        job.release();      // the collection owns it now
    }
    return true;
}

// ---- changes --------------------------------------------------------------------------------

bool nrManagerApiImp::SetJobPriority(unsigned int job, int priority)
{
    // The priority travels unsigned: -1 is sent as 4294967295.
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_JOBPRIORITY, MGR_OK, nullptr, "%u %u", job,
                        static_cast<unsigned int>(priority));
}

bool nrManagerApiImp::SetJobFlags(unsigned int job, unsigned int flags)
{
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_JOBFLAGS, MGR_OK, nullptr, "%u %u", job, flags);
}

bool nrManagerApiImp::SetJobDescription(unsigned int job, char* text)
{
    if (text == nullptr) {
        std::lock_guard<std::recursive_mutex> hold(RequestLock());
        SetApiError(4);
        return false;
    }
    // The text is the rest of the argument, so blanks in it are kept. Together with the handle it
    // must fit into MGR_ARGUMENT_MAX, otherwise PlainRequest sets error 4 and sends nothing.
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_JOBDESCR, MGR_OK, nullptr, "%u %s", job, text);
}

bool nrManagerApiImp::SuspendJob(unsigned int job, bool suspend)
{
    // 1 suspends and 0 resumes. GetJobState reads the same object, and RestartJob uses it with the
    // "new" verb.
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_JOBSTATE, MGR_OK, nullptr, "%u %u", job,
                        suspend ? 1u : 0u);
}

bool nrManagerApiImp::RestartJob(unsigned int job)
{
    return PlainRequest(MGR_VERB_NEW, MGR_OBJ_JOBSTATE, MGR_OK, nullptr, "%u", job);
}

unsigned int nrManagerApiImp::CloneJob(unsigned int job)
{
    unsigned int handle = 0;
    // A clone is answered with MGR_OK_VALUE, whose text holds the new job's handle. The failure
    // value is all ones, because 0 is what a reply without a number would give.
    if (!PlainRequest(MGR_VERB_NEW, MGR_OBJ_JOBCLONE, MGR_OK_VALUE, &handle, "%u", job))
        return 0xFFFFFFFFu;
    return handle;
}

bool nrManagerApiImp::DeleteJob(unsigned int job)
{
    return PlainRequest(MGR_VERB_DEL, MGR_OBJ_JOB, MGR_OK, nullptr, "%u", job);
}

// The pair with DelJobServer: same object and arguments, only the verb decides between adding and
// removing.
bool nrManagerApiImp::AddJobServer(unsigned int job, tag_GMAC server)
{
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&server, tag);
    return PlainRequest(MGR_VERB_NEW, MGR_OBJ_JOBSERVER, MGR_OK, nullptr, "%u %s", job, tag);
}

bool nrManagerApiImp::DelJobServer(unsigned int job, tag_GMAC server)
{
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&server, tag);
    return PlainRequest(MGR_VERB_DEL, MGR_OBJ_JOBSERVER, MGR_OK, nullptr, "%u %s", job, tag);
}

bool nrManagerApiImp::AddDependency(unsigned int job, unsigned int dependsOn)
{
    // The order of the handles matters: first the job that waits, then the one it depends on.
    return PlainRequest(MGR_VERB_NEW, MGR_OBJ_JOBDEPEND, MGR_OK, nullptr, "%u %u", job, dependsOn);
}

bool nrManagerApiImp::DelDependency(unsigned int job, unsigned int dependsOn)
{
    return PlainRequest(MGR_VERB_DEL, MGR_OBJ_JOBDEPEND, MGR_OK, nullptr, "%u %u", job, dependsOn);
}

// This overload sends a whole dependency document with "set", while the one with two handles adds
// a single entry with "new".
bool nrManagerApiImp::AddDependency(unsigned int job, nrCJobDependency& depends)
{
    CSimpleStream stream;
    stream.Init(kPayloadStart);
    depends.WriteBuffer(stream);
    return DocumentRequest(stream, MGR_OBJ_JOBDEPEND, "%u", job);
}

bool nrManagerApiImp::SetJobNotifications(unsigned int job, tag_NotifyData& alerts)
{
    nrCNotifyData document;
    // The alerts must be saved into the document before it is written to the stream, or the stream
    // would not contain them.
    document.Save(alerts);
    CSimpleStream stream;
    stream.Init(kPayloadStart);
    document.WriteBuffer(stream);
    return DocumentRequest(stream, MGR_OBJ_JOBALERTS, "%u", job);
}

bool nrManagerApiImp::ArchiveJob(unsigned int job)
{
    // The last digit selects the action on the archive object: 1 archives, 0 takes the job back
    // out, 2 deletes the archived job.
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_JOBARCHIVE, MGR_OK, nullptr, "%u 1", job);
}

bool nrManagerApiImp::DesarchiveJob(unsigned int job)
{
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_JOBARCHIVE, MGR_OK, nullptr, "%u 0", job);
}

bool nrManagerApiImp::DeleteArchJob(unsigned int job)
{
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_JOBARCHIVE, MGR_OK, nullptr, "%u 2", job);
}

bool nrManagerApiImp::ResetTask(unsigned int job, int task)
{
    // The task index is sent unsigned, so a negative one arrives as a very large number.
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_RESETTASK, MGR_OK, nullptr, "%u %u", job,
                        static_cast<unsigned int>(task));
}

bool nrManagerApiImp::SetJobSrvCount(unsigned int job, int count)
{
    // Sets the number that GetJobSrvCount reads; a negative count also travels as its unsigned
    // value.
    return PlainRequest(MGR_VERB_SET, MGR_OBJ_JOBSRVCOUNT, MGR_OK, nullptr, "%u %u", job,
                        static_cast<unsigned int>(count));
}
