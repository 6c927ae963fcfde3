// A scripted manager for the client API tests: a TCP listener on loopback
// that takes the client's login and client record the way the manager does,
// then runs the test's script on the connection (read request lines and
// payloads, send exact reply bytes). Each accepted connection runs the next
// script of the list (a reconnect after a reset gets the second one); when
// the scripts run out, a connection only logs in and then idles.
//
// Every request line and payload that arrives is recorded, so the test can
// compare the bytes the API sent. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nr_api_res.h"
#include "test_support.h"

namespace mgrscript {

// One accepted connection, as the script sees it.
class Conn {
public:
    explicit Conn(int fd, std::function<void(const std::string&)> record)
        : m_fd(fd), m_record(std::move(record))
    {
    }

    // One request line up to and including its LF; "" when none came within
    // the limit or the peer closed. Recorded.
    std::string Line(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t lf = m_pending.find('\n');
            if (lf != std::string::npos) {
                line = m_pending.substr(0, lf + 1);
                m_pending.erase(0, lf + 1);
                if (m_recording)
                    m_record(line);
                return line;
            }
            if (!Fill(deadline))
                return "";
        }
    }

    // Exactly n bytes (fewer when the time ran out or the peer closed).
    std::string Bytes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_pending.size() < n)
            if (!Fill(deadline))
                break;
        size_t take = std::min(n, m_pending.size());
        std::string out = m_pending.substr(0, take);
        m_pending.erase(0, take);
        return out;
    }

    void Send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // True when nothing but the end of the connection arrives within the
    // limit; what arrived meanwhile stays readable.
    bool ClosedWithin(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (Fill(deadline)) {
        }
        return m_closed;
    }

    // True when no byte arrives within the limit (and the peer is still
    // there).
    bool Quiet(std::chrono::milliseconds limit)
    {
        size_t before = m_pending.size();
        auto deadline = std::chrono::steady_clock::now() + limit;
        Fill(deadline);
        return m_pending.size() == before && !m_closed;
    }

    // The login and client record, as the manager answers them. False when
    // the client did not send them in that form.
    bool Login(std::string* clientXml = nullptr)
    {
        if (Line() != "new login  \r\n")
            return false;
        Send("200 Quorvel manager, protocol 3.00\r\n");
        std::string set = Line();
        const std::string head = "set clientinfo ";
        if (set.compare(0, head.size(), head) != 0)
            return false;
        size_t n = std::strtoul(set.c_str() + head.size(), nullptr, 10);
        if (n == 0 || n > 1000000)
            return false;
        Send("250 Send the data.\r\n");
        std::string xml = Bytes(n);
        if (xml.size() != n)
            return false;
        if (clientXml)
            *clientXml = xml;
        Send("200 Done.\r\n");
        return true;
    }

    // Ends the connection, as a manager that goes away mid-dialogue does.
    void End() { ::shutdown(m_fd, SHUT_RDWR); }

    const std::string& Pending() const { return m_pending; }
    bool Closed() const { return m_closed; }
    // Lines are recorded only while this is on (the login is not).
    void SetRecording(bool on) { m_recording = on; }

private:
    bool Fill(std::chrono::steady_clock::time_point deadline)
    {
        if (m_closed)
            return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char buf[65536];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_pending.append(buf, static_cast<size_t>(n));
        return true;
    }

    int m_fd;
    std::function<void(const std::string&)> m_record;
    std::string m_pending;
    bool m_closed = false;
    bool m_recording = false;
};

using Script = std::function<void(Conn&)>;

class ScriptedManager {
public:
    // With `login` false the scripts get the connection as it was accepted.
    explicit ScriptedManager(std::vector<Script> scripts, bool login = true)
        : m_scripts(std::move(scripts)), m_login(login)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int slot = 40; slot < 80 && m_port == 0; ++slot) {
            int port = qvtest::TestPort(slot);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                m_port = port;
        }
        ::listen(m_listen, 8);
        m_thread = std::thread([this] { Serve(); });
    }

    ~ScriptedManager()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }

    ScriptedManager(const ScriptedManager&) = delete;
    ScriptedManager& operator=(const ScriptedManager&) = delete;

    int Port() const { return m_port; }
    short ShortPort() const { return static_cast<short>(m_port); }

    // Every request line and payload read by the scripts, in order.
    std::vector<std::string> Received()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_received;
    }
    // Connections accepted so far.
    int Accepted() const { return m_accepted.load(); }
    // Scripts that ran to their end.
    int Finished() const { return m_finished.load(); }
    // True when a connection failed its login.
    bool LoginFailed() const { return m_loginFailed.load(); }

    // Waits until `n` scripts have run to their end.
    bool WaitFinished(int n, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return qvtest::WaitFor([&] { return m_finished.load() >= n; }, limit);
    }

private:
    void Serve()
    {
        std::vector<int> open;
        size_t next = 0;
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++m_accepted;
            open.push_back(fd);
            Conn conn(fd, [this](const std::string& s) {
                std::lock_guard<std::mutex> g(m_lock);
                m_received.push_back(s);
            });
            if (m_login && !conn.Login()) {
                m_loginFailed = true;
                continue;
            }
            conn.SetRecording(true);
            if (next < m_scripts.size()) {
                m_scripts[next++](conn);
                ++m_finished;
            }
        }
        for (int fd : open)
            ::close(fd);
    }

    std::vector<Script> m_scripts;
    bool m_login = true;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_received;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_finished{0};
    std::atomic<bool> m_loginFailed{false};
};

// The English message texts, loaded for the whole test program (the API
// reports local failures by their texts). Register once per program:
//   static auto* env = ::testing::AddGlobalTestEnvironment(new mgrscript::Messages);
class Messages : public ::testing::Environment {
public:
    void SetUp() override
    {
        nrResAttach(reinterpret_cast<const nrSystemPath*>(&m_owner),
                    [](const char*) { return std::string(); });
        std::string english = std::string(nrDefaultResourceBase()) + "/lan/ENG/nrres_ENG.dat";
        ASSERT_NE(nrResManager(), nullptr);
        ASSERT_TRUE(nrResManager()->Init(english.c_str(), 0));
    }
    void TearDown() override { nrResDetach(reinterpret_cast<const nrSystemPath*>(&m_owner)); }

private:
    int m_owner = 0;
};

// The text of a message id ("" when unknown).
inline std::string Msg(int id)
{
    nrResourceMgr* res = nrResManager();
    const char* text = res ? res->GetString(id) : nullptr;
    return text ? text : "";
}

// Connects the API object to a manager on loopback at `port`, without the
// update listener unless asked.
template <class Api>
bool ConnectApi(Api& api, int port, bool listen = false)
{
    char host[] = "127.0.0.1";
    return api.Connect(static_cast<short>(port), nullptr, nullptr, host, listen);
}

// A reply line with its CR LF.
inline std::string Line(const std::string& text)
{
    return text + "\r\n";
}

// A data reply: "251 <n>" and the n bytes.
inline std::string DataReply(const std::string& bytes, int code = 251)
{
    return std::to_string(code) + " " + std::to_string(bytes.size()) + "\r\n" + bytes;
}

}  // namespace mgrscript
