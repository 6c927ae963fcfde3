#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <unistd.h>

namespace qvtest {

namespace fs = std::filesystem;

static std::string ScratchRoot() {
    const char* env = std::getenv("QV_TEST_SCRATCH");
    std::string root = env && *env ? env : QV_TEST_SCRATCH_DIR;
    fs::create_directories(root);
    return root;
}

ScratchDir::ScratchDir(const std::string& tag) {
    static std::atomic<int> counter{0};
    std::string base = ScratchRoot() + "/" + tag + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter++);
    fs::remove_all(base);
    fs::create_directories(base);
    path_ = base;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string ScratchDir::file(const std::string& name) const { return path_ + "/" + name; }

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::function<bool()>& inChild) {
    ProgramRun run;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return run;
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        if (inChild && !inChild()) ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, 60000) <= 0) break;  // bounded: a hung program fails its test
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) {
            if (pid > 0) ::kill(pid, SIGKILL);
            ::close(p.fd);
        }
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

int RunCommand(const std::string& cmd, std::string* out) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    int st = ::pclose(p);
    if (st == -1) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ToolPath(const std::string& name) { return std::string(QV_TEST_TOOL_DIR) + "/" + name; }

// ---- test ports -------------------------------------------------------------
//
// Each test process takes a block of kPortBlock ports for its whole life.
// A block is held by binding an abstract local socket named after it: the
// kernel refuses a second holder and frees the name when the process ends,
// however it ends, so parallel test programs (of one build or of several
// builds on the same host) never share a block. Blocks keep clear of the
// kernel's ephemeral range, where outgoing connections take their local
// ports, and a block with a port that something else already holds is
// passed over.

namespace {

constexpr int kPortBlock = 128;
constexpr int kPortFirst = 20000;
// A server instance's settings hold the port it listens on plus its
// instance number (the server tests use instances up to about 400), so the
// blocks stop 512 ports short of the top: such a sum is still a port.
constexpr int kPortEnd = 65536 - 512;

std::pair<int, int> EphemeralRange() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = -1;
    if (!(in >> low >> high)) return {32768, 60999};
    return {low, high};
}

bool PortFree(int type, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Binds the block's name; the socket stays open until the process ends.
bool HoldBlock(int first) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "quorvel-test-ports-" + std::to_string(first);
    std::memcpy(a.sun_path + 1, name.data(), name.size());   // sun_path[0] == 0: abstract
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
        ::close(fd);
        return false;
    }
    for (int p = first; p < first + kPortBlock; ++p) {
        if (!PortFree(SOCK_STREAM, p) || !PortFree(SOCK_DGRAM, p)) {
            ::close(fd);
            return false;
        }
    }
    return true;
}

int TakeBlock() {
    auto [low, high] = EphemeralRange();
    std::vector<int> blocks;
    for (int first = kPortFirst; first + kPortBlock <= kPortEnd; first += kPortBlock)
        if (first + kPortBlock <= low || first > high) blocks.push_back(first);
    if (blocks.empty())
        for (int first = kPortFirst; first + kPortBlock <= kPortEnd; first += kPortBlock) blocks.push_back(first);
    // Start where the process id points, so that parallel processes rarely
    // try the same blocks first; wait a while when every block is taken.
    const size_t start = static_cast<size_t>(::getpid()) % blocks.size();
    for (int round = 0; round < 600; ++round) {
        for (size_t i = 0; i < blocks.size(); ++i)
            if (HoldBlock(blocks[(start + i) % blocks.size()])) return blocks[(start + i) % blocks.size()];
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "qvtest::TestPort: no free block of %d ports\n", kPortBlock);
    std::abort();
}

}  // namespace

int TestPort(int slot) {
    if (slot < 0 || slot >= kPortBlock) {
        std::fprintf(stderr, "qvtest::TestPort: slot %d outside 0..%d\n", slot, kPortBlock - 1);
        std::abort();
    }
    static const int first = TakeBlock();
    return first + slot;
}

void AppendUtf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace qvtest
