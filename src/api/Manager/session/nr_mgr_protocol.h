// nr_mgr_protocol.h: the manager's text protocol: verb and object tables,
// the request parser, the request line reader and the reply line form.
//
// A request is one line ended by CR, LF or CR LF, split into at most four
// words (verb, object, value, extra); the verb, object and value are lower
// case, the extra word keeps its case. Replies are "%03d %s\r\n" lines of at
// most 511 characters.
//
// Thread contract: everything here is plain data used by one session thread;
// the tables are constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qv_parse.h"
#include "qv_string.h"

// Verb codes (MgrCmdParser::Command).
enum MgrVerb : int {
    MGR_VERB_GET = 0,
    MGR_VERB_SET = 1,
    MGR_VERB_NEW = 2,
    MGR_VERB_DEL = 3,
    MGR_VERB_KILL = 4,
    MGR_VERB_HELP = 5,
    MGR_VERB_EXIT = 6,
    MGR_VERB_NONE = 7,
};

// Object codes (MgrCmdParser::SubCommand): the row of the object table.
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
    MGR_OBJ_COUNT = 52,
};

// Limits of the protocol.
constexpr int MGR_WORD_MAX = 1023;                 // characters of one word
constexpr size_t MGR_LINE_MAX = 4096;              // bytes of one request line
constexpr int MGR_REPLY_TEXT_MAX = 1023;           // formatted reply text
constexpr int MGR_REPLY_LINE_MAX = 511;            // a reply line with CR LF
constexpr unsigned int MGR_IO_LIMIT_MS = 30000;    // waits inside a request
constexpr unsigned int MGR_UPLOAD_MAX = 10485760;  // uploads must be smaller
constexpr unsigned int MGR_RECV_STEP = 256;        // one receive

// The limit in use for waits inside a request, an upload or the first line
// of a connection: MGR_IO_LIMIT_MS unless a test set another (any thread).
unsigned int MgrRequestTimeLimit();
// Sets that limit for waits that start from now on; 0 restores the default.
void MgrSetRequestTimeLimit(unsigned int ms);

// Reply codes.
enum MgrReplyCode : int {
    MGR_OK = 200,
    MGR_OK_VALUE = 201,
    MGR_READY = 250,
    MGR_DATA = 251,
    MGR_DATA_COMPRESSED = 252,
    MGR_READY_FILE = 253,
    MGR_BAD_REQUEST = 400,
    MGR_NOT_CONTROLLER = 401,
    MGR_REFUSED = 403,
    MGR_NOT_FOUND = 404,
    MGR_BAD_ARGUMENT = 450,
    MGR_FAILED = 500,
};

// The verb / object names of the tables ("" for row 42 and codes out of
// range).
const char* MgrVerbName(int code);
const char* MgrObjectName(int code);
// Table lookups of a lower-case word: the code, or MGR_VERB_NONE /
// MGR_OBJ_NONE when the word is empty or not in the table.
int MgrLookupVerb(const char* word);
int MgrLookupObject(const char* word);

// One request: the text (the base string) and its four words.
class MgrCmdParser : public CStrParse {
public:
    MgrCmdParser();
    ~MgrCmdParser() override;

    // Sets the request text (cut at the first CR and the first LF) and
    // empties the words.
    void SetRequest(const char* text, size_t length);
    // Splits the text into the four words. False when a word is longer than
    // MGR_WORD_MAX characters (the words are then all empty).
    bool ParseCmd();
    int Command() const;      // MGR_VERB_*
    int SubCommand() const;   // MGR_OBJ_*
    // The value word as on/off: true when it begins with "y", "1" or "on".
    bool GetSet() const;
    // The value word as a count: its leading decimal digits, 0 when it does
    // not begin with a digit; clamped to INT32_MAX.
    int DataSize() const;
    // True when the value (extra) word is present.
    bool HasValue() const { return valueWord.Length() > 0; }
    bool HasExtra() const { return extraWord.Length() > 0; }

    QVString::CStr verbWord;
    QVString::CStr objectWord;
    QVString::CStr valueWord;
    QVString::CStr extraWord;
};

// Reads request lines out of the bytes that arrive on a connection.
//
// A line ends at its first CR or LF; an LF right after a CR (in the same
// bytes or at the start of the next ones) belongs to that line end. Feed
// takes bytes only up to the end of the line it completes and says how many
// it took: the bytes after them are the start of the next request (or of an
// upload) and stay where they are. A line longer than MGR_LINE_MAX bytes is
// discarded up to its end and reported as Overlong.
class MgrLineReader {
public:
    enum Result {
        NeedMore,   // no complete line yet
        Line,       // Text() holds the line (without its end)
        Overlong,   // an over-long line ended; nothing to carry out
    };

    // Takes bytes from the front of `data`; `consumed` is set to how many
    // were taken (all of them unless a line ended). At most one line is
    // completed per call.
    Result Feed(const char* data, size_t length, size_t& consumed);
    // The completed line.
    const std::string& Text() const { return m_line; }
    // True when some byte of an unfinished line has arrived.
    bool Started() const { return m_started; }
    // Forgets the unfinished line (keeps the CR LF memory).
    void Clear();

private:
    std::string m_line;
    bool m_started = false;
    bool m_overlong = false;
    bool m_dropLf = false;
    bool m_done = false;
};

// "%03d %s\r\n" of the code and the text, cut so that the whole line is at
// most MGR_REPLY_LINE_MAX characters and still ends with CR LF.
std::string MgrReplyLine(int code, const char* text);
// "%s\r\n" of the text, cut the same way.
std::string MgrOutputLine(const char* text);

// True when the text may stand inside a protocol line: no CR, no LF and no
// NUL within `length` bytes (for a C text, up to its end).
bool MgrTextIsLineSafe(const char* text);
bool MgrBytesAreLineSafe(const char* data, size_t length);
// True when every byte of the request text is printable or a tab (no
// control byte, no NUL); bytes of 128 and above are allowed.
bool MgrRequestBytesOk(const char* data, size_t length);

// Payload form of an upload: text when each of its first 16 bytes (all of
// them when shorter) lies between 9 and 127 inclusive.
bool MgrPayloadIsText(const unsigned char* data, size_t length);

// The encoding rule of plain job descriptions: unless the text contains
// "<Encoding>" directly followed by "utf-8", the first attribute text
// encoding="UTF-8" has its value overwritten by ASCII (same length). True
// when the text was changed. Reads no further than `length` bytes.
bool MgrPatchJobEncoding(char* text, size_t length);
