// nr_mgr_wire.h: the manager's text protocol as both ends speak it: the
// verbs, the objects and the verbs that take each of them, the reply codes,
// and the limits of lines, words, payloads and waits. The manager's sessions
// (Manager/session) and the client API (API/client) both read this table; a
// name or a limit of the protocol is written here and nowhere else.
//
// A request is one line "verb object [value [extra]]" ended by CR LF; a
// reply is one line "%03d %s\r\n". An upload announces its byte count in the
// value word and follows the manager's 250; a data reply is a 251 or 252
// line whose text is the byte count, followed by exactly that many bytes.
//
// Thread contract: constant data and pure functions, usable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// ---- verbs ----

// Verb codes: the row of the verb in kMgrWireVerbs.
enum MgrVerb : int {
    MGR_VERB_GET = 0,
    MGR_VERB_SET = 1,
    MGR_VERB_NEW = 2,
    MGR_VERB_DEL = 3,
    MGR_VERB_KILL = 4,
    MGR_VERB_HELP = 5,
    MGR_VERB_EXIT = 6,
    MGR_VERB_COUNT = 7,
    // A word that is no verb.
    MGR_VERB_NONE = MGR_VERB_COUNT,
};

inline constexpr const char* kMgrWireVerbs[MGR_VERB_COUNT] = {
    "get", "set", "new", "del", "kill", "help", "exit",
};

// ---- objects ----

// Object codes: the row of the object in kMgrWireObjects. Row 42 is empty:
// its code means "no object recognised".
enum MgrObject : int {
    MGR_OBJ_COMPRESS = 0,
    MGR_OBJ_PROMPT = 1,
    MGR_OBJ_DATA = 2,
    MGR_OBJ_STATUS = 3,
    MGR_OBJ_LOGIN = 4,
    MGR_OBJ_UPDATES = 5,
    MGR_OBJ_MGRINFO = 6,
    MGR_OBJ_CLIENTINFO = 7,
    MGR_OBJ_CLIENTCOUNT = 8,
    MGR_OBJ_CLIENTLIST = 9,
    MGR_OBJ_CONTROLLER = 10,
    MGR_OBJ_JOB = 11,
    MGR_OBJ_ZJOB = 12,
    MGR_OBJ_JOBLOG = 13,
    MGR_OBJ_JOBSUMMARY = 14,
    MGR_OBJ_ARCHIVE = 15,
    MGR_OBJ_JOBCOUNT = 16,
    MGR_OBJ_JOBSTATE = 17,
    MGR_OBJ_JOBDEPEND = 18,
    MGR_OBJ_JOBPRIORITY = 19,
    MGR_OBJ_JOBLIST = 20,
    MGR_OBJ_JOBSERVER = 21,
    MGR_OBJ_JOBDESCR = 22,
    MGR_OBJ_JOBFLAGS = 23,
    MGR_OBJ_JOBALERTS = 24,
    MGR_OBJ_JOBCLONE = 25,
    MGR_OBJ_SERVER = 26,
    MGR_OBJ_JOBSRVERROR = 27,
    MGR_OBJ_SRVSCHEDULE = 28,
    MGR_OBJ_SRVCOUNT = 29,
    MGR_OBJ_SRVSTATE = 30,
    MGR_OBJ_SRVLIST = 31,
    MGR_OBJ_PLUGLIST = 32,
    MGR_OBJ_SRVGROUPS = 33,
    MGR_OBJ_SRVINDEX = 34,
    MGR_OBJ_SRVMILIST = 35,
    MGR_OBJ_MGRMILIST = 36,
    MGR_OBJ_JOBINFO = 37,
    MGR_OBJ_JOBHLIST = 38,
    MGR_OBJ_JOBSRVERRORLST = 39,
    MGR_OBJ_JOBARCHIVE = 40,
    MGR_OBJ_RESETTASK = 41,
    MGR_OBJ_NONE = 42,
    MGR_OBJ_JOBWLIST = 43,
    MGR_OBJ_JOBSRVCOUNT = 44,
    MGR_OBJ_MGRCFGINFO = 45,
    MGR_OBJ_MGRLOGCFGINFO = 46,
    MGR_OBJ_TASKMETADATA = 47,
    MGR_OBJ_TASKNAME = 48,
    MGR_OBJ_SERVERDESCR = 49,
    MGR_OBJ_JOBARCHIVEEX = 50,
    MGR_OBJ_SRVWLIST = 51,
    MGR_OBJ_JOBTABLE = 52,
    MGR_OBJ_COUNT = 53,
};

// The verbs that take an object, one bit per verb code. "kill", "help" and
// "exit" take none.
enum MgrVerbMask : unsigned {
    MGR_TAKEN_BY_NONE = 0,
    MGR_TAKEN_BY_GET = 1u << MGR_VERB_GET,
    MGR_TAKEN_BY_SET = 1u << MGR_VERB_SET,
    MGR_TAKEN_BY_NEW = 1u << MGR_VERB_NEW,
    MGR_TAKEN_BY_DEL = 1u << MGR_VERB_DEL,
};

constexpr MgrVerbMask operator|(MgrVerbMask a, MgrVerbMask b)
{
    return static_cast<MgrVerbMask>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

struct MgrWireObject {
    const char* name;
    // The verbs the manager carries out with this object; with any other
    // verb the request is answered as not recognised.
    MgrVerbMask takenBy;
};

namespace mgrwire {
constexpr MgrVerbMask G = MGR_TAKEN_BY_GET;
constexpr MgrVerbMask S = MGR_TAKEN_BY_SET;
constexpr MgrVerbMask N = MGR_TAKEN_BY_NEW;
constexpr MgrVerbMask D = MGR_TAKEN_BY_DEL;
constexpr MgrVerbMask None = MGR_TAKEN_BY_NONE;
}  // namespace mgrwire

inline constexpr MgrWireObject kMgrWireObjects[MGR_OBJ_COUNT] = {
    {"compress", mgrwire::G | mgrwire::S},
    {"prompt", mgrwire::G | mgrwire::S},
    {"data", mgrwire::G | mgrwire::S},
    {"status", mgrwire::G},
    {"login", mgrwire::N},
    {"updates", mgrwire::S},
    {"mgrinfo", mgrwire::G},
    {"clientinfo", mgrwire::S},
    {"clientcount", mgrwire::G},
    {"clientlist", mgrwire::G},
    {"controller", mgrwire::G | mgrwire::S | mgrwire::N | mgrwire::D},  // 10
    {"job", mgrwire::G | mgrwire::S | mgrwire::N | mgrwire::D},
    {"zjob", mgrwire::S},
    {"joblog", mgrwire::G},
    {"jobsummary", mgrwire::G},
    // A name the protocol keeps though no verb takes it.
    {"archive", mgrwire::None},
    {"jobcount", mgrwire::G},
    {"jobstate", mgrwire::G | mgrwire::S | mgrwire::N},
    {"jobdepend", mgrwire::S | mgrwire::N | mgrwire::D},
    {"jobpriority", mgrwire::S},
    {"joblist", mgrwire::G},  // 20
    {"jobserver", mgrwire::N | mgrwire::D},
    {"jobdescr", mgrwire::S},
    {"jobflags", mgrwire::S},
    {"jobalerts", mgrwire::S},
    {"jobclone", mgrwire::N},
    {"server", mgrwire::G | mgrwire::D},
    {"jobsrverror", mgrwire::G},
    {"srvschedule", mgrwire::S},
    {"srvcount", mgrwire::G},
    // A name the protocol keeps though no verb takes it.
    {"srvstate", mgrwire::None},  // 30
    {"srvlist", mgrwire::G},
    {"pluglist", mgrwire::G},
    {"srvgroups", mgrwire::G | mgrwire::S},
    {"srvindex", mgrwire::S},
    {"srvmilist", mgrwire::G},
    {"mgrmilist", mgrwire::G},
    {"jobinfo", mgrwire::G},
    {"jobhlist", mgrwire::G},
    {"jobsrverrorlst", mgrwire::G},
    {"jobarchive", mgrwire::G | mgrwire::S},  // 40
    {"resettask", mgrwire::S},
    {"", mgrwire::None},  // MGR_OBJ_NONE
    {"jobwlist", mgrwire::G},
    {"jobsrvcount", mgrwire::G | mgrwire::S},
    {"mgrcfginfo", mgrwire::G | mgrwire::S},
    {"mgrlogcfginfo", mgrwire::G | mgrwire::S},
    {"taskmetadata", mgrwire::G | mgrwire::S},
    {"taskname", mgrwire::G | mgrwire::S},
    {"serverdescr", mgrwire::S},
    {"jobarchiveex", mgrwire::G},  // 50
    {"srvwlist", mgrwire::G},
    // Every job's row of the monitor's job table (tag_QvlJobTable, its text
    // in nr_job_table.h); the value word may name a server (its tag), or a
    // job (its handle, decimal) for that job's row alone.
    {"jobtable", mgrwire::G},
};

// ---- reply codes ----

enum MgrReplyCode : int {
    MGR_OK = 200,
    MGR_OK_VALUE = 201,
    MGR_READY = 250,            // send the announced upload
    MGR_DATA = 251,             // a plain data reply follows
    MGR_DATA_COMPRESSED = 252,  // a compressed data reply follows
    MGR_READY_FILE = 253,       // send the job's attachment
    MGR_BAD_REQUEST = 400,
    MGR_NOT_CONTROLLER = 401,
    MGR_REFUSED = 403,
    MGR_NOT_FOUND = 404,
    MGR_BAD_ARGUMENT = 450,
    MGR_FAILED = 500,
    // Never sent by the manager: the client's code for a reply that did not
    // come (the connection closed or failed).
    MGR_NO_REPLY = 550,
};

inline constexpr MgrReplyCode kMgrWireReplies[] = {
    MGR_OK,          MGR_OK_VALUE,       MGR_READY,   MGR_DATA,    MGR_DATA_COMPRESSED,
    MGR_READY_FILE,  MGR_BAD_REQUEST,    MGR_NOT_CONTROLLER,       MGR_REFUSED,
    MGR_NOT_FOUND,   MGR_BAD_ARGUMENT,   MGR_FAILED,  MGR_NO_REPLY,
};

// ---- limits ----

// Largest byte count of a payload: an upload the manager reads ("new job",
// the "set" uploads) and a data reply the client reads. A count of 0 or
// above it is refused before any byte is read, so one request never holds
// more than this in memory.
constexpr unsigned int MGR_PAYLOAD_MAX = 10485759;

// The request line. The manager takes lines of up to MGR_LINE_MAX bytes and
// words of up to MGR_WORD_MAX characters. The client refuses, before sending,
// a request whose argument text (everything after the object) is longer than
// MGR_ARGUMENT_MAX: the two limits differ because the manager bounds each
// word while the client bounds the whole text it formats, which keeps every
// word it sends within the manager's word limit and every line it sends
// within the manager's line limit (checked below).
constexpr size_t MGR_LINE_MAX = 4096;
constexpr int MGR_WORD_MAX = 1023;
constexpr unsigned int MGR_ARGUMENT_MAX = 1023;

// The reply line: the manager formats a reply text of up to
// MGR_REPLY_TEXT_MAX characters and cuts the whole line, CR LF included, to
// MGR_REPLY_LINE_MAX characters.
constexpr int MGR_REPLY_TEXT_MAX = 1023;
constexpr int MGR_REPLY_LINE_MAX = 511;

// Longest wait for each piece of a request line, upload or data reply once
// it has started, and for each write, on both ends.
constexpr unsigned int MGR_IO_LIMIT_MS = 30000;

// Most bytes of a job log one "joblog" reply carries: asked from line 0,
// the log's tail; asked from a later line, the whole lines after it that
// fit. A reply from line 0 shorter than this holds the whole log.
constexpr unsigned int MGR_JOBLOG_REPLY_MAX = 512000;

// A slice of a job's task table: "get taskmetadata <job> <first>,<count>"
// and "get taskname <job> <first>,<count>" answer only the tasks at
// positions first .. first+count-1 (0-based), so that a reader of a big job
// never needs one reply of the whole table. Without the extra word both
// answer the whole table as before. The state slice's text begins with the
// table's length in decimal, followed by the state text of the slice; the
// name slice holds the 136-byte entries of the positions that exist. A
// count above MGR_TASK_SLICE_MAX is refused: that many entries stay below
// MGR_PAYLOAD_MAX.
constexpr int MGR_TASK_SLICE_MAX = 65536;
static_assert(static_cast<unsigned long long>(MGR_TASK_SLICE_MAX) * 136 <= MGR_PAYLOAD_MAX,
              "a slice of task names fits one data reply");

// Reads a slice word "<first>,<count>": two decimal numbers, first at most
// 0x7FFFFFFF and 1 <= count <= `most`. False for anything else.
inline bool MgrParseSlice(std::string_view word, int& first, int& count, int most)
{
    const size_t comma = word.find(',');
    if (comma == std::string_view::npos)
        return false;
    auto number = [](std::string_view digits, long long limit, int& value) {
        if (digits.empty() || digits.size() > 10)
            return false;
        long long v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        if (v > limit)
            return false;
        value = static_cast<int>(v);
        return true;
    };
    return number(word.substr(0, comma), 0x7FFFFFFF, first) && number(word.substr(comma + 1), most, count) &&
           count >= 1;
}

// The task slice word: 1 <= count <= MGR_TASK_SLICE_MAX.
inline bool MgrParseTaskSlice(std::string_view word, int& first, int& count)
{
    return MgrParseSlice(word, first, count, MGR_TASK_SLICE_MAX);
}

// A slice of the task table with its names, from one look at the table:
// "get taskmetadata <job> <first>,<count>,names" (1 <= count <=
// MGR_NAMED_TASK_SLICE_MAX). The answer is a line "<total> <version>
// <name bytes>" (the table's length, the job's version, the length of the
// name entries that follow), the slice's 136-byte name entries (one per
// position that exists, as "get taskname" writes them), then the slice's
// state text. The version changes with every write of the job's content
// (see TheJobManager::ContentVersion): two answers of one version come
// from the same table.
constexpr int MGR_NAMED_TASK_SLICE_MAX = 16384;
constexpr char MGR_NAMED_TASK_SLICE_WORD[] = ",names";
static_assert(static_cast<unsigned long long>(MGR_NAMED_TASK_SLICE_MAX) * (136 + 320) + 64 <= MGR_PAYLOAD_MAX,
              "a named slice fits one data reply");

// Reads "<first>,<count>,names"; false for anything else.
inline bool MgrParseNamedTaskSlice(std::string_view word, int& first, int& count)
{
    constexpr size_t tail = sizeof MGR_NAMED_TASK_SLICE_WORD - 1;
    if (word.size() <= tail || word.substr(word.size() - tail) != MGR_NAMED_TASK_SLICE_WORD)
        return false;
    return MgrParseSlice(word.substr(0, word.size() - tail), first, count, MGR_NAMED_TASK_SLICE_MAX);
}

// A slice of a job's details: "get jobinfo <job> details:<offset>,<count>"
// answers the bytes offset .. offset+count-1 of the job's "JobDetails"
// element as the job's file holds it (its first line's indentation and a
// line end after it included), so that a reader of a job whose details hold
// a row per task never needs one reply of all of them. The answer is the
// text's whole length in decimal, a blank, the job's version (as the named
// task slice gives it) and a line feed, then the bytes (fewer when the text
// ends, or when the last character would be cut). The offset is a 64-bit
// number; a count above MGR_DETAILS_SLICE_MAX, or under 4, is refused.
constexpr int MGR_DETAILS_SLICE_MAX = 4 * 1024 * 1024;
constexpr char MGR_DETAILS_SLICE_WORD[] = "details:";
static_assert(MGR_DETAILS_SLICE_MAX + 48 <= MGR_PAYLOAD_MAX, "a slice of details fits one data reply");

// Reads a details slice word after its "details:": "<offset>,<count>", the
// offset below 2^63, 4 <= count <= MGR_DETAILS_SLICE_MAX.
inline bool MgrParseDetailsSlice(std::string_view word, unsigned long long& offset, int& count)
{
    const size_t comma = word.find(',');
    if (comma == std::string_view::npos || comma == 0 || comma > 19)
        return false;
    unsigned long long v = 0;
    for (char c : word.substr(0, comma)) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (v > 0x7FFFFFFFFFFFFFFFull)
        return false;
    int first = 0;
    // The count alone, with the slice reader's rules.
    if (!MgrParseSlice("0," + std::string(word.substr(comma + 1)), first, count, MGR_DETAILS_SLICE_MAX) ||
        count < 4)
        return false;
    offset = v;
    return true;
}

// Block size of a job's attachment on the manager port, unless the
// manager's settings give another.
constexpr int MGR_ATTACHMENT_BLOCK = 128000;

// ---- look-ups ----

// The length of a table name (the tables hold C texts for the exported
// forms).
constexpr size_t MgrWireLength(const char* text)
{
    return std::char_traits<char>::length(text);
}

// The code of a lower-case word: MGR_VERB_NONE / MGR_OBJ_NONE when the word
// is empty or not in the table.
constexpr int MgrWireVerb(std::string_view word)
{
    if (word.empty())
        return MGR_VERB_NONE;
    for (int i = 0; i < MGR_VERB_COUNT; ++i)
        if (word == kMgrWireVerbs[i])
            return i;
    return MGR_VERB_NONE;
}

constexpr int MgrWireObjectCode(std::string_view word)
{
    if (word.empty())
        return MGR_OBJ_NONE;
    for (int i = 0; i < MGR_OBJ_COUNT; ++i)
        if (i != MGR_OBJ_NONE && word == kMgrWireObjects[i].name)
            return i;
    return MGR_OBJ_NONE;
}

// The names of a code; "" for MGR_OBJ_NONE and for codes out of range.
constexpr const char* MgrWireVerbName(int code)
{
    return (code >= 0 && code < MGR_VERB_COUNT) ? kMgrWireVerbs[code] : "";
}

constexpr const char* MgrWireObjectName(int code)
{
    return (code >= 0 && code < MGR_OBJ_COUNT) ? kMgrWireObjects[code].name : "";
}

// True when the manager carries out `verb` with `object`.
constexpr bool MgrVerbTakes(int verb, int object)
{
    if (verb < 0 || verb >= MGR_VERB_COUNT || object < 0 || object >= MGR_OBJ_COUNT)
        return false;
    return (static_cast<unsigned>(kMgrWireObjects[object].takenBy) & (1u << verb)) != 0;
}

// The longest request line the client can send: verb, object, an upload's
// count and the argument text, with their blanks and the CR LF.
constexpr size_t MgrLongestClientLine()
{
    size_t verb = 0;
    for (const char* name : kMgrWireVerbs)
        verb = MgrWireLength(name) > verb ? MgrWireLength(name) : verb;
    size_t object = 0;
    for (const MgrWireObject& row : kMgrWireObjects)
        object = MgrWireLength(row.name) > object ? MgrWireLength(row.name) : object;
    const size_t count = 10;  // "%u" of a 32-bit count
    return verb + 1 + object + 1 + count + 1 + MGR_ARGUMENT_MAX + 2;
}

static_assert(MGR_ARGUMENT_MAX <= static_cast<unsigned int>(MGR_WORD_MAX),
              "a client argument word must fit the manager's word limit");
static_assert(MgrLongestClientLine() <= MGR_LINE_MAX,
              "a client request line must fit the manager's line limit");
static_assert(MGR_REPLY_LINE_MAX <= MGR_REPLY_TEXT_MAX, "a reply line is cut from its text");
