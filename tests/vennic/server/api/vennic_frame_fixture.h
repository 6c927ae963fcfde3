// Pieces of the frame server's tests: a toy frame plug-in whose files live
// in a scratch folder and whose frames follow a known pattern, a frame
// server over a daemon record on a test port, the real frame client over
// TCP or the socket file, and a raw socket for byte-level exchanges.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VennicDaemonInfo.h"
#include "VennicFrameClientAPI.h"
#include "VennicFrameServer.h"
#include "VennicFrameServerAPI.h"
#include "loopback_connect.h"
#include "rcApi/rcAttrStream.h"
#include "test_support.h"

namespace vfs {

// The bytes a toy frame holds: they depend on the frame id, the parameter
// bytes and the position.
inline std::string pattern(const std::string& id, const std::string& params, size_t size)
{
    unsigned seed = 0;
    for (char c : id) seed = seed * 31 + static_cast<unsigned char>(c);
    for (char c : params) seed = seed * 17 + static_cast<unsigned char>(c);
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xff);
    return out;
}

// The toy plug-in's frame callbacks.
class ToyFrames : public VennicFrameServerAPI {
public:
    explicit ToyFrames(std::string folder) : dir(std::move(folder)) {}

    void readFrame(const char* id, const void* params, int paramsSize, void* buffer, int size) override
    {
        std::string name = id;
        {
            std::lock_guard<std::mutex> g(lock);
            reads.push_back(name);
        }
        if (name.compare(0, 5, "block") == 0) {
            std::unique_lock<std::mutex> g(lock);
            ++blocked;
            gate.wait(g, [this] { return open; });
            --blocked;
        }
        if (name.compare(0, 4, "slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (name == "fail") throw std::runtime_error("No such frame");
        if (name == "throw17") throw 17;
        std::string p(static_cast<const char*>(params), params ? static_cast<size_t>(paramsSize) : 0);
        std::string bytes = pattern(name, p, static_cast<size_t>(size));
        std::memcpy(buffer, bytes.data(), bytes.size());
    }
    void writeFrame(const char* id, const void* data, int size) override
    {
        if (std::string(id) == "throw17") throw 17;
        std::lock_guard<std::mutex> g(lock);
        written[id] = std::string(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    // Stream "s" holds 10 four-byte elements "e0.." .. "e9..", "liar" claims
    // more than the buffer holds.
    void readStream(const char* id, void* buffer, int bufferSize, int start, int elementSize, int* count) override
    {
        std::string name = id;
        if (name == "throw17") throw 17;
        if (name == "liar") {
            *count = bufferSize;
            return;
        }
        if (name != "s") throw std::runtime_error("No such stream");
        int n = std::max(0, std::min(*count, std::min(10 - start, bufferSize / std::max(1, elementSize))));
        for (int i = 0; i < n * elementSize; ++i)
            static_cast<char*>(buffer)[i] = static_cast<char>('a' + (start * elementSize + i) % 26);
        *count = n;
    }
    VennicStr getFilePath(const char* name, const VennicFramePeer& peer) override
    {
        std::string n = name;
        {
            std::lock_guard<std::mutex> g(lock);
            peers.push_back(peer);
        }
        if (n == "throw17") throw 17;
        if (n == "nowhere") return VennicStr("");
        if (peer.push && peer.uidKnown && peer.uid == refusePushUid) throw std::runtime_error("Permission denied");
        return VennicStr((dir + "/" + n).c_str());
    }
    bool readAhead(const char* id, const void*, int, VennicServerInfo& redirectTo) override
    {
        std::string name = id;
        if (name == "throw17") throw 17;
        if (name.compare(0, 3, "far") == 0 && redirects > 0) {
            --redirects;
            redirectTo = target;
            return true;
        }
        return false;
    }
    bool invalidateCache() override
    {
        ++invalidations;
        return true;
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            open = true;
        }
        gate.notify_all();
    }
    void hold()
    {
        std::lock_guard<std::mutex> g(lock);
        open = false;
    }
    int readsOf(const std::string& id)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const std::string& r : reads) n += r == id;
        return n;
    }
    int blockedNow()
    {
        std::lock_guard<std::mutex> g(lock);
        return blocked;
    }
    VennicFramePeer lastPeer()
    {
        std::lock_guard<std::mutex> g(lock);
        return peers.empty() ? VennicFramePeer() : peers.back();
    }

    std::string dir;
    std::mutex lock;
    std::condition_variable gate;
    bool open = true;
    int blocked = 0;
    std::vector<std::string> reads;
    std::map<std::string, std::string> written;
    std::vector<VennicFramePeer> peers;
    uid_t refusePushUid = static_cast<uid_t>(-1);
    std::atomic<int> redirects{0};
    VennicDaemonInfo target;
    std::atomic<int> invalidations{0};
};

// A daemon record whose frame server is 127.0.0.1:port with this database.
inline VennicDaemonInfo daemonAt(int port, const std::string& database)
{
    Vennic::rcAttrStream s;
    s.addStringValue("IP0", "127.0.0.1");
    s.addStringValue("FrameIP0", "127.0.0.1");
    s.addStringValue("HostName", "framehost");
    s.addStringValue("Database", database.c_str());
    s.addIntValue("FramePort", port);
    s.addIntValue("VersionMajor", 2013);
    s.addIntValue("VersionMinor", 1);
    s.addIntValue("VersionMaint", 0);
    s.addIntValue("VersionBuild", 6115);
    VennicDaemonInfo info(s);
    info.setFramePort(port);
    info.setLastFramePort(port);
    return info;
}

// A frame server on the test port of the slot.
struct Server {
    explicit Server(int slot, const std::string& database = "FS", int entries = 0)
        : info(daemonAt(qvtest::TestPort(slot), database)), frames(new VennicFrameServer(entries, &info))
    {
        ok = frames->start();
    }
    ~Server() { frames.reset(); }
    int port() const { return info.getFramePort(); }
    std::string socketFile() const { return info.getMsgQName().c_str(); }
    VennicFrameCache& cache() { return frames->context()->cache(); }

    VennicDaemonInfo info;
    std::unique_ptr<VennicFrameServer> frames;
    bool ok = false;
};

// A fixed daemon record for a client connection.
inline VennicRedirectionsCache::Entry recordOf(const VennicDaemonInfo& info)
{
    VennicRedirectionsCache::Entry e;
    e.info = info;
    return e;
}

// The real frame client; over the socket file when local is true (the
// server's own database), else over TCP (a database with no socket file).
struct Client {
    Client(const Server& server, bool local) : Client(server.port(), server.info.getDatabase(), local) {}
    Client(int port, const std::string& database, bool local)
        : provider(recordOf(daemonAt(port, local ? database : "NoSuchDatabase"))),
          connection(&provider),
          api(connection, daemonAt(port, database))
    {
    }
    VennicRedirectionsCache::Entry provider;
    VennicRawDataClientConnection connection;
    VennicFrameClientAPI api;
};

// A raw connection for byte-level exchanges.
class Raw {
public:
    explicit Raw(int port) : fd_(qvtest::ConnectLoopback(port)), ok_(fd_ >= 0) {}
    explicit Raw(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Raw()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    void close()
    {
        ::close(fd_);
        fd_ = -1;
    }
    bool send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }
    // Up to n bytes, waiting at most ms for each; fewer when the peer closed
    // or went quiet (closed() then tells which).
    std::string recv(size_t n, int ms = 5000)
    {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) break;
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // Everything until the peer closes (or ms of quiet).
    std::string rest(int ms = 5000) { return recv(static_cast<size_t>(-1) / 2, ms); }
    // True once the server closed the connection (waits at most ms).
    bool closedByPeer(int ms = 5000)
    {
        if (!closed_) rest(ms);
        return closed_;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    bool closed_ = false;
};

// NUL-terminated tokens.
inline std::string nul(std::initializer_list<std::string> tokens)
{
    std::string out;
    for (const std::string& t : tokens) out += t + std::string(1, '\0');
    return out;
}

}  // namespace vfs
