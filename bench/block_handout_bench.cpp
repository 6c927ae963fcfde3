// What handing out one block of tasks costs the manager's main loop beside
// its floor, the block's datagram sent to the server (a 256-byte datagram
// over loopback, drained by a reader of its own):
//   - the floor alone;
//   - the floor and the registration file written as the hand-out wrote it
//     before (the server's record with the block in work, printed, written
//     beside, synced, renamed over, the folder synced);
//   - the floor and the block appended to the blocks in work before it is
//     sent (one write(2) on the loop; their writer thread syncs the file a
//     few times a second and compacts it, off the loop: the counter
//     "compactions" says how often that happened during the run).
// The folder is QV_BENCH_DISK_DIR (default /var/tmp), on the disk the
// manager's servers folder would be on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "g_fileio.h"
#include "g_packet_data.h"
#include "nr_mgr_blocks.h"
#include "nr_server.h"
#include "nr_xml_file.h"

namespace {

std::string Folder()
{
    const char* dir = std::getenv("QV_BENCH_DISK_DIR");
    std::string base = dir && *dir ? dir : "/var/tmp";
    std::string folder = base + "/qv-handout-bench-" + std::to_string(::getpid()) + "/";
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

const std::string& Dir()
{
    static const std::string dir = Folder();
    return dir;
}

// The server's side of the datagram: a socket on loopback that a thread
// drains, so the sender never finds its buffer full.
class Receiver {
public:
    Receiver()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t len = sizeof m_address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_address), &len);
        timeval wait{0, 100000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        m_thread = std::thread([this] {
            unsigned char buffer[kPacketSize];
            while (!m_stop.load()) (void)::recv(m_fd, buffer, sizeof buffer, 0);
        });
    }
    ~Receiver()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    const sockaddr_in& Address() const { return m_address; }

private:
    int m_fd = -1;
    sockaddr_in m_address{};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The main loop's sending socket and the block it hands out.
struct HandOut {
    Receiver receiver;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tag_GMAC manager{{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x01, 0x01}};
    tagTASKBLOCK block{};
    uint32_t next = 1;

    ~HandOut() { ::close(fd); }

    // A new block of 59 tasks, sent.
    bool Send()
    {
        block.Count = kTaskBlockMax;
        for (uint32_t i = 0; i < kTaskBlockMax; ++i) block.Tasks[i] = next++;
        const GPacket packet = gMakeTaskBlock(CMD_ASSIGN_TASK, &manager, block);
        const sockaddr_in& to = receiver.Address();
        return ::sendto(fd, packet.Bytes(), kPacketSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(kPacketSize);
    }
};

// A server's record as the manager keeps it: name, system details, one
// plug-in.
void FillServer(nrCServer& server, const tag_GMAC& tag)
{
    server.SetHandle(tag);
    server.SetName("render-node-07");
    NRAPI_DESCRIPTOR plugin;
    nrSetDescriptor(plugin, "Command Line Tool", 400);
    server.AddPlugin(plugin);
}

void Floor(benchmark::State& state)
{
    HandOut out;
    for (auto _ : state)
        if (!out.Send()) state.SkipWithError("send failed");
    state.counters["tasks/block"] = kTaskBlockMax;
}

void WithRegistrationFile(benchmark::State& state)
{
    HandOut out;
    nrCServer server;
    const tag_GMAC tag{{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x01, 0x02}};
    FillServer(server, tag);
    const std::string path = Dir() + "0A0B0C0D0E0F0102.xml";
    for (auto _ : state) {
        if (!out.Send()) state.SkipWithError("send failed");
        // What the hand-out did: the record with the block, replaced whole.
        if (!server.Save() || !server.AddBlockInWork(7, out.block) || !nrReplaceXmlFile(server, path.c_str()))
            state.SkipWithError("write failed");
    }
    state.counters["writes/block"] = 1;
}

void WithBlocksInWork(benchmark::State& state)
{
    HandOut out;
    MgrBlockJournal journal;
    journal.Open(Dir(), nullptr);
    const tag_GMAC tag{{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x01, 0x03}};
    const uint64_t appends = journal.Appends();
    const uint64_t compactions = journal.Compactions();
    for (auto _ : state) {
        // As the hand-out does: the block appended to the file, then sent.
        if (!journal.Set(tag, 7, out.block)) state.SkipWithError("append failed");
        if (!out.Send()) state.SkipWithError("send failed");
    }
    const double blocks = static_cast<double>(state.iterations());
    state.counters["appends/block"] = static_cast<double>(journal.Appends() - appends) / blocks;
    state.counters["compactions"] = static_cast<double>(journal.Compactions() - compactions);
    journal.Flush();
}

// The load average, printed beside the figures.
void Load(benchmark::State& state)
{
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    for (auto _ : state) benchmark::DoNotOptimize(load);
    state.counters["load1"] = load;
}

}  // namespace

BENCHMARK(Floor)->UseRealTime();
BENCHMARK(WithRegistrationFile)->UseRealTime();
BENCHMARK(WithBlocksInWork)->UseRealTime();
BENCHMARK(Load)->Iterations(1);

BENCHMARK_MAIN();
