#include "browser_driver.h"

#include "web_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace qvweb {

namespace {

// A JSON string literal.
std::string Json(const std::string& text)
{
    return DoubleQuote(text);
}

// The first string value of `key` in a JSON text, its escapes undone (a
// "\uXXXX" below 0x80 as its character, others as '?').
std::optional<std::string> JsonString(const std::string& json, const std::string& key)
{
    const std::string quoted = "\"" + key + "\"";
    for (std::size_t at = json.find(quoted); at != std::string::npos; at = json.find(quoted, at + 1)) {
        std::size_t i = at + quoted.size();
        while (i < json.size() && (json[i] == ' ' || json[i] == ':'))
            ++i;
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
                const long code = std::strtol(json.substr(i + 1, 4).c_str(), nullptr, 16);
                out += code < 0x80 ? static_cast<char>(code) : '?';
                i += 4;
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
    return qvtest::RunCommand("command -v chromedriver >/dev/null 2>&1 && command -v chromium >/dev/null 2>&1") == 0;
}

BrowserDriver::BrowserDriver() : dir_("browser")
{
    port_ = qvtest::TestPort(41);
}

BrowserDriver::~BrowserDriver()
{
    if (!session_.empty())
        Call("DELETE", "/session/" + session_);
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
    pid_ = ::fork();
    if (pid_ == 0) {
        const int out = ::open(dir_.file("driver.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        const std::string port = "--port=" + std::to_string(port_);
        ::execlp("chromedriver", "chromedriver", port.c_str(), "--allowed-ips=127.0.0.1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        error_ = "cannot start chromedriver";
        return false;
    }
    if (!qvtest::WaitFor([&] {
            const auto status = Call("GET", "/status");
            return status && status->find("\"ready\"") != std::string::npos;
        })) {
        error_ = "chromedriver did not answer: " + qvtest::ReadFile(dir_.file("driver.out"));
        return false;
    }
    const std::string capabilities =
        "{\"capabilities\":{\"alwaysMatch\":{\"browserName\":\"chrome\",\"goog:chromeOptions\":{\"binary\":"
        "\"/usr/bin/chromium\",\"args\":[\"--headless\",\"--no-sandbox\",\"--disable-gpu\",\"--no-first-run\","
        "\"--window-size=1200,900\",\"--user-data-dir=" + dir_.file("profile") + "\"]}}}}";
    const auto answer = Call("POST", "/session", capabilities);
    const auto id = answer ? JsonString(*answer, "sessionId") : std::nullopt;
    if (!id) {
        error_ = "no browser session: " + answer.value_or("") + qvtest::ReadFile(dir_.file("driver.out"));
        return false;
    }
    session_ = *id;
    return true;
}

std::optional<std::string> BrowserDriver::Call(const std::string& method, const std::string& path,
                                               const std::string& body)
{
    std::string cmd = "curl -s -S --max-time 60 -X " + method + " -H 'Content-Type: application/json'";
    if (method == "POST")
        cmd += " --data-binary " + ShellQuote(body.empty() ? "{}" : body);
    cmd += " " + ShellQuote("http://127.0.0.1:" + std::to_string(port_) + path) + " 2>/dev/null";
    std::string out;
    if (qvtest::RunCommand(cmd, &out) != 0)
        return std::nullopt;
    return out;
}

bool BrowserDriver::Open(const std::string& url)
{
    const auto answer = Call("POST", "/session/" + session_ + "/url", "{\"url\":" + Json(url) + "}");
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
    const auto entered = Call("POST", "/session/" + session_ + "/frame",
                              "{\"id\":{\"element-6066-11e4-a52e-4f735466cecf\":" + Json(*element) + "}}");
    return entered && entered->find("\"error\"") == std::string::npos;
}

bool BrowserDriver::TopFrame()
{
    const auto top = Call("POST", "/session/" + session_ + "/frame", "{\"id\":null}");
    return top && top->find("\"error\"") == std::string::npos;
}

std::optional<std::string> BrowserDriver::DialogText()
{
    const auto answer = Call("GET", "/session/" + session_ + "/alert/text");
    if (!answer || answer->find("\"error\"") != std::string::npos)
        return std::nullopt;
    return JsonString(*answer, "value");
}

bool BrowserDriver::AcceptDialog()
{
    const auto answer = Call("POST", "/session/" + session_ + "/alert/accept");
    return answer && answer->find("\"error\"") == std::string::npos;
}

bool BrowserDriver::DismissDialog()
{
    const auto answer = Call("POST", "/session/" + session_ + "/alert/dismiss");
    return answer && answer->find("\"error\"") == std::string::npos;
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
    qvtest::WriteFile(b64, *data);
    return qvtest::RunCommand("base64 -d " + ShellQuote(b64) + " > " + ShellQuote(png)) == 0;
}

}  // namespace qvweb
