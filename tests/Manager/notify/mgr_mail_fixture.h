// Mail servers for the alert mail tests.
//
// ScriptedSmtp: a small SMTP server in the test process that answers each
// command by a script (a reply per command, or none at all) and keeps every
// byte it received, so a test sees the client's dialogue byte for byte. It
// listens on any loopback address and port (port 25 needs root).
//
// SmtpSink: the capturing SMTP server tests/Manager/notify/smtp_sink.py, a real SMTP
// implementation, started as a child process on port 25 of a loopback
// address of the test's own. Start() says why it cannot run (not root, no
// python3 with aiosmtpd, address not bindable) so the test can skip.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace qvmail {

// 127.0.0.N for this test process: N from the test port, so parallel runs
// of the test programs use addresses of their own. `slot` picks a neighbour.
inline std::string OwnLoopback(int slot = 0)
{
    const int n = 2 + (qvtest::TestPort(0) + slot * 7) % 250;
    return "127.0.0." + std::to_string(n);
}

class ScriptedSmtp {
public:
    // Replies by the command's first word in lower case ("helo", "mail",
    // "rcpt", "data", "quit") or by a whole command line (without CR LF) in
    // lower case; "." is the reply to the end of the data. A missing entry
    // gets the usual positive reply. "" as a reply: none is sent.
    std::map<std::string, std::string> replies;
    std::string greeting = "220 scripted server\r\n";
    // Never say anything, not even the greeting.
    bool silent = false;

    ScriptedSmtp(const std::string& address, int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        if (address.empty())
            sin.sin_addr.s_addr = htonl(INADDR_ANY);
        else
            ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 &&
               ::listen(m_fd, 4) == 0;
    }
    ~ScriptedSmtp()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    ScriptedSmtp(const ScriptedSmtp&) = delete;
    ScriptedSmtp& operator=(const ScriptedSmtp&) = delete;

    bool Ok() const { return m_ok; }
    // Starts serving; set the script first.
    void Start() { m_thread = std::thread([this] { Serve(); }); }
    // Connections accepted so far / ended so far.
    int Connections() const { return m_connections.load(); }
    int Closed() const { return m_closed.load(); }
    // Every byte received so far, over all connections.
    std::string Received()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    // Waits until `n` connections have ended.
    bool WaitClosed(int n, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return qvtest::WaitFor([&] { return m_closed.load() >= n; }, limit);
    }

private:
    static std::string Lower(std::string s)
    {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    std::string ReplyTo(const std::string& line)
    {
        const std::string lower = Lower(line);
        auto whole = replies.find(lower);
        if (whole != replies.end()) return whole->second;
        const std::string verb = lower.substr(0, lower.find_first_of(" :"));
        auto byVerb = replies.find(verb);
        if (byVerb != replies.end()) return byVerb->second;
        if (verb == "data") return "354 go ahead\r\n";
        if (verb == "quit") return "221 bye\r\n";
        if (verb == ".") return "250 queued\r\n";
        return "250 ok\r\n";
    }
    void Send(int fd, const std::string& text)
    {
        if (!text.empty()) (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    void Serve()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            m_connections.fetch_add(1);
            Dialogue(fd);
            ::close(fd);
            m_closed.fetch_add(1);
        }
    }
    void Dialogue(int fd)
    {
        if (!silent) Send(fd, greeting);
        std::string pending;
        bool inData = false;
        bool quit = false;
        while (!m_stop && !quit) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) return;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_received.append(buffer, static_cast<size_t>(n));
            }
            if (silent) continue;
            pending.append(buffer, static_cast<size_t>(n));
            for (;;) {
                if (inData) {
                    const size_t end = pending.find("\r\n.\r\n");
                    if (end == std::string::npos) break;
                    pending.erase(0, end + 5);
                    inData = false;
                    Send(fd, ReplyTo("."));
                    continue;
                }
                const size_t eol = pending.find("\r\n");
                if (eol == std::string::npos) break;
                const std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 2);
                const std::string reply = ReplyTo(line);
                Send(fd, reply);
                if (Lower(line) == "data" && reply.compare(0, 3, "354") == 0) {
                    inData = true;
                    pending.insert(0, "\r\n");   // the data may end at once
                }
                if (Lower(line) == "quit") quit = true;
            }
        }
    }

    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_closed{0};
    std::mutex m_lock;
    std::string m_received;
};

// One message the sink captured.
struct SunkMail {
    std::string helo;
    std::string from;
    std::vector<std::string> to;
    std::string data;   // as it came, dots undoubled, line ends untouched
};

class SmtpSink {
public:
    explicit SmtpSink(std::string address) : m_address(std::move(address)), m_dir("sink") {}
    ~SmtpSink() { Stop(); }
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    static constexpr const char* kPython = "/usr/bin/python3";

    // Why this machine cannot run the sink (not root, no python3 with
    // aiosmtpd); "" when it can.
    static std::string Missing()
    {
        if (::geteuid() != 0) return "port 25 needs root";
        if (::access(kPython, X_OK) != 0) return std::string("no ") + kPython;
        if (qvtest::RunCommand(std::string(kPython) + " -c 'import aiosmtpd' 2>/dev/null") != 0)
            return "python3-aiosmtpd is missing";
        return std::string();
    }

    // Starts the sink on port 25 of the address (on a machine that has what
    // it needs); "" when it listens, otherwise what went wrong.
    std::string Start()
    {
        const std::string python = kPython;
        const std::string script = std::string(QV_TEST_SOURCE_DIR) + "/tests/Manager/notify/smtp_sink.py";
        const std::string ready = m_dir.file("ready");
        std::vector<std::string> args = {python, script, "--host", m_address, "--port", "25",
                                         "--dir", m_dir.path(), "--ready", ready};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
            return "the sink could not be started";
        }
        const bool up = qvtest::WaitFor(
            [&] {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_pid = -1;
                    return true;
                }
                return ::access(ready.c_str(), F_OK) == 0;
            },
            std::chrono::seconds(20));
        if (m_pid < 0) return "the sink cannot listen on " + m_address + " port 25";
        if (!up) {
            Stop();
            return "the sink did not come up";
        }
        return std::string();
    }

    void Stop()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        if (!qvtest::WaitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, std::chrono::seconds(5))) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

    const std::string& Address() const { return m_address; }

    // Mail number n (from 1), waiting for it up to the limit; false when it
    // did not come.
    bool Mail(int n, SunkMail& out, std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        const std::string env = m_dir.file("mail-" + std::to_string(n) + ".env");
        if (!qvtest::WaitFor([&] { return ::access(env.c_str(), F_OK) == 0; }, limit)) return false;
        out = SunkMail();
        out.data = qvtest::ReadFile(m_dir.file("mail-" + std::to_string(n) + ".eml"));
        const std::string text = qvtest::ReadFile(env);
        size_t at = 0;
        while (at < text.size()) {
            size_t eol = text.find('\n', at);
            if (eol == std::string::npos) eol = text.size();
            const std::string line = text.substr(at, eol - at);
            at = eol + 1;
            if (line.rfind("helo ", 0) == 0) out.helo = line.substr(5);
            if (line.rfind("from ", 0) == 0) out.from = line.substr(5);
            if (line.rfind("to ", 0) == 0) out.to.push_back(line.substr(3));
        }
        return true;
    }
    // Mails captured so far.
    int Count()
    {
        int n = 0;
        while (::access(m_dir.file("mail-" + std::to_string(n + 1) + ".env").c_str(), F_OK) == 0) ++n;
        return n;
    }

private:
    std::string m_address;
    qvtest::ScratchDir m_dir;
    pid_t m_pid = -1;
};

}  // namespace qvmail
