// nr_mgr_http.h: the pieces of the status page that do not need a session:
// the MIME table, the token table, the checked file name of a request, HTML
// escaping and the response header's date.
//
// The session side (ManagerTCPSession::HTTPSession and the template
// expansion) is in nr_mgr_http.cpp and nr_mgr_http_page.cpp.
//
// Thread contract: stateless functions over constant tables; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One row of the MIME table: page templates have `process` set.
struct HttpMimeType {
    uint8_t process;
    char extension[32];
    char mimeType[128];
};

// The row of a file extension (without its dot, compared exactly, case
// counts); row 0 ("text/plain") when none matches.
const HttpMimeType& HttpMimeRow(const char* extension);
// The extension of a file name: the text after the last dot of its last
// path component; "" when it has none.
std::string HttpExtension(const std::string& name);

// Tokens of the page templates. A token's index in the table is its id.
enum HttpTokenKind : uint32_t {
    HTTP_TOKEN_MANAGER = 0,
    HTTP_TOKEN_JOB = 1,
    HTTP_TOKEN_SERVER = 2,   // only inside a "SERVER_LIST" section
};
struct HttpToken {
    uint32_t id;
    uint32_t kind;
    char name[64];
};
// The id of the token of that name (compared exactly), -1 when none.
int HttpTokenId(const std::string& name);
// The row of a token id; null when out of range.
const HttpToken* HttpTokenRow(int id);
constexpr int HTTP_TOKEN_MANAGERNAME = 0;
constexpr int HTTP_TOKEN_JOBNAME = 1;
constexpr int HTTP_TOKEN_JOBSTATUS = 2;
constexpr int HTTP_TOKEN_JOBTYPE = 3;
constexpr int HTTP_TOKEN_JOBTASKSTATUS = 4;
constexpr int HTTP_TOKEN_JOBHANDLE = 5;
constexpr int HTTP_TOKEN_JOBDESCRIPTION = 6;
constexpr int HTTP_TOKEN_JOBTASKCOUNT = 7;
constexpr int HTTP_TOKEN_JOBTASKCOMPLETED = 8;
constexpr int HTTP_TOKEN_JOBUSER = 9;
constexpr int HTTP_TOKEN_JOBCOMPUTER = 10;
constexpr int HTTP_TOKEN_JOBPRIORITY = 11;
constexpr int HTTP_TOKEN_JOBDEPENDENTCOUNT = 16;
constexpr int HTTP_TOKEN_SERVERNAME = 17;
constexpr int HTTP_TOKEN_SERVERSTATE = 18;
constexpr int HTTP_TOKEN_SERVERHANDLE = 19;

// Longest name of a requested file (after decoding).
constexpr size_t HTTP_NAME_MAX = 255;
// Request limits: bytes per read and bytes of one request.
constexpr unsigned int HTTP_READ_STEP = 256;
constexpr size_t HTTP_REQUEST_MAX = 10240;

// The file name a request asks for, relative to the page folder: the text
// after the first "GET " (one leading "/" skipped) up to a blank, tab, CR,
// LF, "?", "#" or the end, percent-decoded. "index.html" for an empty name.
// False (no usable name) when the request has no "GET ", when the name is
// longer than HTTP_NAME_MAX, holds a bad escape, a control character or a
// backslash, is absolute, or has a path component that is ".." or begins
// with "." (hidden files and every way out of the folder).
bool HttpRequestName(const std::string& request, std::string& name);

// The job handle given by "?hJob=" in the request, 0xFFFFFFFF without one
// (decimal, or hexadecimal after "0x").
uint32_t HttpPageJob(const std::string& request);

// The text with & < > " ' replaced by their character references.
std::string HttpEscape(const char* text, size_t length);
inline std::string HttpEscape(const std::string& text) { return HttpEscape(text.data(), text.size()); }

// "%a, %d %b %Y %H:%M:%S GMT" of the time (seconds since the epoch), in
// English whatever the locale.
std::string HttpDate(long long seconds);

// The end of the request's header block ("\r\n\r\n" or "\n\n"): the index
// just after it, or std::string::npos while it is incomplete.
size_t HttpHeaderEnd(const std::string& request);
