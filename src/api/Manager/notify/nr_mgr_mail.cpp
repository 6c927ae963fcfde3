// The SMTP client of the alert mail and the checks and encodings of what it
// sends.
#include "nr_mgr_mail.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "g_format.h"
#include "g_socket.h"
#include "g_tcp.h"
#include "g_time.h"
#include "g_util.h"
#include "nr_srv_sys.h"

namespace {

// Checks the parts of an alert mail, encodes them and delivers the mail over SMTP. SendMail
// validates its arguments first, since they are formatted straight into command and header lines,
// then resolves the server and tries its addresses until one connects. Dialogue runs the exchange
// on that connection, with Command sending a line and comparing the code that Reply reads. A
// failure leaves its code in m_Error and its words in m_failure. Cancel may come from another
// thread: it reaches the open connection through m_socket, which is set and cleared under
// m_socketLock.
bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Where a line of `length` bytes from `text` may be broken at most `limit`
// bytes in: never inside a UTF-8 sequence (unless one would not fit at all).
size_t BreakPoint(const char* text, size_t length, size_t limit)
{
    if (length <= limit) return length;
    // Steps back from the limit while the byte there continues a character. With limit 5 and a
    // two-byte character at offsets 4 and 5, the break falls at 4 and the character moves whole to
    // the next line.
    size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    // Stepping back to 0 would take nothing and AppendLine would never advance, so the cut is then
    // made at the limit.
    return at == 0 ? limit : at;
}

void AppendLine(std::string& out, const char* text, size_t length)
{
    // Runs at least once, so an empty line of the body still yields its CRLF.
    do {
        const size_t piece = BreakPoint(text, length, kMailLineMax - 1);
        // A stuffed line keeps within the limit with its extra dot.
        const size_t take = (piece > 0 && text[0] == '.') ? piece : BreakPoint(text, length, kMailLineMax);
        // In SMTP a line holding a single dot ends the message, and the receiver strips one
        // leading dot from other lines. The test is made for each piece, because a long line may
        // be broken just before a dot.
        if (take > 0 && text[0] == '.') out += '.';
        out.append(text, take);
        out += "\r\n";
        text += take;
        length -= take;
    } while (length > 0);
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in)
{
    std::string out;
    // Three bytes become four characters, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    // One or two bytes are left over; the missing ones count as zero bits and show as '='. "M"
    // (0x4D) gives the indexes 19 and 16, so "TQ==".
    if (i < in.size()) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The attribute makes the compiler check the arguments against the format string, as it does for
// printf.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = MailFormatV(format, args);
    va_end(args);
    return out;
}

// The words for a socket failure.
std::string ErrorWords(int error)
{
    if (error == G_SOCKET_TIMEOUT) return "time-out";
    // gSysError is given only the text buffer, so the error number is handed over in errno; the
    // caller's value is put back afterwards.
    const int saved = errno;
    errno = error;
    char text[256];
    gSysError(text);
    errno = saved;
    return text;
}

}  // namespace

// ---- checks and encodings ----

std::string MailFormatV(const char* format, va_list args)
{
    return gFormatV(format, args);
}

// Swaps each control character, tabs included, for a space, so text quoted in a failure message
// stays on one line. Bytes above 127 pass unchanged.
std::string MailOneLine(std::string text)
{
    for (char& c : text)
        if (IsControl(static_cast<unsigned char>(c))) c = ' ';
    return text;
}

// A CR or LF in a value would end its header line and start another. Tabs are allowed, the empty
// string passes and null does not.
bool MailHeaderValueOk(const char* text)
{
    if (text == nullptr) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (IsControl(*p) && *p != '\t') return false;
    return true;
}

bool MailAddressOk(const char* address)
{
    if (address == nullptr || *address == 0) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(address); *p; ++p) {
        if (IsControl(*p) || *p == ' ') return false;
        // The address is placed between angle brackets in the commands, and the comma and
        // semicolon are list punctuation. An '@' is not demanded, so a bare local name passes.
        if (std::strchr("<>,;", *p) != nullptr) return false;
    }
    return true;
}

// All or nothing: one bad piece empties `out`. `bad` receives the offending text, or is cleared
// when the list held no address at all, which is how SendMail tells the two failures apart.
bool MailSplitRecipients(const char* text, std::vector<std::string>& out, std::string* bad)
{
    out.clear();
    if (text == nullptr) return false;
    // The whole text also goes into the "To:" header as it stands, so it is checked before being
    // split.
    if (!MailHeaderValueOk(text)) {
        if (bad != nullptr) *bad = MailOneLine(text);
        return false;
    }
    const char* p = text;
    while (*p) {
        // A run of separators counts as one, so "a@x, b@y," gives two addresses; after the last
        // comma the piece has length 0 and the loop ends.
        const size_t skip = std::strspn(p, " ,\t");
        p += skip;
        const size_t len = std::strcspn(p, " ,\t");
        if (len == 0) break;
        std::string piece(p, len);
        if (!MailAddressOk(piece.c_str())) {
            if (bad != nullptr) *bad = MailOneLine(piece);
            out.clear();
            return false;
        }
        out.push_back(piece);
        p += len;
    }
    if (out.empty() && bad != nullptr) bad->clear();
    return !out.empty();
}

bool MailServerNameOk(const char* server)
{
    if (server == nullptr || *server == 0 || std::strlen(server) > 255) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(server); *p; ++p)
        if (IsControl(*p) || *p == ' ') return false;
    return true;
}

// Turns CR, LF and CRLF line ends alike into CRLF and gives an unfinished last line its own.
// "a\n.b" becomes "a\r\n..b\r\n"; an empty body stays empty.
std::string MailEncodeBody(const char* body)
{
    std::string out;
    if (body == nullptr || *body == 0) return out;
    const size_t total = std::strlen(body);
    out.reserve(total + total / 16 + 4);
    const char* p = body;
    const char* end = body + total;
    while (p < end) {
        const char* eol = p;
        while (eol < end && *eol != '\r' && *eol != '\n') ++eol;
        AppendLine(out, p, static_cast<size_t>(eol - p));
        // Steps over the CR of a CRLF pair, which would otherwise count as two line ends and add a
        // blank line.
        if (eol < end && *eol == '\r' && eol + 1 < end && eol[1] == '\n') ++eol;
        p = eol < end ? eol + 1 : end;
    }
    return out;
}

bool MailHasEightBit(const char* text)
{
    if (text == nullptr) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p > 127) return true;
    return false;
}

// Header lines are plain ASCII, so a subject with other bytes is sent as a MIME encoded word: a
// lone "ü" (C3 BC) becomes "=?UTF-8?B?w7w=?=". An ASCII subject is passed on untouched.
std::string MailEncodeSubject(const char* subject)
{
    if (subject == nullptr) return std::string();
    if (!MailHasEightBit(subject)) return subject;
    return "=?UTF-8?B?" + Base64(subject) + "?=";
}

// ---- nrCMailNotify ----

nrCMailNotify::nrCMailNotify() = default;

nrCMailNotify::~nrCMailNotify() = default;

void nrCMailNotify::Cancel()
{
    // The flag is set before the lock is taken. SendMail publishes its socket under the lock and
    // tests the flag afterwards, so either it sees the flag or the socket is found here.
    m_cancelled = true;
    GMutexGuard guard(m_socketLock);
    if (m_socket != nullptr) m_socket->Cancel();
}

// Returns false so that a caller can record the failure and leave in one statement.
bool nrCMailNotify::Fail(int apiError, const std::string& why)
{
    m_Error = apiError;
    m_failure = why;
    return false;
}

bool nrCMailNotify::SendMail(const char* to, const char* from, const char* subject, const char* server,
                             const char* body, short port)
{
    m_failure.clear();
    m_Error = NRAPI_OK;
    m_GError = 0;
    if (to == nullptr || *to == 0 || from == nullptr || *from == 0 || server == nullptr || *server == 0)
        return Fail(NRAPI_ERR_SOCKET, "the recipient, the sender or the mail server is missing");
    if (!MailServerNameOk(server)) return Fail(NRAPI_ERR_SOCKET, "the mail server name is not a host name");
    if (!MailAddressOk(from))
        return Fail(NRAPI_ERR_SOCKET, "the sender \"" + MailOneLine(from) + "\" is no mail address");
    std::vector<std::string> recipients;
    std::string bad;
    if (!MailSplitRecipients(to, recipients, &bad))
        return Fail(NRAPI_ERR_SOCKET, bad.empty() ? std::string("no recipient is given")
                                                  : "the recipient \"" + bad + "\" is no mail address");
    if (subject == nullptr) subject = "";
    if (!MailHeaderValueOk(subject))
        return Fail(NRAPI_ERR_SOCKET, "the subject holds a line break or another control character");
    if (m_cancelled) return Fail(NRAPI_ERR_SOCKET, "the mail was cancelled");

    std::vector<GInetAddress> addresses;
    if (!SrvResolveAll(server, addresses))
        return Fail(NRAPI_ERR_SOCKET, Printf("the mail server \"%s\" cannot be resolved", server));

    std::string lastError;
    // Only a failed connection moves on to the next address. Once a dialogue has begun its outcome
    // is final, since a second attempt could deliver the mail twice.
    for (GInetAddress& address : addresses) {
        address.SetPort(port);
        std::unique_ptr<TCPClient> socket;
        try {
            socket = std::make_unique<TCPClient>(address, m_limits.connectMs);
        } catch (int error) {
            m_Error = TranslateError(error);
            lastError = Printf("no connection to %s port %u: %s", address.Address() ? address.Address() : server,
                               static_cast<unsigned int>(static_cast<unsigned short>(port)),
                               ErrorWords(error).c_str());
            continue;
        }
        {
            GMutexGuard guard(m_socketLock);
            m_socket = socket.get();
        }
        bool ok = false;
        if (!m_cancelled) {
            try {
                ok = Dialogue(*socket, recipients, to, from, subject, body != nullptr ? body : "");
            } catch (int error) {
                m_Error = TranslateError(error);
                m_failure = "the connection to the mail server failed: " + ErrorWords(error);
                ok = false;
            }
        } else {
            m_failure = "the mail was cancelled";
        }
        {
            // Withdrawn before the socket is ended and destroyed; the lock makes this wait for a
            // Cancel that is just using it.
            GMutexGuard guard(m_socketLock);
            m_socket = nullptr;
        }
        socket->EndSocket();
        if (ok) {
            // An earlier address may have left its connection error here.
            m_Error = NRAPI_OK;
            m_failure.clear();
        } else if (m_Error == NRAPI_OK) {
            m_Error = NRAPI_ERR_SOCKET;
        }
        return ok;
    }
    // Reached when no address connected; the words are those of the last attempt.
    return Fail(m_Error != NRAPI_OK ? m_Error : NRAPI_ERR_SOCKET, lastError);
}

// Returns the three-digit code, 0 for a reply that is malformed or does not end, and -1 when none
// came or the mail was cancelled. `text` collects the lines joined by spaces, or the reason for a
// read failure.
int nrCMailNotify::Reply(TCPClient& socket, std::string& text)
{
    text.clear();
    char line[1024];
    // The bound keeps a server that sends continuation lines without end from holding the thread.
    for (int lines = 0; lines < 100; ++lines) {
        if (m_cancelled) return -1;
        const int n = socket.ReadLine(line, sizeof(line), m_limits.replyMs);
        if (n < 0) {
            switch (socket.LineFault()) {
            case GLineFault::Timeout: text = "no reply within the time limit"; break;
            case GLineFault::Closed: text = "the server closed the connection"; break;
            case GLineFault::TooLong: text = "the reply line is too long"; break;
            default: text = "the reply could not be read"; break;
            }
            return -1;
        }
        if (!text.empty()) text += ' ';
        text += line;
        if (n < 3 || line[0] < '0' || line[0] > '9' || line[1] < '0' || line[1] > '9' || line[2] < '0' ||
            line[2] > '9')
            return 0;
        // A hyphen after the code announces another line: "250-first" then "250 ok" is one reply
        // with code 250.
        if (n > 3 && line[3] == '-') continue;   // more lines of the same reply follow
        return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    }
    return 0;
}

// An empty `line` sends nothing and just waits for a reply, as for the greeting and after the
// message text; `label` then names the step in the failure words.
bool nrCMailNotify::Command(TCPClient& socket, const std::string& line, int code, int alternative,
                            const char* label)
{
    if (!line.empty()) socket.Write(line.data(), static_cast<unsigned int>(line.size()), m_limits.writeMs);
    std::string reply;
    const int got = Reply(socket, reply);
    // Reply gives 0 for a malformed answer, so an alternative of 0 has to be skipped or such an
    // answer would pass.
    if (got == code || (alternative != 0 && got == alternative)) return true;
    // Drops the command's closing CRLF for the message.
    const std::string what = label != nullptr ? std::string(label) : line.substr(0, line.size() - 2);
    m_Error = NRAPI_ERR_SOCKET;
    if (got < 0)
        m_failure = (line.empty() && label != nullptr && std::strcmp(label, "the connection") == 0
                         ? std::string("the mail server sent no greeting")
                         : "the mail server did not answer " + what) +
                    " (" + reply + ")";
    else
        m_failure = "the mail server answered " + what + " with \"" + MailOneLine(reply) + "\"";
    return false;
}

bool nrCMailNotify::Dialogue(TCPClient& socket, const std::vector<std::string>& recipients, const char* to,
                             const char* from, const char* subject, const char* body)
{
    char host[256];
    if (!gGetHostName(host, sizeof(host)) || !MailServerNameOk(host)) std::snprintf(host, sizeof(host), "localhost");

    // The server speaks first; its 220 is awaited before any command is sent.
    if (!Command(socket, std::string(), 220, 0, "the connection")) return false;
    if (!Command(socket, Printf("HELO %s\r\n", host), 250)) return false;
    if (!Command(socket, Printf("mail from:<%s>\r\n", from), 250)) return false;
    // 251 is accepted too: the server will forward the mail. A refused recipient ends the dialogue
    // before "data", so none of them gets the message.
    for (const std::string& r : recipients)
        if (!Command(socket, Printf("rcpt to:<%s>\r\n", r.c_str()), 250, 251)) return false;
    if (!Command(socket, "data\r\n", 354)) return false;

    tag_GTIME now{};
    gGetLocalTime(&now);
    // Only the body decides the declared character set; the subject carries its own in its
    // encoding.
    const bool eightBit = MailHasEightBit(body);
    std::string head;
    head += Printf("X-Sender: %s\r\n", from);
    head += "Mime-Version: 1.0\r\n";
    head += eightBit ? "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n"
                     : "Content-Type: text/plain; charset=\"us-ascii\"\r\n";
    head += Printf("To: %s\r\n", to);
    head += Printf("From: %s\r\n", from);
    head += "Subject: " + MailEncodeSubject(subject) + "\r\n";
    head += Printf("X-Mailer: <Marnetic Quorvel Mail Service (%d.%d.%d.%d)>\r\n", static_cast<int>(now.day),
                   static_cast<int>(now.month), static_cast<int>(now.year), static_cast<int>(now.millisecond));
    // The empty line ends the headers; what follows is body.
    head += "\r\n";
    socket.Write(head.data(), static_cast<unsigned int>(head.size()), m_limits.writeMs);

    std::string data = MailEncodeBody(body);
    // The lone dot ends the message. AppendLine doubles leading dots, so no line of the body can
    // be taken for it.
    data += "\r\n.\r\n";
    socket.Write(data.data(), static_cast<unsigned int>(data.size()), m_limits.writeMs);
    // The 250 here is the server's acceptance of the whole message; until it arrives the mail
    // counts as failed.
    if (!Command(socket, std::string(), 250, 0, "the message")) return false;

    // The message is delivered; the farewell is a courtesy.
    try {
        std::string ignored;
        const std::string quit = "quit\r\n";
        socket.Write(quit.data(), static_cast<unsigned int>(quit.size()), m_limits.writeMs);
        // The answer is read but not judged, and a socket error is swallowed: reporting it would
        // call an accepted mail failed.
        Reply(socket, ignored);
    } catch (int) {
    }
    return true;
}
