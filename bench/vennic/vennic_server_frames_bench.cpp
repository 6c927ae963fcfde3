// The frame channel's throughput, in a network namespace of its own: whole
// 1 GiB files pushed and pulled over TCP and over the socket file, beside
// `cp` of the same file and a raw TCP copy of the same bytes on loopback
// (file to socket to file, 1 MiB per read and write); 4 MiB frame reads
// with 0 and 2 read-aheads against a toy plug-in, beside a raw TCP
// exchange of 4 MiB from memory to memory.
//
// The files live in QV_BENCH_DISK_DIR (default /var/tmp); QV_BENCH_FILE_MIB
// sets the file size (1024).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VennicDaemonInfo.h"
#include "VennicFrameClientAPI.h"
#include "VennicFrameServer.h"
#include "VennicFrameServerAPI.h"
#include "rcApi/rcAttrStream.h"
#include "vennic_bench_netns.h"

namespace {

// Serves a scratch folder through a frame server in this same process and times client transfers
// against floors that move the same number of bytes. The database name in a client's record
// selects the road: the server's own name leads to the socket file, another name to TCP, and the
// push and pull benchmarks check which one was taken. main has to fill the global folder, source
// file, database name and daemon record before the server starts, since server and benchmarks read
// them. File benchmarks flush their output inside the timed loop, so writing to disk counts
// equally for all of them.
const int kPort = 47650;
const size_t kChunk = 1 << 20;
const int kFrame = 4 << 20;

std::string diskDir()
{
    const char* d = std::getenv("QV_BENCH_DISK_DIR");
    return d != nullptr && *d ? d : "/var/tmp";
}

size_t fileBytes()
{
    const char* m = std::getenv("QV_BENCH_FILE_MIB");
    // An unset or empty variable means 1024. The shift makes the result a multiple of kChunk,
    // which main relies on when it writes the source: its unsigned counter goes down by whole
    // chunks and must land exactly on 0.
    return static_cast<size_t>(m != nullptr && *m ? std::atol(m) : 1024) << 20;
}

std::string g_dir;      // scratch folder of this run
std::string g_source;   // the 1 GiB file

// The toy plug-in. A frame costs one memset with the first character of its id, work that
// BM_FloorRawTcpFrame repeats so that both sides carry it. File names are resolved inside the
// scratch folder, so clients pass bare names.
class BenchFrames : public VennicFrameServerAPI {
public:
    void readFrame(const char* id, const void*, int, void* buffer, int size) override
    {
        std::memset(buffer, id[0], static_cast<size_t>(size));
    }
    VennicStr getFilePath(const char* name, const VennicFramePeer&) override
    {
        return VennicStr((g_dir + "/" + name).c_str());
    }
};

// Builds the record for the server as well as for the clients, so that addresses and port agree
// and only the database name can differ.
VennicDaemonInfo daemonAt(int port, const char* database)
{
    Vennic::rcAttrStream s;
    s.addStringValue("IP0", "127.0.0.1");
    s.addStringValue("FrameIP0", "127.0.0.1");
    s.addStringValue("HostName", "bench");
    s.addStringValue("Database", database);
    s.addIntValue("FramePort", port);
    s.addIntValue("VersionMajor", 2013);
    s.addIntValue("VersionMinor", 1);
    s.addIntValue("VersionBuild", 6115);
    VennicDaemonInfo info(s);
    info.setFramePort(port);
    info.setLastFramePort(port);
    return info;
}

// A fixed daemon record for a client connection.
inline VennicRedirectionsCache::Entry recordOf(const VennicDaemonInfo& info)
{
    VennicRedirectionsCache::Entry e;
    e.info = info;
    return e;
}

std::string g_database;
VennicDaemonInfo g_info;

// The member order matters: connection is built with provider's address and api with connection,
// so each must exist before the next and outlive it.
struct Client {
    explicit Client(bool local)
        : provider(recordOf(daemonAt(kPort, local ? g_database.c_str() : "NoSocketFile"))),
          connection(&provider),
          api(connection, g_info)
    {
    }
    VennicRedirectionsCache::Entry provider;
    VennicRawDataClientConnection connection;
    VennicFrameClientAPI api;
};

// Waits until the file's data has reached the disk. Called within the timed loops, so that an
// iteration pays for its own writing instead of leaving it to the next one. A file that can't be
// opened is passed over silently.
void dropCaches(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
}

void report(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    // The one-minute load average, kept beside the result to show how busy the machine was. It
    // stays 0 if getloadavg fails.
    state.counters["load1"] = load[0];
}

// ---------------------------------------------------------------------------
// Floors.

void BM_FloorCp(benchmark::State& state)
{
    std::string dst = g_dir + "/cp.out";
    for (auto _ : state) {
        // The quotes keep a folder name with spaces in one piece. The measured time includes
        // starting the shell and cp.
        int rc = std::system(("cp '" + g_source + "' '" + dst + "'").c_str());
        if (rc != 0) state.SkipWithError("cp failed");
        dropCaches(dst);
    }
    ::unlink(dst.c_str());
    report(state, fileBytes());
}

int listenOn(int port)
{
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0) return -1;
    return l;
}

int connectTo(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One attempt is enough: the callers have the port listening already, and the kernel queues
    // the connection even before accept is called.
    return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? s : -1;
}

// A read from a socket may return fewer bytes than asked for, so this goes on until exactly n have
// arrived. False means an error or that the data ended early.
bool readFull(int fd, char* p, size_t n)
{
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeFull(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The file read and sent over loopback TCP, received and written to a file.
void BM_FloorRawTcpFileCopy(benchmark::State& state)
{
    // The floors use the ports after the frame server's: 47651 here and 47652 for the frame floor.
    int l = listenOn(kPort + 1);
    std::string dst = g_dir + "/tcp.out";
    for (auto _ : state) {
        std::thread receiver([&] {
            int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            std::vector<char> buf(kChunk);
            // Both sides count down from the same fileBytes(), so the stream needs no length or
            // end mark.
            for (size_t left = fileBytes(); left > 0;) {
                size_t n = left < kChunk ? left : kChunk;
                if (!readFull(s, buf.data(), n) || !writeFull(out, buf.data(), n)) break;
                left -= n;
            }
            ::close(out);
            ::close(s);
        });
        int s = connectTo(kPort + 1);
        int in = ::open(g_source.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buf(kChunk);
        for (size_t left = fileBytes(); left > 0;) {
            size_t n = left < kChunk ? left : kChunk;
            if (!readFull(in, buf.data(), n) || !writeFull(s, buf.data(), n)) break;
            left -= n;
        }
        ::close(in);
        // Joined before the flush, so the whole file has been received and written when dropCaches
        // opens it.
        receiver.join();
        ::close(s);
        dropCaches(dst);
    }
    ::close(l);
    ::unlink(dst.c_str());
    report(state, fileBytes());
}

// 4 MiB from memory over loopback TCP per small request.
void BM_FloorRawTcpFrame(benchmark::State& state)
{
    int l = listenOn(kPort + 2);
    std::thread server([&] {
        int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> frame(kFrame, 'f');
        char req[16];
        // Requests have a fixed size of 16 bytes and need no parsing. The loop ends when the
        // client closes its socket.
        while (readFull(s, req, sizeof req)) {
            std::memset(frame.data(), req[0], frame.size());  // as the toy plug-in fills its frame
            if (!writeFull(s, frame.data(), frame.size())) break;
        }
        ::close(s);
    });
    int s = connectTo(kPort + 2);
    std::vector<char> buf(kFrame);
    char req[16] = "ReadFrame";
    for (auto _ : state) {
        writeFull(s, req, sizeof req);
        readFull(s, buf.data(), buf.size());
    }
    ::close(s);
    // The socket has to be closed before this: the end of file it causes is what lets the server
    // thread leave its loop, and without it the join would wait forever.
    server.join();
    ::close(l);
    report(state, kFrame);
}

// ---------------------------------------------------------------------------
// The frame channel.

void BM_PushFile(benchmark::State& state)
{
    bool local = state.range(0) == 1;
    Client client(local);
    std::string name = local ? "pushed.local" : "pushed.tcp";
    for (auto _ : state) {
        client.api.pushFile(name.c_str(), g_source.c_str());
        dropCaches(g_dir + "/" + name);
    }
    // Checked once the connection has been used. Figures measured over the other road would be
    // mislabelled, so they are reported as an error.
    if (client.connection.isLocalSocket() != local) state.SkipWithError("wrong road");
    ::unlink((g_dir + "/" + name).c_str());
    state.SetLabel(local ? "socket file" : "TCP");
    report(state, fileBytes());
}
BENCHMARK(BM_PushFile)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PullFile(benchmark::State& state)
{
    bool local = state.range(0) == 1;
    Client client(local);
    // This name becomes a hard link to the source file, so the server finds it in its folder
    // without a second copy being written. Unlinking it afterwards leaves the source in place.
    std::string name = "pull.source";
    std::string dst = g_dir + "/pulled";
    ::link(g_source.c_str(), (g_dir + "/" + name).c_str());
    for (auto _ : state) {
        client.api.pullFile(name.c_str(), dst.c_str());
        dropCaches(dst);
    }
    if (client.connection.isLocalSocket() != local) state.SkipWithError("wrong road");
    ::unlink(dst.c_str());
    ::unlink((g_dir + "/" + name).c_str());
    state.SetLabel(local ? "socket file" : "TCP");
    report(state, fileBytes());
}
BENCHMARK(BM_PullFile)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadFrame(benchmark::State& state)
{
    int aheads = static_cast<int>(state.range(0));
    Client client(false);
    std::vector<char> buf(kFrame);
    long i = 0;
    auto id = [](long n) { return "frame" + std::to_string(n); };
    for (auto _ : state) {
        // Built in both variants, so the 0 and 2 read-ahead runs carry the same string cost, and
        // kept in variables so the pointers stay valid during the call. With i = 0 and two
        // read-aheads, frame0 is read while frame1 and frame2 are announced, the very frames read
        // next.
        std::string a1 = id(i + 1), a2 = id(i + 2);
        client.api.readFrame(id(i).c_str(), buf.data(), kFrame, nullptr, 0, aheads >= 1 ? a1.c_str() : nullptr,
                             aheads >= 2 ? a2.c_str() : nullptr, false);
        ++i;
    }
    state.SetLabel(std::to_string(aheads) + " read-aheads");
    report(state, kFrame);
}
BENCHMARK(BM_ReadFrame)->Arg(0)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Registered after the frame channel's benchmarks, so by default the floors run last.
BENCHMARK(BM_FloorCp)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FloorRawTcpFileCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FloorRawTcpFrame)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv)
{
    int outside = vbench::runInOwnNamespace(argc, argv);
    if (outside >= 0) return outside;
    char tmpl[4096];
    std::snprintf(tmpl, sizeof tmpl, "%s/frames_bench.XXXXXX", diskDir().c_str());
    // mkdtemp replaces the X's in place, which is why the path sits in a writable array.
    if (::mkdtemp(tmpl) == nullptr) return 1;
    g_dir = tmpl;
    g_source = g_dir + "/source";
    {
        int fd = ::open(g_source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> buf(kChunk);
        // The product is cut to one byte. As 131 is odd, every 256 bytes in a row hold each value
        // once (0, 131, 6, ...), so no block of the file is all zeros.
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131);
        for (size_t left = fileBytes(); left > 0; left -= kChunk) writeFull(fd, buf.data(), kChunk);
        ::fsync(fd);
        ::close(fd);
    }
    // The process id keeps the names of runs at the same time apart.
    g_database = "BENCH" + std::to_string(::getpid());
    g_info = daemonAt(kPort, g_database.c_str());
    // Declared before the server, so it is destroyed after it.
    BenchFrames frames;
    VennicFrameServer server(0, &g_info);
    if (!server.start()) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stopped before the folder it serves files from is removed.
    server.stop();
    std::system(("rm -rf '" + g_dir + "'").c_str());
    return 0;
}
