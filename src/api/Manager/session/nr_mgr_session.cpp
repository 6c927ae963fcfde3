// A client session on the manager port: classification, registration, the
// request loop, "kill" and "exit", the control check and the reply forms.
#include "nr_mgr_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "g_format.h"
#include "g_sockops.h"
#include "g_timer.h"
#include "nr_api_res.h"
#include "nr_message_text.h"
#include "nr_mgr_access.h"
#include "nr_mgr_admit.h"
#include "nr_mgr.h"
#include "nr_mgr_job_queue.h"
#include "nr_peer_log.h"

namespace {

// Longest time classification looks at the first bytes.
constexpr unsigned int kClassifyMs = 2000;
constexpr unsigned int kClassifyStepMs = 33;
// Longest single wait while reading (so a cancelled socket is noticed).
constexpr unsigned int kReadStepMs = 250;

// A word of a request for the log: printable bytes only, at most 32 of
// them.
std::string RequestWord(const QVString::CStr& word)
{
    std::string out;
    const char* text = word.Data() ? word.Data() : "";
    for (size_t i = 0; text[i] != '\0' && i < 32; ++i)
        out.push_back(text[i] > 0x20 && text[i] < 0x7F ? text[i] : '?');
    if (std::strlen(text) > 32)
        out += "...";
    return out;
}

void CopyText(char* out, size_t size, const char* text)
{
    if (size == 0)
        return;
    std::snprintf(out, size, "%s", text ? text : "");
}

}  // namespace

ManagerTCPSession::ManagerTCPSession(int socket, TheNetworkManager* manager_, GInetAddress* peer)
    : ManagerTCPSession(socket, manager_, std::unique_ptr<GInetAddress>(peer))
{
}

ManagerTCPSession::ManagerTCPSession(int socket, TheNetworkManager* manager_,
                                     std::unique_ptr<GInetAddress> peer)
    : TCPSession(socket),
      manager(manager_),
      peerAddress(std::move(peer)),
      sessionKind(SessionUndecided),
      client(),
      sysLog(manager_ != nullptr ? manager_->SysLog() : nullptr),
      compressOn(false),
      promptOn(true),
      dataMode(DataXml),
      httpState(0),
      m_acceptedAt(gTimerNow())
{
    std::memset(&client.Info, 0, sizeof client.Info);
}

ManagerTCPSession::~ManagerTCPSession() = default;

// ---- thread ----

void ManagerTCPSession::Run()
{
    // Everything this thread logs comes of the peer's input: tallied as
    // the peer's.
    const char* address = peerAddress != nullptr && peerAddress->Address() ? peerAddress->Address() : "";
    nrPeerLogScope peerLines(MgrPeerLogKey(peerFacts, address));
    if (manager != nullptr) {
        try {
            TcpThread();
        } catch (int error) {
            if (sysLog)
                sysLog->Log(NRLOG_DEBUG, 1228, error);
        } catch (...) {
            if (sysLog)
                sysLog->Log(NRLOG_WARNING, 1212);
        }
    }
    peerAddress.reset();
    if (manager != nullptr && client.Info.ClientId != 0)
        manager->DeleteClient(&client);
}

void ManagerTCPSession::Final()
{
    int fd = Descriptor();
    if (sysLog)
        sysLog->Log(NRLOG_DEBUGEX, 1211, fd);
    EndSocket();
    if (manager != nullptr) {
        m_shareTicket.Release();
        manager->SessionThrottle.Unlock();
    }
}

void ManagerTCPSession::TcpThread()
{
    const char* address = peerAddress != nullptr ? peerAddress->Address() : nullptr;
    CopyText(client.Info.SystemInfo.ComputerName, sizeof client.Info.SystemInfo.ComputerName,
             address ? address : "");

    if (peerAddress == nullptr || !manager->ValidateClient(peerAddress.get())) {
        manager->CountBadPacket();
        Response(MGR_REFUSED, 1214);
        if (sysLog)
            sysLog->Log(NRLOG_WARNING, 1215, ClientName());
        return;
    }
    // A long-lived connection to a vanished peer ends with an error.
    SetKeepAlive(true);

    if (!Classify())
        return;   // an HTTP request was served

    if (sessionKind == SessionProgram) {
        if (sysLog)
            sysLog->Log(NRLOG_DEBUG, 1213, ClientName());
    } else {
        if (sysLog)
            sysLog->Log(NRLOG_DEBUG, 1218, ClientName());
        sessionKind = SessionTerminal;
    }

    client.Address = *peerAddress;
    client.Info.UdpPort = 0;
    manager->NewClient(&client);
    if (sysLog)
        sysLog->Log(NRLOG_INFO, 1219, ClientName());

    if (sessionKind == SessionTerminal)
        Response(MGR_READY, 1220);

    for (;;) {
        Prompt();
        bool overlong = false;
        ReadOutcome outcome = ReadRequest(overlong);
        if (outcome != RequestLine) {
            if (sysLog)
                sysLog->Log(NRLOG_DEBUG, 1221, ClientName(), outcome == RequestTimedOut ? G_SOCKET_TIMEOUT : m_lastError);
            return;
        }
        const std::string& line = m_reader.Text();
        bool bad = overlong || !MgrRequestBytesOk(line.data(), line.size());
        if (!bad && line.size() < 4)
            continue;   // too short: ignored
        if (!bad) {
            parser.SetRequest(line.data(), line.size());
            bad = !parser.ParseCmd();
        }
        if (bad) {
            manager->CountBadPacket();
            parser.SetRequest("", 0);
            if (sysLog)
                sysLog->Log(NRLOG_ERROR, 1226, ClientName(), overlong ? "(line too long)" : "(malformed line)");
            Response(MGR_BAD_REQUEST, 1227);
            continue;
        }
        manager->CountTcpRequest();
        int verb = parser.Command();
        switch (verb) {
        case MGR_VERB_KILL:
            if (sysLog)
                sysLog->Log(NRLOG_WARNING, 1224, ClientName());
            if (!CheckControl())
                continue;
            Kill();
            return;
        case MGR_VERB_EXIT:
            Response(MGR_OK_VALUE, 1222);
            if (sysLog)
                sysLog->Log(NRLOG_DEBUG, 1223, ClientName());
            return;
        case MGR_VERB_NONE:
            manager->CountBadPacket();
            // The word only: what follows it may hold a login's fields.
            if (sysLog)
                sysLog->Log(NRLOG_ERROR, 1226, ClientName(), RequestWord(parser.verbWord).c_str());
            Response(MGR_BAD_REQUEST, 1227);
            continue;
        default: {
            Handler handler = VerbHandler(verb);
            if (handler == nullptr)
                handler = &ManagerTCPSession::tcpNotRecognised;
            // What the request makes the manager spend is drawn from the
            // memory for peers' work while it runs (nr_mgr_admit.h).
            MgrRequestRoom room(*this);
            if ((this->*handler)())
                return;
            continue;
        }
        }
    }
}

bool ManagerTCPSession::Classify()
{
    if (!SetWait(false))
        return true;
    Timer timer;
    timer.limit = kClassifyMs;
    timer.StartTimer();
    char peek[65];
    while (!timer.IsTimeout()) {
        int n = Peek(peek, 64);
        if (n < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                // Nothing sent yet: wake as the first bytes come (a client
                // that connects and then writes its login is not made to
                // wait a whole step), the step being the longest wait.
                AwaitReady(true, false, kClassifyStepMs);
                continue;
            }
            SetError(error);
            throw error;
        }
        if (n == 0)
            break;   // the peer closed; the read below sees it
        peek[n] = '\0';
        // The peeked bytes may hold a NUL: search all of them.
        std::string seen(peek, static_cast<size_t>(n));
        if (seen.find("HTTP") != std::string::npos || seen.find("GET ") != std::string::npos) {
            manager->CountTcpRequest();
            Handler http = HttpHandler();
            (this->*http)();
            if (sysLog)
                sysLog->Log(NRLOG_DEBUG, 1221, ClientName(), m_lastError);
            return false;
        }
        if (seen.find("login") != std::string::npos) {
            if (sysLog) {
                std::string printable;
                for (char c : seen)
                    printable.push_back((c >= 0x20 && c < 0x7F) ? c : '.');
                sysLog->Log(NRLOG_DEBUG, 1217, printable.c_str());
            }
            sessionKind = SessionProgram;
            compressOn = true;
            break;
        }
        if (seen.size() >= 64)
            break;   // a full peek that is neither: a terminal
        g_sleepimp(kClassifyStepMs);
    }
    SetWait(true);
    return true;
}

ManagerTCPSession::ReadOutcome ManagerTCPSession::ReadRequest(bool& overlong)
{
    overlong = false;
    char buffer[MGR_RECV_STEP];
    unsigned int pieceStart = gTimerNow();
    for (;;) {
        // How long to wait for the next bytes: the first line must be
        // complete within the limit from the accept; a started line within
        // the limit from its last bytes; an idle session waits without limit.
        bool limited = m_firstLine || m_reader.Started();
        unsigned int limit = MgrRequestTimeLimit();
        unsigned int now = gTimerNow();
        unsigned int elapsed = m_firstLine ? now - m_acceptedAt : now - pieceStart;
        if (limited && elapsed >= limit)
            return RequestTimedOut;
        unsigned int wait = kReadStepMs;
        if (limited && limit - elapsed < wait)
            wait = limit - elapsed;
        if (!IsOpen()) {
            m_lastError = EBADF;
            return RequestFailed;
        }
        int ready = gsock::WaitReady(Descriptor(), true, false, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            m_lastError = errno;
            return RequestFailed;
        }
        if (ready == 0)
            continue;
        // The bytes are looked at first and only those up to the line's end
        // are taken: what follows belongs to the next request or upload.
        int n = Peek(buffer, sizeof buffer);
        if (n == 0)
            return RequestClosed;
        if (n < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
                continue;
            m_lastError = error;
            return RequestFailed;
        }
        pieceStart = gTimerNow();
        size_t used = 0;
        MgrLineReader::Result r = m_reader.Feed(buffer, static_cast<size_t>(n), used);
        if (!Take(buffer, used))
            return RequestFailed;
        if (r == MgrLineReader::NeedMore)
            continue;
        m_firstLine = false;
        overlong = r == MgrLineReader::Overlong;
        return RequestLine;
    }
}

bool ManagerTCPSession::Take(char* buffer, size_t count)
{
    // The bytes were seen by the peek: they are there to be read.
    size_t taken = 0;
    while (taken < count) {
        int n = Read(buffer + taken, static_cast<unsigned int>(count - taken));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_lastError = n < 0 ? errno : EIO;
            return false;
        }
        taken += static_cast<size_t>(n);
    }
    return true;
}

void ManagerTCPSession::Kill()
{
    Response(MGR_OK_VALUE, 1225);
    manager->JobCollection.SuspendAll();
    if (sysLog)
        sysLog->ShutDown();
    manager->CloseManager(false);
}

// ---- control and replies ----

bool ManagerTCPSession::CheckControl()
{
    if (manager != nullptr && manager->IsController(&client.Info))
        return true;
    Response(MGR_NOT_CONTROLLER, 1391);
    return false;
}

QVString::CStr ManagerTCPSession::MessageTextV(int messageId, va_list args)
{
    static_assert(MGR_REPLY_TEXT_MAX == kMessageTextMax, "a reply carries a whole message text");
    std::string text;
    if (!nrFormatMessageV(messageId, args, text))
        text = "message " + std::to_string(messageId);
    return QVString::CStr(text.c_str());
}

QVString::CStr ManagerTCPSession::MessageText(int messageId, ...)
{
    va_list args;
    va_start(args, messageId);
    QVString::CStr text = MessageTextV(messageId, args);
    va_end(args);
    return text;
}

void ManagerTCPSession::LogError(const char* text)
{
    if (sysLog)
        sysLog->Log(NRLOG_ERROR, "%s", text);
}

bool ManagerTCPSession::WriteAll(const std::string& bytes)
{
    if (bytes.empty())
        return true;
    int written = Write(bytes.data(), static_cast<unsigned int>(bytes.size()), MGR_IO_LIMIT_MS);
    return written > 0;
}

bool ManagerTCPSession::Response(int code, int messageId, ...)
{
    va_list args;
    va_start(args, messageId);
    QVString::CStr text = MessageTextV(messageId, args);
    va_end(args);
    const char* t = text.Data() ? text.Data() : "";
    if (code >= 400)
        LogError(t);
    return WriteAll(MgrReplyLine(code, t));
}

bool ManagerTCPSession::ResponseText(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = gFormatV(format, args, MGR_REPLY_TEXT_MAX);
    va_end(args);
    if (code >= 400)
        LogError(text.c_str());
    return WriteAll(MgrReplyLine(code, text.c_str()));
}

bool ManagerTCPSession::DataOutput(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = gFormatV(format, args, MGR_REPLY_TEXT_MAX);
    va_end(args);
    return WriteAll(MgrOutputLine(text.c_str()));
}

bool ManagerTCPSession::ResponseWrite(int code, const char* data, int length, bool)
{
    if (length < 0 || (length > 0 && data == nullptr))
        length = 0;
    if (!ResponseText(code, "%u", static_cast<unsigned int>(length)))
        return false;
    if (length == 0)
        return true;
    return Write(data, static_cast<unsigned int>(length), MGR_IO_LIMIT_MS) > 0;
}

bool ManagerTCPSession::Prompt()
{
    if (sessionKind != SessionTerminal || !promptOn)
        return true;
    std::string prompt = "quorvel";
    if (manager != nullptr && manager->IsController(&client.Info)) {
        QVString::CStr marker = MessageText(1393);
        if (marker.Data())
            prompt += marker.Data();
    }
    prompt += ">";
    return WriteAll(prompt);
}

void ManagerTCPSession::ReadUpload(void* buffer, unsigned int length)
{
    if (length == 0)
        return;
    ReadWait(buffer, length, MgrRequestTimeLimit());
}

bool ManagerTCPSession::NotRecognised(int logId, int replyId)
{
    // The words that name the request, never its values.
    if (sysLog)
        sysLog->Log(NRLOG_ERROR, logId, ClientName(),
                    (RequestWord(parser.verbWord) + " " + RequestWord(parser.objectWord)).c_str());
    Response(MGR_BAD_REQUEST, replyId);
    return false;
}

bool ManagerTCPSession::tcpNotRecognised()
{
    switch (parser.Command()) {
    case MGR_VERB_GET:
        return NotRecognised(1312, 1313);
    case MGR_VERB_SET:
        return NotRecognised(1350, 1351);
    case MGR_VERB_DEL:
        return NotRecognised(1362, 1363);
    default:
        manager->CountBadPacket();
        return NotRecognised(1226, 1227);
    }
}

// ---- the status page ----

namespace {

ManagerTCPSession::Handler g_httpHandler = nullptr;
// Made on first use: the status page registers itself while the library
// loads, possibly before this file's own objects are constructed.
SimpleLock& HttpLock()
{
    static SimpleLock lock;
    return lock;
}

}  // namespace

bool ManagerTCPSession::RegisterHttpHandler(Handler handler)
{
    SimpleLockGuard guard(HttpLock());
    g_httpHandler = handler;
    return true;
}

ManagerTCPSession::Handler ManagerTCPSession::HttpHandler()
{
    SimpleLockGuard guard(HttpLock());
    return g_httpHandler != nullptr ? g_httpHandler : &ManagerTCPSession::HttpUnavailable;
}

bool ManagerTCPSession::HttpUnavailable()
{
    static const char kPage[] =
        "HTTP/1.0 503 Service Unavailable\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Length: 32\r\n"
        "Connection: close\r\n"
        "\r\n"
        "The status page is not served.\r\n";
    // The socket is still non-blocking here: Write waits for room itself.
    try {
        Write(kPage, sizeof kPage - 1, MGR_IO_LIMIT_MS);
    } catch (int error) {
        m_lastError = error;
    }
    return true;
}
