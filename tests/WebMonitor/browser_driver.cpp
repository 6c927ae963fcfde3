/*
 * Drives a headless browser by speaking WebDriver's JSON over HTTP to a chromedriver process that
 * it forks itself. Start has to succeed first, because it brings up the driver and obtains the
 * session id that the page, element and dialog requests carry in their paths. Such a method builds
 * a small request, hands it to Call for the round trip, and judges the answer by searching its
 * text for an "error" key or by pulling one string out with JsonString. The browser keeps the
 * current page and frame between calls, so entering a frame changes where later element searches
 * and scripts run.
 */
#include "browser_driver.h"

#include "web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace qvweb {

namespace {

// A JSON string literal.
std::string Json(const std::string& text)
{
    return DoubleQuote(text);
}

// The first string value of `key` in a JSON text, its escapes undone (a
// "\uXXXX" as its character in UTF-8, as the text's other characters are).
std::optional<std::string> JsonString(const std::string& json, const std::string& key)
{
    // The quoted key also matches a string value of the same text, but there a comma or closing
    // bracket follows instead of a colon and a quote, so the search moves on.
    const std::string quoted = "\"" + key + "\"";
    for (std::size_t at = json.find(quoted); at != std::string::npos; at = json.find(quoted, at + 1)) {
        std::size_t i = at + quoted.size();
        while (i < json.size() && (json[i] == ' ' || json[i] == ':'))
            ++i;
        // A number, null, object or array under the key is passed over, so {"value":null} ends as
        // nothing.
        if (i >= json.size() || json[i] != '"')
            continue;
        std::string out;
        for (++i; i < json.size() && json[i] != '"'; ++i) {
            if (json[i] != '\\' || i + 1 >= json.size()) {
                out += json[i];
                continue;
            }
            const char next = json[++i];
            if (next == 'n')
                out += '\n';
            else if (next == 't')
                out += '\t';
            else if (next == 'u' && i + 4 < json.size()) {
                // i stands on the "u" here; moving on by four leaves it on the last digit, and the
                // loop's own step goes past that.
                long code = std::strtol(json.substr(i + 1, 4).c_str(), nullptr, 16);
                i += 4;
                // A character beyond the first plane comes as two escapes.
                if (code >= 0xD800 && code < 0xDC00 && i + 6 < json.size() && json[i + 1] == '\\' &&
                    json[i + 2] == 'u') {
                    const long low = std::strtol(json.substr(i + 3, 4).c_str(), nullptr, 16);
                    if (low >= 0xDC00 && low < 0xE000) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                qvtest::AppendUtf8(out, static_cast<std::uint32_t>(code));
            } else
                out += next;
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

bool BrowserDriver::Available()
{
    // The shell looks both programs up without running them; the status is 0 only when both are
    // found.
    return qvtest::RunCommand("command -v chromedriver >/dev/null 2>&1 && command -v chromium >/dev/null 2>&1") == 0;
}

BrowserDriver::BrowserDriver() : dir_("browser")
{
    // Nothing runs yet. An object that was never started has no session and no process for the
    // destructor to end.
    port_ = qvtest::TestPort(41);
}

BrowserDriver::~BrowserDriver()
{
    // The session goes first, while the driver is still there to answer the request.
    if (!session_.empty())
        Call("DELETE", "/session/" + session_);
    // pid_ is -1 before Start and after a failed fork, and kill with -1 would signal every process
    // this user may signal. SIGTERM gets a grace period before SIGKILL, and the waits reap the
    // child so that no zombie stays behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!qvtest::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
}

bool BrowserDriver::Start()
{
    // Taken before the fork, since getpid in the child would give the child's own id.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        qvtest::DieWithParent(parent);
        // What the driver prints is kept in a file, because Start quotes it in error_ when the
        // driver or the session does not come up.
        const int out = ::open(dir_.file("driver.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // execlp returns only when it fails; _exit then leaves without running the exit handlers
        // and buffer flushes copied from the test process.
        const std::string port = "--port=" + std::to_string(port_);
        ::execlp("chromedriver", "chromedriver", port.c_str(), "--allowed-ips=127.0.0.1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        error_ = "cannot start chromedriver";
        return false;
    }
    // A refused connection reads as no answer from Call, so the poll goes on until the driver
    // listens or WaitFor gives up.
    if (!qvtest::WaitFor([&] {
            const auto status = Call("GET", "/status");
            return status && status->find("\"ready\"") != std::string::npos;
        })) {
        error_ = "chromedriver did not answer: " + qvtest::ReadFile(dir_.file("driver.out"));
        return false;
    }
    // The profile lies in this object's scratch folder, apart from the user's own. The logging
    // preference asks for console messages of every level; ConsoleErrors picks out the severe
    // ones.
    const std::string capabilities =
        "{\"capabilities\":{\"alwaysMatch\":{\"browserName\":\"chrome\",\"goog:chromeOptions\":{\"binary\":"
        "\"/usr/bin/chromium\",\"args\":[\"--headless\",\"--no-sandbox\",\"--disable-gpu\",\"--no-first-run\","
        "\"--window-size=1200,900\",\"--user-data-dir=" + dir_.file("profile") + "\"]},"
        "\"goog:loggingPrefs\":{\"browser\":\"ALL\"}}}}";
    const auto answer = Call("POST", "/session", capabilities);
    const auto id = answer ? JsonString(*answer, "sessionId") : std::nullopt;
    if (!id) {
        error_ = "no browser session: " + answer.value_or("") + qvtest::ReadFile(dir_.file("driver.out"));
        return false;
    }
    // From here on the destructor has a session to delete; after an earlier return it has only the
    // driver to stop.
    session_ = *id;
    return true;
}

// An HTTP error status does not count as a failure here: its body is returned like any other and
// callers look for the "error" key. Nothing is returned when the exchange itself breaks down.
std::optional<std::string> BrowserDriver::Call(const std::string& method, const std::string& path,
                                               const std::string& body)
{
    // Straight over a loopback socket: a command per request adds up over a
    // walk of many pages.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // The 60 seconds bound a single send or receive that makes no progress, not the whole
    // exchange.
    const timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // WebDriver expects a JSON object in a POST even when the command has no parameters, as with a
    // click.
    const std::string content = method == "POST" ? (body.empty() ? "{}" : body) : "";
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(content.size()) + "\r\n\r\n" + content;
    for (std::size_t sent = 0; sent < request.size();) {
        // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Read until the answer is whole: the driver may keep the connection.
    std::string answer, lower;
    std::size_t head = std::string::npos;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
        if (head == std::string::npos) {
            head = answer.find("\r\n\r\n");
            if (head == std::string::npos)
                continue;
            // Header names may come in either case, so the searches below use a lower-case copy;
            // the body stays as received.
            lower = answer.substr(0, head);
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::size_t length = lower.find("content-length:");
        if (length != std::string::npos) {
            // The number starts 15 characters on, after "content-length:". With head at 90 and a
            // length of 20, the answer is whole at 114 bytes: 114 - 90 - 4 = 20.
            if (answer.size() - head - 4 >= std::strtoul(lower.c_str() + length + 15, nullptr, 10))
                break;
        } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            // A chunked body ends with a chunk of size 0 and an empty line, which are these five
            // characters.
            if (answer.size() >= 5 && answer.compare(answer.size() - 5, 5, "0\r\n\r\n") == 0)
                break;
        }
    }
    ::close(fd);
    // The loop also ends on a closed connection or a timeout, so a complete header is required
    // before the body is cut out.
    if (answer.rfind("HTTP/1.", 0) != 0 || head == std::string::npos)
        return std::nullopt;
    std::string payload = answer.substr(head + 4);
    const std::size_t length = lower.find("content-length:");
    if (length != std::string::npos)
        payload.resize(std::min<std::size_t>(payload.size(), std::strtoul(lower.c_str() + length + 15, nullptr, 10)));
    // A chunked answer: the chunks joined.
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        std::string joined;
        std::size_t at = 0;
        while (at < payload.size()) {
            const std::size_t eol = payload.find("\r\n", at);
            if (eol == std::string::npos)
                break;
            // Sizes are hexadecimal. In "5\r\nhello\r\n0\r\n\r\n" the first line end is at 1, five
            // characters are taken from 3, and the next size line starts at 1 + 2 + 5 + 2 = 10,
            // where the 0 ends the walk.
            const std::size_t size = std::strtoul(payload.substr(at, eol - at).c_str(), nullptr, 16);
            if (size == 0)
                break;
            joined += payload.substr(eol + 2, size);
            at = eol + 2 + size + 2;
        }
        payload = joined;
    }
    return payload;
}

bool BrowserDriver::Open(const std::string& url)
{
    const auto answer = Call("POST", "/session/" + session_ + "/url", "{\"url\":" + Json(url) + "}");
    // Quotes inside a JSON string value are escaped, so a page text or address that mentions
    // "error" does not match this search.
    if (!answer || answer->find("\"error\"") != std::string::npos) {
        error_ = "cannot open " + url + ": " + answer.value_or("");
        return false;
    }
    return true;
}

std::optional<std::string> BrowserDriver::Find(const std::string& selector)
{
    const auto found = Call("POST", "/session/" + session_ + "/element",
                            "{\"using\":\"css selector\",\"value\":" + Json(selector) + "}");
    // The long key is the WebDriver standard's fixed name for an element reference.
    const auto element = found ? JsonString(*found, "element-6066-11e4-a52e-4f735466cecf") : std::nullopt;
    if (!element)
        error_ = "no element " + selector + ": " + found.value_or("");
    return element;
}

bool BrowserDriver::Click(const std::string& selector)
{
    const auto element = Find(selector);
    if (!element)
        return false;
    const auto clicked = Call("POST", "/session/" + session_ + "/element/" + *element + "/click");
    // A click that opens a dialog answers with the dialog's error: the click
    // happened.
    if (!clicked || (clicked->find("\"error\"") != std::string::npos &&
                     clicked->find("unexpected alert open") == std::string::npos)) {
        error_ = "click on " + selector + " failed: " + clicked.value_or("");
        return false;
    }
    return true;
}

bool BrowserDriver::Type(const std::string& selector, const std::string& text)
{
    const auto element = Find(selector);
    if (!element)
        return false;
    // Clearing first makes the text replace the old content; only the answer to the typing decides
    // the result.
    Call("POST", "/session/" + session_ + "/element/" + *element + "/clear");
    const auto typed = Call("POST", "/session/" + session_ + "/element/" + *element + "/value",
                            "{\"text\":" + Json(text) + "}");
    return typed && typed->find("\"error\"") == std::string::npos;
}

bool BrowserDriver::EnterFrame(const std::string& selector)
{
    const auto element = Find(selector);
    if (!element)
        return false;
    // The frame command takes an element reference, so the id is wrapped under the same key Find
    // read it from. Find searches the current frame, so nested frames are entered one after
    // another from the outside in.
    const auto entered = Call("POST", "/session/" + session_ + "/frame",
                              "{\"id\":{\"element-6066-11e4-a52e-4f735466cecf\":" + Json(*element) + "}}");
    return entered && entered->find("\"error\"") == std::string::npos;
}

bool BrowserDriver::TopFrame()
{
    // A null id selects the page's top-level document, however deep the current frame is.
    const auto top = Call("POST", "/session/" + session_ + "/frame", "{\"id\":null}");
    return top && top->find("\"error\"") == std::string::npos;
}

std::optional<std::string> BrowserDriver::DialogText()
{
    // With no dialog open the driver answers an error, which becomes nothing; a dialog with an
    // empty text gives an empty string instead.
    const auto answer = Call("GET", "/session/" + session_ + "/alert/text");
    if (!answer || answer->find("\"error\"") != std::string::npos)
        return std::nullopt;
    return JsonString(*answer, "value");
}

bool BrowserDriver::AcceptDialog()
{
    // On a confirm box this is the OK button; DismissDialog is Cancel.
    const auto answer = Call("POST", "/session/" + session_ + "/alert/accept");
    return answer && answer->find("\"error\"") == std::string::npos;
}

bool BrowserDriver::DismissDialog()
{
    const auto answer = Call("POST", "/session/" + session_ + "/alert/dismiss");
    return answer && answer->find("\"error\"") == std::string::npos;
}

bool BrowserDriver::SetWindowSize(int width, int height)
{
    const auto answer = Call("POST", "/session/" + session_ + "/window/rect",
                             "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}");
    if (!answer || answer->find("\"error\"") != std::string::npos) {
        error_ = "cannot size the window: " + answer.value_or("");
        return false;
    }
    return true;
}

std::string BrowserDriver::PageSource()
{
    const auto answer = Call("GET", "/session/" + session_ + "/source");
    return answer ? JsonString(*answer, "value").value_or("") : "";
}

bool BrowserDriver::Screenshot(const std::string& png)
{
    const auto answer = Call("GET", "/session/" + session_ + "/screenshot");
    const auto data = answer ? JsonString(*answer, "value") : std::nullopt;
    if (!data || data->empty())
        return false;
    const std::string b64 = dir_.file("shot.b64");
    // The image text goes through a file because it can be longer than a command line may be.
    qvtest::WriteFile(b64, *data);
    return qvtest::RunCommand("base64 -d " + ShellQuote(b64) + " > " + ShellQuote(png)) == 0;
}

std::optional<std::string> BrowserDriver::Execute(const std::string& script)
{
    const auto answer =
        Call("POST", "/session/" + session_ + "/execute/sync", "{\"script\":" + Json(script) + ",\"args\":[]}");
    if (!answer || answer->find("\"error\"") != std::string::npos) {
        error_ = "script failed: " + answer.value_or("");
        return std::nullopt;
    }
    // A script that returns 5 or null gives nothing as well, but then error_ is left alone.
    return JsonString(*answer, "value");
}

std::string BrowserDriver::ConsoleErrors()
{
    const auto answer = Call("POST", "/session/" + session_ + "/se/log", "{\"type\":\"browser\"}");
    // Not an empty string, so that a caller expecting no errors notices the missing log.
    if (!answer)
        return "no console log";
    std::string errors;
    // Entries: {"level":"...","message":"...","source":"...","timestamp":...}
    const std::string head = "{\"level\":";
    for (std::size_t at = answer->find(head); at != std::string::npos; at = answer->find(head, at + 1)) {
        // The next entry's start ends this one. For the last entry find gives npos, and substr
        // stops at the end of the text.
        const std::string entry = answer->substr(at, answer->find(head, at + 1) - at);
        if (JsonString(entry, "level") == "SEVERE")
            errors += JsonString(entry, "message").value_or(entry) + "\n";
    }
    return errors;
}

}  // namespace qvweb
