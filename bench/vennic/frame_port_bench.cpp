// How long a well-behaved client of a daemon's frame port waits for its
// answers: with no other client (the floor), while clients drip commands a
// byte at a time, and while clients ask for 1 GiB frames and never read
// them. Each round opens a connection, sends "InvalidateCache" and a 16-byte
// "ReadFrame" and waits for both answers; the wait is from the connect to
// the last byte. Run by bench/frame_port_bench.sh against the real manager.
//
//   frame_port_bench PORT [ROUNDS]
//
// Prints "<case>_median_ms", "<case>_max_ms" and "<case>_load" (the 1-minute
// load average at the case's end) for the cases floor, dripping and greedy.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/loopback_connect.h"

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port)
{
    return qvtest::ConnectLoopback(port);
}

bool sendAll(int fd, const std::string& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads n bytes within the limit.
bool readBytes(int fd, size_t n, int limitMs)
{
    char buf[4096];
    auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (n > 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
        ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (r <= 0) return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::string tokens(std::initializer_list<std::string> list)
{
    std::string out;
    for (const std::string& t : list) out += t + std::string(1, '\0');
    return out;
}

// One good round: milliseconds from the connect to the last answer, -1 when
// it failed or took over 60 s.
double goodRound(int port)
{
    auto start = Clock::now();
    int fd = connectTo(port);
    if (fd < 0) return -1;
    bool ok = sendAll(fd, tokens({"InvalidateCache"})) && readBytes(fd, 1, 60000) &&
              sendAll(fd, tokens({"ReadFrame", "good", "16"})) &&
              readBytes(fd, std::string("Not implemented").size() + 1 + 16, 60000);
    ::close(fd);
    if (!ok) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Attackers on their own threads until stopped; each opens its connection
// again when the daemon closes it.
class Attack {
public:
    enum Kind { DRIP, GREEDY };
    Attack(Kind kind, int port, int count)
    {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this, kind, port] { run(kind, port); });
    }
    ~Attack()
    {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    void run(Kind kind, int port)
    {
        const std::string big = tokens({"ReadFrame", "big", std::to_string(1 << 30)});
        while (!stop_) {
            int fd = connectTo(port);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            bool ok = kind == DRIP ? sendAll(fd, std::string("ReadFrame") + '\0') : sendAll(fd, big + big + big);
            while (ok && !stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                pollfd p{fd, POLLRDHUP, 0};
                if (::poll(&p, 1, 0) != 0) break;  // closed by the daemon
                if (kind == DRIP) ok = sendAll(fd, "x");
            }
            ::close(fd);
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first;
}

void measure(const char* name, int port, int rounds)
{
    std::vector<double> waits;
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        double w = goodRound(port);
        if (w < 0)
            ++failed;
        else
            waits.push_back(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(waits.begin(), waits.end());
    double median = waits.empty() ? -1 : waits[waits.size() / 2];
    double max = waits.empty() ? -1 : waits.back();
    std::printf("%s_median_ms %.3f\n%s_max_ms %.3f\n%s_failed %d\n%s_load %s\n", name, median, name, max, name, failed,
                name, loadAverage().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [ROUNDS]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    measure("floor", port, rounds);
    {
        Attack drip(Attack::DRIP, port, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        measure("dripping", port, rounds);
    }
    {
        Attack greedy(Attack::GREEDY, port, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        measure("greedy", port, rounds);
    }
    return 0;
}
