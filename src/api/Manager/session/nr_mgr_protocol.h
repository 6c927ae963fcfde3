// nr_mgr_protocol.h: the manager's side of its text protocol: the request
// parser, the request line reader and the reply line form. The verbs,
// objects, reply codes and limits are the protocol table's (nr_mgr_wire.h).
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

#include "nr_mgr_wire.h"
#include "qv_parse.h"
#include "qv_string.h"

// One receive of the request reader.
constexpr unsigned int MGR_RECV_STEP = 256;

// The limit in use for waits inside a request, an upload or the first line
// of a connection: MGR_IO_LIMIT_MS unless a test set another (any thread).
unsigned int MgrRequestTimeLimit();
// Sets that limit for waits that start from now on; 0 restores the default.
void MgrSetRequestTimeLimit(unsigned int ms);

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
