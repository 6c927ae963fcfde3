// The parts of bench/upload_budget_bench.sh that speak the manager port or
// measure a tree (not a Google Benchmark program):
//
//   upload_budget_bench attack PORT COUNT NODES
//       COUNT connections at once, each logged in and answered 250 for a
//       compressed "new job" whose details are NODES empty elements, then
//       each sends its bytes; prints the bytes sent and each answer with
//       the seconds it took from the moment the bytes went.
//   upload_budget_bench floor NODES
//       the floor: the growth of this process's peak resident size while
//       TinyXML reads the same document once, alone, in KiB.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml.h>

#include "loopback_connect.h"
#include "manager_uploads.h"

namespace {

std::string Document(size_t nodes, int i)
{
    return qvnode::JobDocument("attack-" + std::to_string(getpid()) + "-" + std::to_string(i),
                               qvnode::EmptyElements(nodes)) +
           '\0';
}

long StatusKiB(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.compare(0, want.size(), want) == 0)
            return std::strtol(line.c_str() + want.size(), nullptr, 10);
    return -1;
}

int Attack(int port, int count, size_t nodes)
{
    std::vector<std::string> bytes;
    for (int i = 0; i < count; ++i)
        bytes.push_back(qvnode::Framed(Document(nodes, i)));
    std::atomic<int> ready{0};
    std::vector<std::string> answers(static_cast<size_t>(count));
    std::vector<double> seconds(static_cast<size_t>(count), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            const int fd = qvtest::ConnectLoopback(port);
            std::string line = "(no connection)";
            if (fd >= 0 && qvtest::SendAll(fd, "new login\r\n") && (line = qvtest::ReadLine(fd)).rfind("200", 0) == 0 &&
                qvtest::SendAll(fd, "new job " + std::to_string(bytes[i].size()) + "\r\n") &&
                (line = qvtest::ReadLine(fd)).rfind("250", 0) == 0) {
                ++ready;
                while (ready.load() < count)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const auto start = std::chrono::steady_clock::now();
                if (qvtest::SendAll(fd, bytes[i]))
                    line = qvtest::ReadLine(fd);
                seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            answers[i] = line;
            if (fd >= 0)
                ::close(fd);
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::printf("sent %zu bytes each\n", bytes[0].size());
    for (int i = 0; i < count; ++i)
        std::printf("%.2f s: %.160s\n", seconds[i], answers[i].c_str());
    return 0;
}

int Floor(size_t nodes)
{
    const std::string text = Document(nodes, 0);
    const long before = StatusKiB("VmRSS");
    TiXmlDocument tree;
    tree.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (tree.Error())
        return 1;
    std::printf("%ld\n", StatusKiB("VmHWM") - before);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "attack" && argc == 5)
        return Attack(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
    if (mode == "floor" && argc == 3)
        return Floor(std::strtoul(argv[2], nullptr, 10));
    std::fprintf(stderr, "usage: %s attack PORT COUNT NODES | floor NODES\n", argv[0]);
    return 2;
}
