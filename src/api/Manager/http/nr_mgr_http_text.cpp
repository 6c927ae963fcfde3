// The status page's tables and request texts: MIME types, tokens, the file
// name of a request, the page job, HTML escaping and the header date.
#include "nr_mgr_http.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "nr_job.h"
#include "qv_hex.h"

namespace {

// Row 0 is the fallback that HttpMimeRow returns for a null or unlisted extension, so it must stay
// first. Extensions are compared exactly, so "HTML" in capitals gets the fallback too.
const HttpMimeType kMimeTypes[] = {
    {0, "???", "text/plain"},
    {0, "pdf", "application/pdf"},
    {0, "ai", "application/postscript"},
    {0, "eps", "application/postscript"},
    {0, "ps", "application/postscript"},
    {0, "gz", "application/x-gzip"},
    {0, "class", "application/x-java-class"},
    {0, "js", "application/x-javascript"},
    {0, "tar", "application/x-tar"},
    {0, "zip", "application/zip"},
    {0, "mp3", "audio/mpeg"},
    {0, "wav", "audio/wav"},
    {0, "bmp", "image/bmp"},
    {0, "gif", "image/gif"},
    {0, "jpeg", "image/jpeg"},
    {0, "jpg", "image/jpeg"},
    {0, "tif", "image/tiff"},
    {0, "tiff", "image/tiff"},
    {1, "htm", "text/html"},
    {1, "html", "text/html"},
    {1, "txt", "text/plain"},
    {0, "java", "text/x-java-source"},
    {0, "css", "text/css"},
};

// Each id equals its row's index: HttpTokenId returns the id and HttpTokenRow uses it as a
// subscript. A row inserted in the middle means renumbering those after it.
const HttpToken kTokens[] = {
    {0, HTTP_TOKEN_MANAGER, "MANAGERNAME"},
    {1, HTTP_TOKEN_JOB, "JOBNAME"},
    {2, HTTP_TOKEN_JOB, "JOBSTATUS"},
    {3, HTTP_TOKEN_JOB, "JOBTYPE"},
    {4, HTTP_TOKEN_JOB, "JOBTASKSTATUS"},
    {5, HTTP_TOKEN_JOB, "JOBHANDLE"},
    {6, HTTP_TOKEN_JOB, "JOBDESCRIPTION"},
    {7, HTTP_TOKEN_JOB, "JOBTASKCOUNT"},
    {8, HTTP_TOKEN_JOB, "JOBTASKCOMPLETED"},
    {9, HTTP_TOKEN_JOB, "JOBUSER"},
    {10, HTTP_TOKEN_JOB, "JOBCOMPUTER"},
    {11, HTTP_TOKEN_JOB, "JOBPRIORITY"},
    {12, HTTP_TOKEN_JOB, "JOBSUBMISSIONDATE"},
    {13, HTTP_TOKEN_JOB, "JOBSTARTDATE"},
    {14, HTTP_TOKEN_JOB, "JOBENDDATE"},
    {15, HTTP_TOKEN_JOB, "JOBLASTUPDATED"},
    {16, HTTP_TOKEN_JOB, "JOBDEPENDENTCOUNT"},
    {17, HTTP_TOKEN_SERVER, "SERVERNAME"},
    {18, HTTP_TOKEN_SERVER, "SERVERSTATE"},
    {19, HTTP_TOKEN_SERVER, "SERVERHANDLE"},
};

constexpr int kTokenCount = static_cast<int>(sizeof kTokens / sizeof kTokens[0]);

// Besides white space, "?" and "#" end a name, so a query such as "?hJob=5" never becomes part of
// the file name.
bool EndsName(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '?' || c == '#';
}

// Every component of a relative name is an ordinary file or folder name
// inside the page folder.
bool SafeComponents(const std::string& name)
{
    size_t start = 0;
    // The "<=" lets an empty name, or one ending in "/", finish as an empty last component. For
    // "a/../b" the second pass has start 2 and end 4, finds "." at 2 and refuses.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        size_t end = slash == std::string::npos ? name.size() : slash;
        // An empty component ("a//b") stays in the same folder; one that
        // begins with "." is refused (".", "..", hidden files).
        if (end > start && name[start] == '.')
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

const HttpMimeType& HttpMimeRow(const char* extension)
{
    if (extension != nullptr) {
        for (const HttpMimeType& row : kMimeTypes) {
            if (std::strcmp(row.extension, extension) == 0)
                return row;
        }
    }
    return kMimeTypes[0];
}

std::string HttpExtension(const std::string& name)
{
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.rfind('.');
    // A dot in a folder name is no extension: "a.b/c" has its dot at 1 and base 4, giving an empty
    // string. "x/t.tar.gz" gives "gz".
    if (dot == std::string::npos || dot < base)
        return std::string();
    return name.substr(dot + 1);
}

int HttpTokenId(const std::string& name)
{
    for (const HttpToken& row : kTokens) {
        if (name == row.name)
            return static_cast<int>(row.id);
    }
    return -1;
}

const HttpToken* HttpTokenRow(int id)
{
    if (id < 0 || id >= kTokenCount)
        return nullptr;
    return &kTokens[id];
}

bool HttpRequestName(const std::string& request, std::string& name)
{
    // Cleared first and set only at the end, so every refusal leaves the caller an empty name.
    name.clear();
    size_t get = request.find("GET ");
    if (get == std::string::npos)
        return false;
    size_t p = get + 4;
    // Only one leading slash is dropped; a second one stays and is refused below as an absolute
    // name.
    if (p < request.size() && request[p] == '/')
        ++p;
    size_t end = p;
    // The end is sought in the undecoded text, so an escaped "%3F" or "%20" stays inside the name.
    while (end < request.size() && !EndsName(request[end]))
        ++end;
    std::string raw = request.substr(p, end - p);
    // Percent escapes are decoded before any check, so that "%2e%2e" or
    // "%2F" cannot slip past them.
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size())
                return false;
            int hi = qvHexDigit(raw[i + 1]);
            int lo = qvHexDigit(raw[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            // "%41" gives 4 * 16 + 1 = 65, "A". Decoding happens once: "%252e" becomes the literal
            // text "%2e".
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        unsigned char u = static_cast<unsigned char>(c);
        // The unsigned copy matters where char is signed: bytes from 0x80 up would be negative
        // there and be refused as control characters.
        if (u < 0x20 || u == 0x7F || c == '\\')
            return false;
        decoded.push_back(c);
        // The limit counts decoded bytes; a name of exactly HTTP_NAME_MAX still passes.
        if (decoded.size() > HTTP_NAME_MAX)
            return false;
    }
    if (!decoded.empty() && decoded[0] == '/')
        return false;   // an absolute name
    if (!SafeComponents(decoded))
        return false;
    name = decoded.empty() ? std::string("index.html") : decoded;
    return true;
}

// Gives 0xFFFFFFFF when the request has no "?hJob="; the parameter must come first in the query,
// as "&hJob=" does not match.
uint32_t HttpPageJob(const std::string& request)
{
    size_t at = request.find("?hJob=");
    if (at == std::string::npos)
        return 0xFFFFFFFFu;
    // The number ends at the first character that cannot belong to it; the
    // converter reads only the leading number of the text.
    std::string text = request.substr(at + 6, 32);
    return nrStringToJob(text.c_str(), false);
}

// Escape a text only once: "&" is always replaced, so "&lt;" would become "&amp;lt;". The length
// alone bounds the loop; a zero byte does not end it.
std::string HttpEscape(const char* text, size_t length)
{
    std::string out;
    if (text == nullptr)
        return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        switch (text[i]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(text[i]); break;
        }
    }
    return out;
}

std::string HttpDate(long long seconds)
{
    // Fixed English names keep the header date independent of the process locale. Second 0 gives
    // "Thu, 01 Jan 1970 00:00:00 GMT".
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr)
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

size_t HttpHeaderEnd(const std::string& request)
{
    size_t crlf = request.find("\r\n\r\n");
    size_t lf = request.find("\n\n");
    size_t a = crlf == std::string::npos ? std::string::npos : crlf + 4;
    size_t b = lf == std::string::npos ? std::string::npos : lf + 2;
    // npos is the largest size_t, so the smaller value is the earlier blank line, or npos when
    // there is none. "GET / HTTP/1.0\r\n\r\n" matches at 14 and gives 18, the offset just past the
    // header.
    return a < b ? a : b;
}
