// Page templates of the status page: tokens <QVT>NAME</QVT>, sections
// <QVS JOB_LIST>BODY</QVS> and <QVS SERVER_LIST>BODY</QVS>, row tokens
// <QVR>NAME</QVR> inside a section body.
//
// Every value put into an HTML page is escaped. The manager's locks are
// held only while the values are gathered into the output buffer, never
// while the page is sent.
#include <cstdio>
#include <cstring>
#include <string>

#include "nr_job.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_http.h"
#include "nr_mgr_http_buffer.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_session.h"
#include "nr_mgr_srvcoll.h"
#include "nr_task.h"

namespace {

constexpr size_t kTagNameMax = 255;

// The prefix shared by all opening tags; the character after it selects the kind. Closing tags
// start with "</" and therefore never match it.
const char kTagStart[] = "<QV";
const char kTokenEnd[] = "</QVT>";
const char kSectionEnd[] = "</QVS>";
const char kRowStart[] = "<QVR>";
const char kRowEnd[] = "</QVR>";

// Texts of the server list rows' states (tag_QvlSrvList::State).
const char* const kServerStates[] = {"Absent", "Idle", "Busy", "Error", "Not available"};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The first occurrence of the zero-terminated needle in [from, end), or null.
const char* Find(const char* from, const char* end, const char* needle)
{
    size_t n = std::strlen(needle);
    // The length test comes before the loop so that p + n never points past end, even when the
    // text is shorter than the needle.
    if (from == nullptr || from > end || static_cast<size_t>(end - from) < n)
        return nullptr;
    for (const char* p = from; p + n <= end; ++p) {
        if (*p == needle[0] && std::memcmp(p, needle, n) == 0)
            return p;
    }
    return nullptr;
}

// A token's name after its opening tag: blanks skipped, then the run up to a
// blank, "<" or the end, at most kTagNameMax characters. Returns where the
// name ends.
const char* ReadName(const char* p, const char* end, std::string& name)
{
    name.clear();
    while (p < end && IsBlank(*p))
        ++p;
    // The name stops at "<" so that it does not run into the closing tag: "JOBNAME</QVT>" yields
    // "JOBNAME". Characters beyond the limit are left unread, and the callers skip them by
    // searching for the closing tag from the returned position.
    while (p < end && !IsBlank(*p) && *p != '<' && name.size() < kTagNameMax)
        name.push_back(*p++);
    return p;
}

int LineOf(const char* text, const char* at)
{
    int line = 1;
    for (const char* p = text; p < at; ++p) {
        if (*p == '\n')
            ++line;
    }
    return line;
}

// A format used with a name needs %d followed by %s; without a name it may hold only the %d. Text
// beyond 511 characters is cut.
QVString::CStr Format(const char* format, int line, const char* name = nullptr)
{
    char text[512];
    if (name != nullptr)
        std::snprintf(text, sizeof text, format, line, name);
    else
        std::snprintf(text, sizeof text, format, line);
    return QVString::CStr(text);
}

// Copies the body for one row: the row tokens are replaced by `value(id)`;
// a row token without a name or its closing tag drops the rest of the copy.
template <class Value>
void FillRow(const CSimpleString& body, CSimpleString& out, Value value)
{
    const char* p = body.Data();
    const char* end = p + body.Length();
    // An empty section body has no storage, so its rows add nothing.
    if (p == nullptr)
        return;
    for (;;) {
        const char* row = Find(p, end, kRowStart);
        if (row == nullptr) {
            out.Add(p, static_cast<uint32_t>(end - p));
            return;
        }
        out.Add(p, static_cast<uint32_t>(row - p));
        std::string name;
        // sizeof counts the terminating zero of the tag text, hence the - 1 here and wherever a
        // tag is stepped over.
        const char* afterName = ReadName(row + sizeof kRowStart - 1, end, name);
        const char* close = name.empty() ? nullptr : Find(afterName, end, kRowEnd);
        if (close == nullptr)
            return;
        int id = HttpTokenId(name);
        // An unknown row token just disappears from the output, whereas an unknown <QVT> name
        // makes HTTPProcess reject the whole page.
        if (id >= 0)
            value(id);
        p = close + sizeof kRowEnd - 1;
    }
}

// Length of a fixed-size text field; a field filled to its last byte without a zero is not read
// past its end.
size_t Bounded(const char* field, size_t size)
{
    return strnlen(field, size);
}

}  // namespace

void ManagerTCPSession::HTTPAppendValue(CSimpleString& out, const char* text, size_t length)
{
    if (text == nullptr || length == 0)
        return;
    // HTTPSession sets pageHtml from the MIME row before it calls HTTPProcess. Processed pages of
    // another type get the raw bytes, where character references would be wrong.
    if (pageHtml) {
        std::string escaped = HttpEscape(text, length);
        out.Add(escaped.data(), static_cast<uint32_t>(escaped.size()));
    } else {
        out.Add(text, static_cast<uint32_t>(length));
    }
}

// Expands the template in one pass from left to right. p marks the first byte not yet handled: the
// text before each tag is copied, the tag is replaced, and p moves behind its closing tag.
// Inserted values go only to out and are never scanned for tags themselves. On false, out may hold
// part of the page, and HTTPSession sends an error page in its place.
bool ManagerTCPSession::HTTPProcess(CSimpleString& in, uint32_t length, CSimpleString& out)
{
    const char* text = in.Data();
    if (text == nullptr || length == 0)
        return true;
    if (length > in.Length())
        length = in.Length();
    const char* end = text + length;
    const char* p = text;
    for (;;) {
        const char* tag = Find(p, end, kTagStart);
        if (tag == nullptr) {
            // The rest as it is, without the terminator of the file buffer.
            out.Add(p, static_cast<uint32_t>(end - p));
            return true;
        }
        out.Add(p, static_cast<uint32_t>(tag - p));
        const int line = LineOf(text, tag);
        // A template that ends right after "<QV" has no fourth character; the 0 matches neither
        // kind and ends in the final return false.
        const char kind = tag + 3 < end ? tag[3] : 0;

        if (kind == 'T') {
            const char* gt = Find(tag, end, ">");
            std::string name;
            // A missing ">" leaves the name empty, so a missing ">", an empty name and a missing
            // closing tag all end in the same error below.
            const char* afterName = gt != nullptr ? ReadName(gt + 1, end, name) : nullptr;
            const char* close = !name.empty() ? Find(afterName, end, kTokenEnd) : nullptr;
            if (close == nullptr) {
                templateError = Format("Bad Token Tag in line %d\r\n", line);
                return false;
            }
            int id = HttpTokenId(name);
            if (id < 0) {
                templateError = Format("Bad Token Tag in line %d: %s\r\n", line, name.c_str());
                return false;
            }
            // The id was just found in the table, so the row exists and needs no null check.
            const HttpToken* token = HttpTokenRow(id);
            // A token of kind HTTP_TOKEN_SERVER matches neither branch: outside a server list it
            // is removed without a value and the page goes on.
            if (token->kind == HTTP_TOKEN_MANAGER) {
                HTTPHandleToken(id, out);
            } else if (token->kind == HTTP_TOKEN_JOB) {
                // The lock covers both the lookup and the use of the job pointer. It is released
                // after each token, so two job tokens on one page may show the job at different
                // moments. When no job has the handle pageJob, the token is replaced by nothing.
                SimpleLockGuard guard(manager->JobLock);
                TheJobManager* job = manager->JobCollection.GetJob(pageJob);
                if (job != nullptr)
                    HTTPHandleJobToken(id, job, out, nullptr);
            }
            p = close + sizeof kTokenEnd - 1;
            continue;
        }

        if (kind == 'S') {
            // The tag word ends at the first blank; the name follows it.
            const char* w = tag;
            // In "<QVS JOB_LIST>" w stops at the blank after "<QVS", skips it and collects
            // "JOB_LIST" up to the ">". A tag without a blank, such as "<QVS>", leaves the name
            // empty and is reported as bad.
            while (w < end && !IsBlank(*w) && *w != '>')
                ++w;
            std::string name;
            if (w < end && IsBlank(*w)) {
                while (w < end && IsBlank(*w))
                    ++w;
                while (w < end && !IsBlank(*w) && *w != '>' && name.size() < kTagNameMax)
                    name.push_back(*w++);
            }
            const char* gt = name.empty() ? nullptr : Find(tag, end, ">");
            // The body ends at the first closing tag, so sections cannot be nested. FillRow
            // replaces only row tokens, so a <QVT> inside a body is copied as it stands.
            const char* bodyEnd = gt != nullptr ? Find(gt + 1, end, kSectionEnd) : nullptr;
            if (bodyEnd == nullptr) {
                templateError = Format("Bad Section Tag in line %d\r\n", line);
                return false;
            }
            CSimpleString body;
            body.Add(gt + 1, static_cast<uint32_t>(bodyEnd - gt - 1));
            if (name == "JOB_LIST") {
                HTTPFillJobList(body, out);
            } else if (name == "SERVER_LIST") {
                HTTPFillServerList(body, out);
            } else {
                templateError = Format("Bad Section Tag in line %d: %s\r\n", line, name.c_str());
                return false;
            }
            p = bodyEnd + sizeof kSectionEnd - 1;
            continue;
        }

        // Any other tag (a row token outside a section too).
        return false;
    }
}

bool ManagerTCPSession::HTTPHandleToken(int id, CSimpleString& out)
{
    // Other ids add nothing, and the page still goes on.
    if (id == HTTP_TOKEN_MANAGERNAME) {
        const tag_GSYSINFO& info = manager->ManagerInfo().SystemInfo;
        HTTPAppendValue(out, info.ComputerName, Bounded(info.ComputerName, sizeof info.ComputerName));
    }
    return true;
}

// Appends the value of one job token. Both callers hold JobLock, which this method relies on and
// does not take itself. HTTPFillJobList passes the row it has already filled; HTTPProcess passes
// null, and the state is then fetched here. Texts go through HTTPAppendValue, while numbers are
// collected in `number` and appended at the end.
bool ManagerTCPSession::HTTPHandleJobToken(int id, TheJobManager* job, CSimpleString& out,
                                           tag_QvlJobList* row)
{
    // Only ids 1 to 11 pass; HTTP_TOKEN_JOBDEPENDENTCOUNT, 16, adds nothing.
    if (job == nullptr || id < HTTP_TOKEN_JOBNAME || id > HTTP_TOKEN_JOBPRIORITY)
        return true;
    const tag_XmlJob* data = job->jobData;
    nrTaskManager* tasks = job->tasks;
    // Stays empty unless a case prints into it, which is how the end of the method knows whether
    // there is a number to add.
    char number[64] = {};
    switch (id) {
    case HTTP_TOKEN_JOBNAME:
        if (data != nullptr)
            HTTPAppendValue(out, data->Name, Bounded(data->Name, sizeof data->Name));
        break;
    case HTTP_TOKEN_JOBSTATUS: {
        // row may point at fresh only within this case, as fresh ends with its block.
        tag_QvlJobList fresh;
        if (row == nullptr) {
            TheJobManager* queued = manager->JobCollection.GetJob(job->Handle());
            if (queued == nullptr)
                break;   // no longer in the queue
            queued->ShortList(fresh);
            row = &fresh;
        }
        // This id is a message number that hides the token id of the same name; 0 means the state
        // has no text.
        if (const int id = MgrJobStateText(row->State); id != 0) {
            QVString::CStr text = MessageText(id);
            const char* t = text.Data() ? text.Data() : "";
            HTTPAppendValue(out, t, std::strlen(t));
        }
        break;
    }
    case HTTP_TOKEN_JOBTYPE:
        if (data != nullptr)
            HTTPAppendValue(out, data->PlugName, Bounded(data->PlugName, sizeof data->PlugName));
        break;
    case HTTP_TOKEN_JOBTASKSTATUS:
        // With 3 of 12 tasks completed this gives "0003 - 0012".
        if (tasks != nullptr)
            std::snprintf(number, sizeof number, "%04d - %04d", tasks->CompletedCount(), tasks->TaskCount());
        break;
    case HTTP_TOKEN_JOBHANDLE:
        // Handle 26 gives "0x0000001A", a form that HttpPageJob accepts after "?hJob=", so a
        // template can build links to a job's page from it.
        std::snprintf(number, sizeof number, "0x%08X", job->Handle());
        break;
    case HTTP_TOKEN_JOBDESCRIPTION:
        if (data != nullptr)
            HTTPAppendValue(out, data->Description, Bounded(data->Description, sizeof data->Description));
        break;
    case HTTP_TOKEN_JOBTASKCOUNT:
        if (tasks != nullptr)
            std::snprintf(number, sizeof number, "%d", tasks->TaskCount());
        break;
    case HTTP_TOKEN_JOBTASKCOMPLETED:
        if (tasks != nullptr)
            std::snprintf(number, sizeof number, "%d", tasks->CompletedCount());
        break;
    case HTTP_TOKEN_JOBUSER:
        if (data != nullptr)
            HTTPAppendValue(out, data->User, Bounded(data->User, sizeof data->User));
        break;
    case HTTP_TOKEN_JOBCOMPUTER:
        if (data != nullptr)
            HTTPAppendValue(out, data->Computer, Bounded(data->Computer, sizeof data->Computer));
        break;
    case HTTP_TOKEN_JOBPRIORITY:
        // The number, 0 the highest, as every other page shows it.
        if (data != nullptr)
            std::snprintf(number, sizeof number, "%d", static_cast<int>(data->JobPriority));
        break;
    default:
        break;
    }
    // No escaping is needed here: the formats above yield only digits, letters, blanks and signs
    // that have no meaning in HTML.
    if (number[0] != 0)
        out.Add(number);
    return true;
}

bool ManagerTCPSession::HTTPFillJobList(CSimpleString& body, CSimpleString& out)
{
    // Held for the whole list, since the job pointers are used until the last row is written.
    // HTTPHandleJobToken depends on it too.
    SimpleLockGuard guard(manager->JobLock);
    try {
        // Rows are written straight into out, so when an exception ends the loop the rows finished
        // before it, and any part of the current one, stay on the page.
        for (TheJobManager* job : manager->JobCollection.Jobs()) {
            if (job == nullptr)
                continue;
            // Taken once per job, so a status token repeated within the body shows the same state
            // each time.
            tag_QvlJobList row;
            job->ShortList(row);
            FillRow(body, out, [&](int id) {
                const HttpToken* token = HttpTokenRow(id);
                // Manager and server tokens inside a job list are dropped without a value.
                if (token != nullptr && token->kind == HTTP_TOKEN_JOB)
                    HTTPHandleJobToken(id, job, out, &row);
            });
        }
    } catch (...) {
        // A failure ends the list; the page is still served.
    }
    return true;
}

bool ManagerTCPSession::HTTPFillServerList(CSimpleString& body, CSimpleString& out)
{
    // Taken on its own: HTTPProcess holds no JobLock when it gets here, so this path sets no order
    // between the two locks.
    SimpleLockGuard guard(manager->ServerLock);
    try {
        TheServerCollection& servers = manager->ServerCollection;
        for (int i = 0; i < servers.Count(); ++i) {
            TheServerManager* server = servers[i];
            if (server == nullptr)
                continue;
            tag_QvlSrvList row;
            // The row tokens below read only this copy, never the server object itself.
            server->ShortList(row);
            FillRow(body, out, [&](int id) {
                switch (id) {
                case HTTP_TOKEN_SERVERNAME:
                    HTTPAppendValue(out, row.Name, Bounded(row.Name, sizeof row.Name));
                    break;
                case HTTP_TOKEN_SERVERSTATE:
                    // Guards the table index: state 2 gives "Busy", while 5 or more adds nothing.
                    if (row.State < sizeof kServerStates / sizeof kServerStates[0])
                        HTTPAppendValue(out, kServerStates[row.State], std::strlen(kServerStates[row.State]));
                    break;
                case HTTP_TOKEN_SERVERHANDLE: {
                    // The handle is turned into text in a local buffer of the size meant for this
                    // form, and then appended like any other text value.
                    char text[kMacCondensedSize];
                    gMac2StringCondensed(&row.Handle, text);
                    HTTPAppendValue(out, text, Bounded(text, sizeof text));
                    break;
                }
                default:
                    break;
                }
            });
        }
    } catch (...) {
        // A failure ends the list; the page is still served.
    }
    return true;
}
