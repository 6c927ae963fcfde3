// A media-access daemon for the tests, built on the remote-call server
// context: it serves a given list of methods with canned replies (or the
// base calls' own behaviour: "GetDaemonInfo" with a version the test sets,
// "GetDaemonList", "QueryVersion", "Ping", "Shutdown", "RegisterEvents" and
// "UnregisterEvents" with the daemon's refusals), records every call with
// its parameter text, the user its connection claimed at login and the peer
// address, and calls "NodeEvent" back on a registered client.
//
// Thread contract: the loop and every handler run on the daemon's own
// thread (start/stop); everything else may be called from any thread (one
// mutex guards the records and the replies). sendEvent opens a connection
// of its own from the calling thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VennicDaemonInfo.h"
#include "VennicMulticastProtocol.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcMethod.h"
#include "rcApi/rcParam.h"
#include "rcApi/rcServerContext.h"
#include "test_support.h"

namespace vtest {

class TestDaemon : public Vennic::rcServerContext {
public:
    struct Call {
        std::string method;
        std::string params;
        std::string user;  // the name the connection claimed at login
        std::string peer;  // the address the call came from
    };
    // ok: answered "ok" with text, else "error" with text; after delayMs
    // (the daemon's loop waits, as a busy daemon would).
    struct Reply {
        bool ok = true;
        std::string text;
        int delayMs = 0;
    };
    struct Registration {
        int port;
        int connection;
        std::string subject;
        std::string peer;
        bool operator<(const Registration& o) const
        {
            return std::tie(peer, port, connection, subject) < std::tie(o.peer, o.port, o.connection, o.subject);
        }
    };

    static std::vector<std::string> baseMethods()
    {
        return {"GetDaemonInfo", "GetDaemonList", "QueryVersion", "Ping", "Shutdown", "RegisterEvents",
                "UnregisterEvents"};
    }

    explicit TestDaemon(int port, const std::vector<std::string>& methods = baseMethods()) : rcServerContext(port)
    {
        for (const std::string& m : methods) {
            names_.push_back(m);
            registerMethod(Vennic::rcMethod(this, names_.back().c_str(), &TestDaemon::handle,
                                            &Vennic::rcParamString::TYPE, params(), false));
        }
        info_.setHostName("testhost");
        info_.setDisplayName("Test Daemon");
        info_.setDatabase("TESTDB");
        info_.setIP(0, "127.0.0.1");
        info_.setNodePort(port);
        info_.setStorageId("TEST-SID");
    }
    ~TestDaemon() override { stop(); }

    void start()
    {
        stop_ = false;
        thread_ = std::thread([this] {
            while (!stop_.load()) callIOHandler(true, 0);
        });
    }
    void stop()
    {
        if (!thread_.joinable()) return;
        stop_ = true;
        cancelCallIOHandler();
        thread_.join();
    }

    void setReply(const std::string& method, const Reply& reply)
    {
        std::lock_guard<std::mutex> g(lock_);
        replies_[method] = reply;
    }
    // Replies for the method's next calls, one each in turn, before the
    // canned one.
    void queueReplies(const std::string& method, const std::vector<Reply>& replies)
    {
        std::lock_guard<std::mutex> g(lock_);
        queued_[method].assign(replies.begin(), replies.end());
    }
    // The version quadruple "GetDaemonInfo" reports (and "QueryVersion").
    void setVersion(int major, int minor, int maint, int build)
    {
        std::lock_guard<std::mutex> g(lock_);
        version_[0] = major;
        version_[1] = minor;
        version_[2] = maint;
        version_[3] = build;
    }
    void setDaemonInfo(const VennicDaemonInfo& info)
    {
        std::lock_guard<std::mutex> g(lock_);
        info_ = info;
    }
    void setDaemonList(const std::list<VennicDaemonInfo>& list)
    {
        std::lock_guard<std::mutex> g(lock_);
        list_ = list;
    }

    std::vector<Call> calls(const std::string& method = "")
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<Call> out;
        for (const Call& c : calls_)
            if (method.empty() || c.method == method) out.push_back(c);
        return out;
    }
    // The method names in the order received.
    std::vector<std::string> methodsCalled()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        for (const Call& c : calls_) out.push_back(c.method);
        return out;
    }
    void clearCalls()
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.clear();
    }
    std::vector<std::string> logins()
    {
        std::lock_guard<std::mutex> g(lock_);
        return logins_;
    }
    std::set<Registration> registrations()
    {
        std::lock_guard<std::mutex> g(lock_);
        return registrations_;
    }
    bool shutdownRequested() const { return shutdown_.load(); }
    bool waitForCalls(const std::string& method, size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return qvtest::WaitFor([&] { return calls(method).size() >= n; }, limit);
    }

    // Calls "NodeEvent" on the client registered for that connection id
    // (at its peer address and port); the result line's status and text.
    std::pair<bool, std::string> sendEvent(int connection, const std::string& stream)
    {
        Registration target{};
        bool found = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (const Registration& r : registrations_)
                if (r.connection == connection) {
                    target = r;
                    found = true;
                }
        }
        if (!found) return {false, "no registration"};
        Vennic::rcAPI api;
        if (!api.connect(target.peer.c_str(), target.port, 5000)) return {false, api.getErrorText()};
        std::string result;
        bool ok = api.call(connection, "NodeEvent", stream.c_str(), true, result, 5000);
        return {ok, result};
    }

    static std::string eventStream(const char* node, const char* type, const char* details)
    {
        Vennic::rcAttrStream s;
        if (node) s.addStringValue("NodeId", node);
        if (type) s.addStringValue("Type", type);
        if (details) s.addStringValue("Details", details);
        return s.str();
    }

protected:
    bool onLogin(Vennic::rcConnectionInfo& info) override
    {
        std::lock_guard<std::mutex> g(lock_);
        logins_.push_back(info.getUserName());
        return true;
    }

private:
    static const Vennic::rcParam::Decl* params()
    {
        static const Vennic::rcParam::Decl list[2] = {{&Vennic::rcParamString::TYPE, "params"}, {nullptr, nullptr}};
        return list;
    }

    static bool handle(void*, const Vennic::rcMethod& method, const Vennic::rcParam::Array& p, Vennic::rcParam& r)
    {
        auto* self = static_cast<TestDaemon*>(method.getOwner());
        std::string text = p.size() > 0 ? p[0].toStr() : std::string();
        std::string out;
        bool ok = self->serve(method.getName(), text, out);
        if (ok)
            r.setStr(out);
        else
            method.setErrorText(out);
        return ok;
    }

    bool serve(const std::string& method, const std::string& text, std::string& out)
    {
        std::string peer;
        if (Client* c = getCurrentClient()) peer = c->getPeerAddress();
        // IPv4 peers of the dual-stack listener show as mapped addresses.
        if (peer.rfind("::ffff:", 0) == 0 && peer.find('.') != std::string::npos) peer = peer.substr(7);
        Reply reply;
        bool canned = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            calls_.push_back({method, text, currentUser(), peer});
            auto it = replies_.find(method);
            auto next = queued_.find(method);
            if (next != queued_.end() && !next->second.empty()) {
                reply = next->second.front();
                next->second.pop_front();
                canned = true;
            } else if (it != replies_.end()) {
                reply = it->second;
                canned = true;
            }
        }
        if (canned) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.delayMs);
            while (std::chrono::steady_clock::now() < until && !stop_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            out = reply.text;
            return reply.ok;
        }
        std::lock_guard<std::mutex> g(lock_);
        if (method == "GetDaemonInfo") {
            std::unique_ptr<Vennic::rcAttrStream> s(info_.toStream());
            s->addIntValue("VersionMajor", version_[0]);
            s->addIntValue("VersionMinor", version_[1]);
            s->addIntValue("VersionMaint", version_[2]);
            s->addIntValue("VersionBuild", version_[3]);
            out = s->str();
        } else if (method == "GetDaemonList") {
            VennicMulticastProtocol::writeDaemonList(list_, out);
        } else if (method == "QueryVersion") {
            out = std::to_string(version_[0]) + " " + std::to_string(version_[1]);
        } else if (method == "Shutdown") {
            shutdown_ = true;
        } else if (method == "RegisterEvents" || method == "UnregisterEvents") {
            return events(method == "RegisterEvents", text, peer, out);
        }
        return true;
    }

    // Holds lock_.
    bool events(bool add, const std::string& text, const std::string& peer, std::string& out)
    {
        Vennic::rcAttrStream s(text);
        Registration r{};
        r.peer = peer;
        if (!s.getIntValue("Port", r.port)) return missing("Port", out);
        if (!s.getIntValue("Connection", r.connection)) return missing("Connection", out);
        if (!s.getStringValue("Subject", r.subject)) return missing("Subject", out);
        if (add) {
            if (!registrations_.insert(r).second) {
                out = "Event already registered";
                return false;
            }
            return true;
        }
        if (r.subject.empty()) {
            for (auto it = registrations_.begin(); it != registrations_.end();) {
                if (it->peer == r.peer && it->port == r.port && it->connection == r.connection)
                    it = registrations_.erase(it);
                else
                    ++it;
            }
            return true;
        }
        if (registrations_.erase(r) == 0) {
            out = "Event not registered";
            return false;
        }
        return true;
    }

    static bool missing(const char* name, std::string& out)
    {
        out = std::string("Missing or invalid '") + name + "'";
        return false;
    }

    std::string currentUser()
    {
        Vennic::rcConnectionInfo* info = getCurrentConnectionInfo();
        return info ? info->getUserName() : "";
    }

    std::list<std::string> names_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> shutdown_{false};
    std::mutex lock_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, std::deque<Reply>> queued_;
    std::vector<Call> calls_;
    std::vector<std::string> logins_;
    std::set<Registration> registrations_;
    VennicDaemonInfo info_;
    std::list<VennicDaemonInfo> list_;
    int version_[4] = {2015, 0, 0, 5449};
};

// One remote call made from a chosen source address on a connection of its
// own: a login claiming user, then the command. The status and text of the
// answer; {false, ""} when the peer closed the connection without one.
inline std::pair<bool, std::string> rawCall(const char* source, const char* host, int port, int objectId,
                                            const char* method, const std::string& argument,
                                            const char* user = "someone")
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return {false, "bind"};
    }
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &b.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0) {
        ::close(fd);
        return {false, "connect"};
    }
    Vennic::rcConnectionInfo info;
    info.fillProcessInfo(nullptr, user);
    auto line = [](int id, const char* m, const std::string& arg) {
        Vennic::rcCommand c;
        c.setMode(Vennic::rcCommand::SYNC);
        c.objectId.assign(std::to_string(id).c_str());
        c.method.assign(m);
        c.argument.text.assign(arg.c_str());
        return c.write();
    };
    std::string out = line(0, "_login", info.write()) + line(objectId, method, argument);
    (void)!::write(fd, out.data(), out.size());
    // Two result lines (login, call) or the end of the stream.
    std::string in;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int lines = 0;
    while (lines < 2 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        lines = 0;
        for (char ch : in) lines += ch == '\n';
    }
    ::close(fd);
    if (lines < 2) return {false, ""};
    std::string second = in.substr(in.find('\n') + 1);
    second.pop_back();
    bool ok = second.rfind("ok", 0) == 0;
    size_t blank = second.find(' ');
    return {ok, blank == std::string::npos ? "" : second.substr(blank + 1)};
}

}  // namespace vtest
