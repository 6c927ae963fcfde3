// A frame-server stand-in for the media-access tests: it speaks the frame
// channel's NUL-token protocol over TCP on 127.0.0.1 or over a local socket
// file, serving frames, streams and files from memory, with scripted
// errors, redirections and raw replies, and records every byte and every
// request it received. Connections are served one after the other by one
// thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vframe {

// A local file's bytes ("<missing>" when it cannot be read), and writing one.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // An empty file gives "" and not "<missing>": inserting no characters marks s as failed, while
    // the stream tested here is in.
    return in ? s.str() : "<missing>";
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// bytes are handed to the system before the function returns.
inline void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// The constructor opens the listener and starts a thread. That thread accepts a connection in
// run() and answers its requests in serve() until the connection ends. The test scripts answers
// and reads the records from its own thread, and both sides meet only under mutex_. A script is
// looked up when the request arrives, so it has to be set before the client sends it.
class FramePeer {
public:
    // TCP on 127.0.0.1:port.
    explicit FramePeer(int port)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets a new peer bind a port whose earlier connections are still in TIME_WAIT, as when
        // tests use the same port one after the other.
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed bind or listen does not throw. It is only kept in ok_, which the test should
        // check before it connects a client.
        ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(listen_, 8) == 0;
        start();
    }
    // A local socket file.
    explicit FramePeer(const std::string& socketPath)
    {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socketPath.c_str(), sizeof(a.sun_path) - 1);
        ::unlink(socketPath.c_str());
        // bind fails when the path already exists, which is why a leftover socket file is removed
        // just before.
        ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(listen_, 8) == 0;
        path_ = socketPath;
        start();
    }
    ~FramePeer()
    {
        // The order matters: the thread polls listen_, so it is told to stop and joined before the
        // descriptor is closed. Closing earlier could let the number be reused under the running
        // thread.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    FramePeer(const FramePeer&) = delete;
    FramePeer& operator=(const FramePeer&) = delete;

    bool ok() const { return ok_; }

    // What the peer serves and answers; set before the client's request.
    void setFrame(const std::string& id, const std::string& data) { with([&] { frames_[id] = data; }); }
    void setFile(const std::string& path, const std::string& data) { with([&] { files_[path] = data; }); }
    // Where the text appears depends on the method: as the reply token for a write, before a
    // zero-filled block for ReadFrame, inside the frame's bytes for the NoAck reads, and after a
    // size of "0" for PullFile. An empty text counts as no error.
    void setError(const std::string& id, const std::string& text) { with([&] { errors_[id] = text; }); }
    void setRedirect(const std::string& id, const std::string& infoText) { with([&] { redirects_[id] = infoText; }); }
    // Bytes sent instead of the whole reply to a request naming this id.
    void setRawReply(const std::string& id, const std::string& bytes) { with([&] { raw_[id] = bytes; }); }
    // A pull of this path sends this many bytes of the file, then closes.
    void setPullCut(const std::string& path, size_t bytes) { with([&] { cuts_[path] = bytes; }); }
    // Requests naming this id are never answered (until the peer stops).
    void setHang(const std::string& id) { with([&] { hang_ = id; }); }

    std::string file(const std::string& path) { return get([&] { return files_.count(path) ? files_[path] : std::string("<none>"); }); }
    std::string frame(const std::string& id) { return get([&] { return frames_[id]; }); }
    // "Method id n1 n2 ..." for every request, in order.
    std::vector<std::string> requests() { return get([&] { return requests_; }); }
    // Holds complete blocks only. Bytes of a block that broke off, and those swallowed while a
    // request hangs, are not in it.
    std::string received() { return get([&] { return received_; }); }
    int connections() { return get([&] { return connections_; }); }
    // The connection count is kept, so a test can clear the log and still see whether the client
    // reconnected.
    void clearLog() { with([&] { requests_.clear(); received_.clear(); }); }

private:
    // The mutex is not recursive: f must not call with(), get() or an accessor built on them, or
    // the thread would block on itself.
    template <class F>
    void with(F f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f();
    }
    template <class F>
    auto get(F f) -> decltype(f())
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }

    // Called last in the constructors' bodies, when listen_ is set and the members declared after
    // thread_, such as mutex_, already exist for the new thread to use.
    void start()
    {
        thread_ = std::thread([this] { run(); });
    }

    // Polls in steps of 50 ms so that a waiting thread notices stop_ soon. True also covers a
    // client that hung up; the read that follows then reports it by returning 0.
    bool waitReadable(int fd)
    {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (r > 0) return true;
            if (r < 0) return false;
        }
        return false;
    }

    void run()
    {
        while (!stop_) {
            if (!waitReadable(listen_)) continue;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            with([&] { ++connections_; });
            // Returns only when this connection is finished. Another client waits in the listen
            // queue until then.
            serve(fd);
            ::close(fd);
        }
    }

    // One byte block; false when the client went away.
    bool readBytes(int fd, std::string& out, size_t n)
    {
        // A block may arrive in several pieces, and the loop gathers them. With n of 0 it succeeds
        // at once without waiting for the client.
        out.resize(n);
        size_t got = 0;
        while (got < n) {
            if (!waitReadable(fd)) return false;
            ssize_t r = ::read(fd, out.data() + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        with([&] { received_ += out; });
        return true;
    }
    // Reads one byte at a time because nothing may be taken beyond the NUL: what follows can be
    // the next token or a block of raw bytes that another call reads.
    bool readToken(int fd, std::string& out)
    {
        out.clear();
        std::string c;
        for (;;) {
            if (!readBytes(fd, c, 1)) return false;
            if (c[0] == '\0') return true;
            out += c[0];
        }
    }
    bool readNumber(int fd, long& n)
    {
        std::string t;
        if (!readToken(fd, t)) return false;
        // A token without leading digits counts as 0 and is not reported as a failure; false means
        // only that the connection ended.
        n = std::strtol(t.c_str(), nullptr, 10);
        return true;
    }
    // Loops because a socket may take only part of a large block. MSG_NOSIGNAL turns a client that
    // has gone into an error return instead of a SIGPIPE that would end the test program.
    static bool send(int fd, const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }
    // The NUL is built by count, since appending the literal "\0" would add nothing. token("") is
    // a single NUL, the reply that means no error.
    static std::string token(const std::string& t) { return t + std::string(1, '\0'); }

    void serve(int fd)
    {
        static const std::string kPrefix =
            "Fetcher la vache! An error occurred while reading a frame from the Vennic server:";
        // One turn handles one request. `continue` keeps the connection for the next request,
        // while `return` makes run() close it.
        for (;;) {
            std::string method, id;
            if (!readToken(fd, method)) return;
            std::string log = method;
            if (method == "NoOp") {
                with([&] { requests_.push_back(log); });
                continue;
            }
            if (method == "InvalidateCache") {
                with([&] { requests_.push_back(log); });
                if (!send(fd, token(""))) return;
                continue;
            }
            if (!readToken(fd, id)) return;
            log += " " + id;
            // Reads the next number and adds it to the log line in the same step. A stream request
            // is thus logged as "ReadStream s1 64 0 4 16": size, position, element size and count.
            auto number = [&](long& n) {
                if (!readNumber(fd, n)) return false;
                log += " " + std::to_string(n);
                return true;
            };
            long size = 0, psize = 0;
            std::string params, data;
            if (!number(size)) return;
            // These methods send a second size and then that many bytes of parameters. They have
            // to be consumed here, or they would be taken for the next method name.
            bool withParams = method == "ReadFrameParams" || method == "ReadAheadParams" ||
                              method == "ReadFrameParamsNoAck" || method == "ReadAheadRedirect";
            if (withParams) {
                if (!number(psize)) return;
                if (psize > 0 && !readBytes(fd, params, static_cast<size_t>(psize))) return;
                if (psize > 0) log += " [" + params + "]";
            }
            long pos = 0, elsize = 0, count = 0;
            if (method == "ReadStream" && !(number(pos) && number(elsize) && number(count))) return;
            std::string raw, error, hang;
            bool hasRaw = false;
            // Logs the request and copies its script under one lock, before any reply. A client
            // that has its reply can therefore already find the request in requests().
            with([&] {
                requests_.push_back(log);
                if (raw_.count(id)) {
                    hasRaw = true;
                    raw = raw_[id];
                }
                if (errors_.count(id)) error = errors_[id];
                hang = hang_;
            });
            // An empty hang_ means that nothing hangs, so a request with an empty id is not caught
            // by accident.
            if (!hang.empty() && hang == id) {
                // Until the client goes away (or the peer stops).
                char scrap[256];
                while (waitReadable(fd) && ::read(fd, scrap, sizeof(scrap)) > 0) {
                }
                return;
            }
            if (method == "WriteFrame" || method == "PushFile") {
                // A push has two steps: the client first gets a token and sends the data only if
                // it is empty. After an error no data follows, so none is read. WriteFrame sends
                // its data at once, and it is read even when an error is scripted.
                if (method == "PushFile") {
                    if (!send(fd, token(error))) return;
                    if (!error.empty()) continue;
                }
                if (!readBytes(fd, data, static_cast<size_t>(size))) return;
                if (method == "PushFile") {
                    with([&] { files_[id] = data; });
                    if (!send(fd, token(""))) return;
                } else {
                    with([&] { frames_[id] = data; });
                    if (!send(fd, token(hasRaw ? raw : error))) return;
                }
                continue;
            }
            // Tested after the write branch, so it covers the reads only. The bytes go out as they
            // are, without an added NUL.
            if (hasRaw) {
                if (!send(fd, raw)) return;
                continue;
            }
            // Neither method gets a reply. Sending one would put bytes in front of the answer to
            // the client's next request.
            if (method == "ReadAhead" || method == "ReadAheadParams") continue;
            if (method == "ReadAheadRedirect") {
                std::string info = get([&] { return redirects_.count(id) ? redirects_[id] : std::string(); });
                if (!send(fd, token(std::to_string(info.size())) + info)) return;
                continue;
            }
            if (method == "ReadFrame" || method == "ReadFrameParams") {
                // The block has exactly the requested size, also after an error, when it is all
                // zeros. With size 6, a frame "abc" is sent as "abc" and three zeros, and
                // "abcdefgh" is cut to "abcdef".
                std::string bytes(static_cast<size_t>(size), '\0');
                if (error.empty()) {
                    std::string f = frame(id);
                    bytes.replace(0, std::min(f.size(), bytes.size()), f.substr(0, bytes.size()));
                }
                if (!send(fd, token(error) + bytes)) return;
                continue;
            }
            if (method == "ReadFrameNoAck" || method == "ReadFrameParamsNoAck") {
                // This reply has no error token, so an error travels in place of the frame: the
                // prefix, the text and a NUL, padded with zeros or cut to the requested size.
                std::string f = error.empty() ? frame(id) : kPrefix + error + std::string(1, '\0');
                std::string bytes(static_cast<size_t>(size), '\0');
                bytes.replace(0, std::min(f.size(), bytes.size()), f.substr(0, bytes.size()));
                if (!send(fd, bytes)) return;
                continue;
            }
            if (method == "PullFile") {
                if (!error.empty()) {
                    if (!send(fd, token("0") + token(error))) return;
                    continue;
                }
                std::string f;
                // npos stands for no cut, so that a cut at 0 bytes remains a case of its own: the
                // size is sent and nothing after it.
                size_t cut = std::string::npos;
                with([&] {
                    f = files_.count(id) ? files_[id] : std::string();
                    if (cuts_.count(id)) cut = cuts_[id];
                });
                // The full size is announced but only the first bytes follow, and returning closes
                // the connection. The client sees a transfer that breaks off.
                if (cut != std::string::npos) {
                    send(fd, token(std::to_string(f.size())) + f.substr(0, cut));
                    return;
                }
                if (!send(fd, token(std::to_string(f.size())))) return;
                if (!send(fd, f)) return;
                if (!send(fd, token(""))) return;
                continue;
            }
            if (method == "ReadStream") {
                if (!error.empty()) {
                    if (!send(fd, token(error))) return;
                    continue;
                }
                std::string f = frame(id);
                // Counts the whole elements left from pos; the test on elsize avoids a division by
                // zero. With a frame of 10 bytes, elsize 4, pos 1 and count 5, have is 10 / 4 - 1
                // = 1, so n is 1 and bytes 4 to 7 are sent.
                long have = elsize > 0 ? static_cast<long>(f.size()) / elsize - pos : 0;
                long n = std::max(0L, std::min(count, have));
                if (!send(fd, token("") + token(std::to_string(n)) +
                                  f.substr(static_cast<size_t>(pos * elsize), static_cast<size_t>(n * elsize))))
                    return;
                continue;
            }
            return;  // unknown method: close
        }
    }

    int listen_ = -1;
    bool ok_ = false;
    std::string path_;
    // Atomic because the destructor sets it while the thread reads it without taking the mutex.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards the scripts and records below. The listener, ok_ and path_ need no lock, as they are
    // set before the thread starts.
    std::mutex mutex_;
    // Keyed by the id token of the request; for files_ that token is the file's path.
    std::map<std::string, std::string> frames_, files_, errors_, redirects_, raw_;
    std::map<std::string, size_t> cuts_;
    std::string hang_;
    std::vector<std::string> requests_;
    std::string received_;
    int connections_ = 0;
};

}  // namespace vframe
