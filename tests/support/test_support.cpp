#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <sys/wait.h>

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

int TestPort(int slot) { return 20000 + (static_cast<int>(::getpid()) * 16 + slot) % 40000; }

}  // namespace qvtest
