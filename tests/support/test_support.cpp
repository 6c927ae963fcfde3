#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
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
    owner_ = ::getpid();
}

ScratchDir::ScratchDir(const std::string& tag, const std::string& account) {
    // Inside the run's own scratch root when that lies in the temporary
    // folder (tests/support/scratch_root.sh: others may pass through it),
    // so that what the run leaves can be told from other runs'.
    const char* env = std::getenv("QV_TEST_SCRATCH");
    const std::string base = env && std::string(env).rfind("/tmp/", 0) == 0 ? std::string(env) : "/tmp";
    std::string name = base + "/qvtest-" + tag + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("cannot make " + name + ": " + std::strerror(errno));
    path_ = name;
    owner_ = ::getpid();
    // The account's group may enter and read; others not at all.
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        ::chown(path_.c_str(), static_cast<uid_t>(-1), found->pw_gid) == 0)
        ::chmod(path_.c_str(), 0750);
    else
        ::chmod(path_.c_str(), 0711);
}

ScratchDir::~ScratchDir() {
    if (::getpid() != owner_) return;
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

bool StopProcess(pid_t pid, std::chrono::milliseconds limit) {
    if (::kill(pid, SIGSTOP) != 0)
        return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    return WaitFor([&] {
        std::error_code error;
        bool any = false;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            // The state is the first field after the name's closing ")".
            const std::string stat = ReadFile(task.path().string() + "/stat");
            const size_t end = stat.rfind(')');
            if (end == std::string::npos || end + 2 >= stat.size())
                return false;
            const char state = stat[end + 2];
            if (state != 'T' && state != 't')
                return false;
            any = true;
        }
        return any && !error;
    }, limit);
}

bool NamespacesAvailable(const std::string& kinds) {
    return ::geteuid() == 0 && RunCommand("unshare " + kinds + " true >/dev/null 2>&1") == 0;
}

std::string ElementText(const std::string& text, const std::string& name) {
    const std::string open = "<" + name + ">";
    const size_t at = text.find(open);
    if (at == std::string::npos)
        return "";
    const size_t from = at + open.size();
    return text.substr(from, text.find("</" + name + ">", from) - from);
}

std::vector<char*> ExecArray(const std::vector<std::string>& strings) {
    std::vector<char*> array;
    for (const std::string& s : strings) array.push_back(const_cast<char*>(s.c_str()));
    array.push_back(nullptr);
    return array;
}

std::vector<std::string> EnvironmentWith(const EnvChanges& changes) {
    std::map<std::string, std::optional<std::string>> changed;
    for (const auto& [name, value] : changes) changed[name] = value;
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (changed.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
    }
    for (const auto& [name, value] : changed)
        if (value) entries.push_back(name + "=" + *value);
    return entries;
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::function<bool()>& inChild, const EnvChanges& env) {
    ProgramRun run;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return run;
    }
    std::vector<char*> argv = ExecArray(args);
    const std::vector<std::string> environment = EnvironmentWith(env);
    std::vector<char*> envp = ExecArray(environment);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        if (inChild && !inChild()) ::_exit(126);
        // After inChild: a change of account clears the setting.
        DieWithParent(parent);
        ::execve(program.c_str(), argv.data(), envp.data());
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

void DieWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);  // the parent ended before the line above
}

int RunCommand(const std::string& cmd, std::string* out) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        // The shell goes with the test (and what it runs in its place with
        // exec, such as the inner half of a namespace test).
        DieWithParent(parent);
        ::dup2(pipeFds[1], 1);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out) out->append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {

// The part of an ELF file CopyProgram looks at: the shared libraries it
// needs and where it looks for them, by file offset of the text.
struct DynamicInfo {
    std::vector<std::string> needed;
    std::vector<size_t> searchPaths;  // offsets of DT_RUNPATH / DT_RPATH texts
};

template <typename Ehdr, typename Phdr, typename Dyn>
bool ReadDynamic(const std::string& image, DynamicInfo& info) {
    if (image.size() < sizeof(Ehdr)) return false;
    Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    std::vector<Phdr> ph(eh.e_phnum);
    if (eh.e_phoff + ph.size() * sizeof(Phdr) > image.size()) return false;
    std::memcpy(ph.data(), image.data() + eh.e_phoff, ph.size() * sizeof(Phdr));
    auto fileOffset = [&](uint64_t address) -> size_t {
        for (const Phdr& p : ph)
            if (p.p_type == PT_LOAD && address >= p.p_vaddr && address < p.p_vaddr + p.p_filesz)
                return static_cast<size_t>(address - p.p_vaddr + p.p_offset);
        return image.size();
    };
    for (const Phdr& p : ph) {
        if (p.p_type != PT_DYNAMIC || p.p_offset + p.p_filesz > image.size()) continue;
        std::vector<Dyn> dyn(p.p_filesz / sizeof(Dyn));
        std::memcpy(dyn.data(), image.data() + p.p_offset, dyn.size() * sizeof(Dyn));
        size_t strtab = image.size();
        for (const Dyn& d : dyn)
            if (d.d_tag == DT_STRTAB) strtab = fileOffset(d.d_un.d_ptr);
        if (strtab >= image.size()) return false;
        for (const Dyn& d : dyn) {
            const size_t at = strtab + d.d_un.d_val;
            if (at >= image.size()) continue;
            if (d.d_tag == DT_NEEDED) info.needed.emplace_back(image.c_str() + at);
            if (d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH) info.searchPaths.push_back(at);
        }
    }
    return true;
}

// Copies `program` into `folder`; the project's own libraries it loads come
// along, and every search path into the build tree becomes "$ORIGIN" (the
// text is overwritten in place: the new one is shorter).
bool CopyWithLibraries(const std::string& program, const std::string& folder, std::vector<std::string>& done) {
    const std::string name = fs::path(program).filename();
    if (std::find(done.begin(), done.end(), name) != done.end()) return true;
    done.push_back(name);
    std::string image = ReadFile(program);
    if (image.empty()) return false;
    DynamicInfo info;
    const bool elf = image.compare(0, 4, ELFMAG) == 0;
    if (elf && image.size() > EI_CLASS && image[EI_CLASS] == ELFCLASS64)
        ReadDynamic<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image, info);
    const std::string build = QV_TEST_BINARY_DIR;
    std::vector<std::string> ownDirs;
    for (size_t at : info.searchPaths) {
        std::string paths(image.c_str() + at);
        std::stringstream split(paths);
        std::string dir;
        bool ours = false;
        while (std::getline(split, dir, ':'))
            if (dir.compare(0, build.size(), build) == 0) {
                ownDirs.push_back(dir);
                ours = true;
            }
        const std::string origin = "$ORIGIN";
        if (ours && paths.size() >= origin.size()) {
            std::memset(image.data() + at, 0, paths.size());
            std::memcpy(image.data() + at, origin.data(), origin.size());
        }
    }
    const std::string copy = folder + "/" + name;
    if (!WriteFile(copy, image) || ::chmod(copy.c_str(), 0755) != 0) return false;
    for (const std::string& lib : info.needed)
        for (const std::string& dir : ownDirs)
            if (fs::exists(dir + "/" + lib)) {
                if (!CopyWithLibraries(dir + "/" + lib, folder, done)) return false;
                break;
            }
    return true;
}

}  // namespace

std::string CopyProgram(const std::string& program, const std::string& folder) {
    std::vector<std::string> done;
    if (!CopyWithLibraries(program, folder, done)) return "";
    return folder + "/" + fs::path(program).filename().string();
}

std::string ProgramFor(const std::string& account, const std::string& program) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<ScratchDir>> folders;
    static std::map<std::pair<std::string, std::string>, std::string> copies;
    std::lock_guard<std::mutex> guard(lock);
    std::string& copy = copies[{account, program}];
    if (copy.empty()) {
        std::unique_ptr<ScratchDir>& folder = folders[account];
        if (!folder) folder = std::make_unique<ScratchDir>("bin", account);
        copy = CopyProgram(program, folder->path());
    }
    return copy;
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

// A port is free when nothing holds it. With `lingering` allowed, a TCP
// port that only connections of an ended process still hold (TIME_WAIT)
// counts as free: a listener that sets SO_REUSEADDR can take it, one that
// does not is refused it for up to a minute.
bool PortFree(int type, int port, bool lingering) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    int one = 1;
    if (type == SOCK_STREAM && lingering) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Binds the block's name; the socket stays open until the process ends.
bool HoldBlock(int first, bool lingering) {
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
        if (!PortFree(SOCK_STREAM, p, lingering) || !PortFree(SOCK_DGRAM, p, lingering)) {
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
    // A block that the connections of an earlier test still hold is taken
    // only when no other is free: a test may bind its ports without
    // SO_REUSEADDR.
    const size_t start = static_cast<size_t>(::getpid()) % blocks.size();
    auto holdOne = [&](bool lingering) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            const int first = blocks[(start + i) % blocks.size()];
            if (HoldBlock(first, lingering)) return first;
        }
        return -1;
    };
    if (int first = holdOne(false); first >= 0) return first;
    for (int round = 0; round < 600; ++round) {
        if (int first = holdOne(true); first >= 0) return first;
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
