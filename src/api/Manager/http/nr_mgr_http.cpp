// The status page on the manager port: the request loop, the file a request
// names, the response header and the redirection. Template expansion is in
// nr_mgr_http_page.cpp.
//
// A connection whose first bytes hold "HTTP" or "GET " is handed to tcpHttp
// by the session (still non-blocking). Each request must arrive whole within
// the request time limit (MgrRequestTimeLimit, 30000 ms) and 10240 bytes;
// the session thread alone waits for it, and no manager lock is held while
// the socket is read or written, so a slow or half request never holds up
// the manager or other clients.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "g_sockops.h"
#include "g_timer.h"
#include "nr_mgr.h"
#include "nr_mgr_http.h"
#include "nr_mgr_http_buffer.h"
#include "nr_mgr_session.h"
#include "nr_path.h"

namespace {

const bool g_httpRegistered = ManagerTCPSession::RegisterHttpHandler(&ManagerTCPSession::tcpHttp);

constexpr const char kHtmlType[] = "text/html; charset=iso8859-1";
constexpr const char kServerName[] = "quorvelHttp/2.2";
// Longest single wait while reading, so that a closed socket is noticed.
constexpr unsigned int kReadStepMs = 250;
// The redirection answers once the request has been quiet this long.
constexpr unsigned int kRedirectQuietMs = 500;
// Largest file the page sends (its length must fit the header's number).
constexpr long long kFileMax = INT_MAX - 1;

// Reads a regular file whole into `buffer` (one zero byte after it);
// false when it cannot be opened, is not a regular file, is empty, too
// large or cannot be read whole.
bool ReadPageFile(const std::string& path, CSimpleString& buffer, uint32_t& size)
{
    size = 0;
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr)
        return false;
    struct stat info {};
    bool ok = ::fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
              info.st_size <= kFileMax;
    if (ok) {
        uint32_t length = static_cast<uint32_t>(info.st_size);
        ok = buffer.Alloc(length + 1) && std::fread(buffer.Data(), 1, length, file) == length;
        if (ok) {
            buffer.MakeZ();
            size = length;
        } else {
            buffer.Reset();
        }
    }
    std::fclose(file);
    return ok;
}

// The redirection address without what cannot go into a header line.
bool UsableAddress(const char* text, size_t length)
{
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

}  // namespace

bool ManagerTCPSession::tcpHttp()
{
    HTTPSession();
    return true;
}

bool ManagerTCPSession::HTTPReadRequest(std::string& request)
{
    request.swap(httpPending);
    httpPending.clear();
    const unsigned int limit = MgrRequestTimeLimit();
    const unsigned int start = gTimerNow();
    char piece[HTTP_READ_STEP];
    for (;;) {
        size_t end = HttpHeaderEnd(request);
        if (end != std::string::npos) {
            httpPending.assign(request, end, std::string::npos);
            request.resize(end);
            return true;
        }
        if (request.size() > HTTP_REQUEST_MAX) {
            if (sysLog)
                sysLog->Log(NRLOG_DEBUG, "HTTP request from %s longer than %u bytes", ClientName(),
                            static_cast<unsigned int>(HTTP_REQUEST_MAX));
            return false;
        }
        unsigned int elapsed = gTimerNow() - start;
        if (elapsed >= limit) {
            m_lastError = G_SOCKET_TIMEOUT;
            return false;
        }
        unsigned int wait = limit - elapsed < kReadStepMs ? limit - elapsed : kReadStepMs;
        if (!IsOpen()) {
            m_lastError = EBADF;
            return false;
        }
        int ready = gsock::WaitReady(Descriptor(), true, false, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            m_lastError = errno;
            return false;
        }
        if (ready == 0)
            continue;
        int n = Read(piece, sizeof piece);
        if (n == 0)
            return false;   // the client closed its side
        if (n < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
                continue;
            m_lastError = error;
            return false;
        }
        request.append(piece, static_cast<size_t>(n));
    }
}

bool ManagerTCPSession::HTTPSession()
{
    const GeneralSettings& general = manager->GetGeneralSettings();
    if (strnlen(general.HttpRedirection, sizeof general.HttpRedirection) != 0)
        return HTTPRedirect();
    if (sysLog)
        sysLog->Log(NRLOG_DEBUG, "HTTP Request from %s", ClientName());

    for (;;) {
        std::string request;
        if (!HTTPReadRequest(request))
            return true;
        pageJob = HttpPageJob(request);
        bool keepAlive = request.find("Connection: Keep-Alive") != std::string::npos;

        std::string path;
        if (!HTTPGet(request, path)) {
            HTTPResponseHeader("501 Not Implemented", kHtmlType, nullptr, 0);
            return true;
        }
        if (sysLog)
            sysLog->Log(NRLOG_DEBUGEX, "HTTP Get %s", path.c_str());

        CSimpleString file;
        uint32_t size = 0;
        if (!ReadPageFile(path, file, size)) {
            HTTPResponseHeader("404 Resource not found", kHtmlType, nullptr, 0);
            return true;
        }
        const HttpMimeType& row = HttpMimeRow(HttpExtension(path).c_str());
        CSimpleString output;
        const char* body = file.Data();
        uint32_t length = size;   // the file's own bytes, never its terminator
        if (row.process) {
            pageHtml = std::strcmp(row.mimeType, "text/html") == 0;
            if (!HTTPProcess(file, size, output) || output.Length() > static_cast<uint32_t>(kFileMax)) {
                const char* error = templateError.Data() ? templateError.Data() : "";
                std::string text = HttpEscape(error, std::strlen(error));
                HTTPResponseHeader("501 Bad Template", kHtmlType, nullptr, static_cast<int>(text.size()));
                if (!text.empty())
                    Write(text.data(), static_cast<unsigned int>(text.size()), MGR_IO_LIMIT_MS);
                return true;
            }
            body = output.Data();
            length = output.Length();
        }
        char extra[64];
        std::snprintf(extra, sizeof extra, "Connection: %s\r\n", keepAlive ? "Keep-Alive" : "close");
        HTTPResponseHeader("200 OK", row.mimeType, extra, static_cast<int>(length));
        if (length != 0)
            Write(body, length, MGR_IO_LIMIT_MS);
        if (!keepAlive)
            return true;
    }
}

bool ManagerTCPSession::HTTPGet(const std::string& request, std::string& path)
{
    path.clear();
    std::string name;
    if (!HttpRequestName(request, name))
        return false;
    nrSystemPath* paths = manager->SystemPath();
    const char* netDir = paths != nullptr ? paths->NetDir() : nullptr;
    if (netDir == nullptr || netDir[0] == 0)
        return false;
    path = netDir;
    if (path.back() != '/')
        path += '/';
    path += "html/";
    path += name;
    return true;
}

void ManagerTCPSession::HTTPResponseHeader(const char* status, const char* contentType,
                                           const char* extra, int length)
{
    std::string date = HttpDate(static_cast<long long>(std::time(nullptr)));
    char block[1024];
    std::snprintf(block, sizeof block,
                  "HTTP/1.1 %s\r\nContent-Length: %d\r\nContent-Type: %s\r\nDate: %s\r\nServer: %s\r\n",
                  status, length, contentType, date.c_str(), kServerName);
    std::string header = block;
    if (extra != nullptr)
        header += extra;
    header += "\r\n";
    Write(header.data(), static_cast<unsigned int>(header.size()), MGR_IO_LIMIT_MS);
}

bool ManagerTCPSession::HTTPRedirect()
{
    // The request is read until its header block ends, the client pauses or
    // closes, so that the answer is not cut off by unread bytes.
    std::string request = httpPending;
    httpPending.clear();
    const unsigned int limit = MgrRequestTimeLimit();
    const unsigned int start = gTimerNow();
    unsigned int lastBytes = start;
    char piece[HTTP_READ_STEP];
    while (HttpHeaderEnd(request) == std::string::npos && request.size() <= HTTP_REQUEST_MAX && IsOpen()) {
        unsigned int now = gTimerNow();
        if (now - start >= limit || now - lastBytes >= kRedirectQuietMs)
            break;
        int ready = gsock::WaitReady(Descriptor(), true, false, kReadStepMs / 5);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        int n = Read(piece, sizeof piece);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        request.append(piece, static_cast<size_t>(n));
        lastBytes = gTimerNow();
    }

    const GeneralSettings& general = manager->GetGeneralSettings();
    size_t size = strnlen(general.HttpRedirection, sizeof general.HttpRedirection);
    std::string address(general.HttpRedirection, size);
    if (sysLog)
        sysLog->Log(NRLOG_DEBUG, 1216, address.c_str());
    if (!UsableAddress(address.data(), address.size())) {
        // A line break in the setting would end the header early.
        HTTPResponseHeader("501 Not Implemented", kHtmlType, nullptr, 0);
        return true;
    }
    std::string shown = HttpEscape(address);
    std::string page =
        "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
        "<HTML><HEAD>\r\n"
        "<TITLE>302 Found</TITLE>\r\n"
        "</HEAD>\r\n"
        "<BODY>\r\n"
        "<H1>Found</H1>\r\n"
        "quorvel 1.0: Redirecting to: <A HREF=\"" + shown + "\">" + shown + "</A>.<P>\r\n"
        "<HR>\r\n"
        "</BODY></HTML>\r\n"
        "\r\n";
    std::string location = "Location: " + address + "\r\n";
    HTTPResponseHeader("302 Found", kHtmlType, location.c_str(), static_cast<int>(page.size()));
    Write(page.data(), static_cast<unsigned int>(page.size()), MGR_IO_LIMIT_MS);
    return true;
}
