// The floors beside the queue's figures (bench/queue_bench.sh): the same
// work as the manager or the adapter does, without the system around it.
//
//   queue_floor_bench parse ROOT [THREADS] [RUNS]
//       reads every job folder's description and job log under
//       ROOT/Network/Jobs and parses the description with TinyXML, on
//       THREADS threads that take the folders in turn (0, the default: as
//       many as the manager's start-up reads with, one fewer than the
//       processors, 1 to 8), RUNS times (1); prints "parse_s X jobs N
//       threads T runs R", X the lowest of the runs (the start-up floor).
//   queue_floor_bench listfloor HOST PORT REPEATS
//       takes the manager's job list once, then REPEATS times formats its
//       rows as the list document's text and sends them over a loopback TCP
//       connection to a reader; prints "listfloor_ms MEDIAN MAX ROWS BYTES".
//   queue_floor_bench details TASKS PATH
//       writes the details file of a command job of TASKS tasks (the command
//       "true") as the server core writes it; prints "details_bytes N".
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml.h>

#include "command_job.h"
#include "nr_api_adp_driver.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool ReadWhole(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// The thread count the manager's start-up reads its descriptions with.
unsigned ManagerReadThreads()
{
    const unsigned processors = std::thread::hardware_concurrency();
    return std::clamp(processors > 1 ? processors - 1 : 1u, 1u, 8u);
}

// One pass: every folder's description and log read, the description
// parsed; the folders are taken in turn by `threads` threads. Returns the
// jobs parsed.
int ParseAll(const std::string& folder, const std::vector<std::string>& names, unsigned threads)
{
    std::atomic<size_t> next{0};
    std::atomic<int> jobs{0};
    auto work = [&] {
        for (size_t i = next++; i < names.size(); i = next++) {
            const std::string& name = names[i];
            const std::string base = folder + name + "/" + name.substr(9);
            std::string description;
            std::string log;
            if (!ReadWhole(base + ".xml", description)) continue;
            ReadWhole(base + ".log", log);
            TiXmlDocument document;
            document.Parse(description.c_str(), nullptr, TIXML_ENCODING_UTF8);
            if (!document.Error()) ++jobs;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
    return jobs.load();
}

int ParseFloor(const std::string& root, unsigned threads, int runs)
{
    const std::string folder = root + "/Network/Jobs/";
    if (threads == 0) threads = ManagerReadThreads();
    if (runs < 1) runs = 1;
    double lowest = 0;
    int jobs = 0;
    for (int run = 0; run < runs; ++run) {
        Clock::time_point start = Clock::now();
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            std::fprintf(stderr, "no folder %s\n", folder.c_str());
            return 1;
        }
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            if (std::strlen(entry->d_name) > 9) names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        jobs = ParseAll(folder, names, threads);
        const double s = Seconds(Clock::now() - start);
        if (run == 0 || s < lowest) lowest = s;
    }
    std::printf("parse_s %.3f jobs %d threads %u runs %d\n", lowest, jobs, threads, runs);
    return 0;
}

// The list document's text for the rows, as the manager's writer lays it out.
void FormatRows(const nrCJobList& list, std::string& out)
{
    out.clear();
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<JobList>\n";
    char line[1024];
    for (int i = 0; i < list.Count(); ++i) {
        const tag_QvlJobList& row = const_cast<nrCJobList&>(list)[i];
        int n = std::snprintf(line, sizeof line,
                              "    <Job>\n        <Handle>%u</Handle>\n        <State>%u</State>\n"
                              "        <Name>%.*s</Name>\n        <PlugName>%.*s</PlugName>\n"
                              "        <PlugVersion>%u</PlugVersion>\n    </Job>\n",
                              row.Handle, static_cast<unsigned>(row.State),
                              static_cast<int>(strnlen(row.Name, sizeof row.Name)), row.Name,
                              static_cast<int>(strnlen(row.PlugName, sizeof row.PlugName)),
                              row.PlugName, static_cast<unsigned>(row.PlugVersion));
        out.append(line, static_cast<size_t>(std::max(0, std::min<int>(n, sizeof line - 1))));
    }
    out += "</JobList>\n";
}

// A connected loopback pair: `writer` and `reader`.
bool LoopbackPair(int& writer, int& reader)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    writer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (writer < 0 || ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    reader = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int on = 1;
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return reader >= 0;
}

int ListFloor(const std::string& host, int port, int repeats)
{
    nrManagerApi* api = nrCreateManagerApi();
    std::string h = host;
    if (!api || !api->Connect(static_cast<short>(port), nullptr, nullptr, h.data(), false)) {
        std::fprintf(stderr, "no connection to %s:%d\n", host.c_str(), port);
        return 1;
    }
    nrCJobList list;
    bool listed = api->GetJobList(list);
    api->Disconnect(false);
    nrDestroyManagerApi(api);
    if (!listed) return 1;

    int writer = -1;
    int reader = -1;
    if (!LoopbackPair(writer, reader)) return 1;
    std::vector<double> ms;
    std::string text;
    for (int i = 0; i < repeats; ++i) {
        Clock::time_point start = Clock::now();
        FormatRows(list, text);
        // The count first, as a reply's status line carries it.
        const std::string head = "251 " + std::to_string(text.size()) + "\r\n";
        std::thread send([&] {
            ::send(writer, head.data(), head.size(), MSG_NOSIGNAL);
            size_t sent = 0;
            while (sent < text.size()) {
                ssize_t n = ::send(writer, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<size_t>(n);
            }
        });
        std::vector<char> buffer(65536);
        size_t want = head.size() + text.size();
        size_t got = 0;
        while (got < want) {
            ssize_t n = ::recv(reader, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        send.join();
        ms.push_back(Seconds(Clock::now() - start) * 1000.0);
    }
    ::close(writer);
    ::close(reader);
    std::sort(ms.begin(), ms.end());
    std::printf("listfloor_ms %.2f %.2f %d %zu\n", ms[ms.size() / 2], ms.back(), list.Count(),
                text.size());
    return 0;
}

int Details(int tasks, const std::string& path)
{
    nrCJob2010 job;
    qvexample::BuildCommandJob(job, "bench-details", "bench", "true", tasks,
                               [](int n) { return "item-" + std::to_string(n); });
    if (!adp::writeJobDetails(job, path.c_str())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::printf("details_bytes %lld\n", static_cast<long long>(in.tellg()));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (mode == "parse" && argc >= 3)
        return ParseFloor(argv[2], static_cast<unsigned>(std::max(arg(3, 0), 0)), arg(4, 1));
    if (mode == "listfloor" && argc >= 5) return ListFloor(argv[2], arg(3, 0), arg(4, 20));
    if (mode == "details" && argc >= 4) return Details(arg(2, 100), argv[3]);
    std::fprintf(stderr, "usage: %s parse ROOT [THREADS] [RUNS] | listfloor HOST PORT REPEATS | details TASKS PATH\n",
                 argv[0]);
    return 2;
}
