// Helpers shared by the test programs: scratch folders that clean up after
// themselves, bounded waits and running small commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

// A fresh folder under the test program's scratch root, removed with its
// content when the object goes away (also when the test fails).
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag = "t");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Polls pred every 10 ms until it holds or the limit runs out.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);

// Runs a shell command line; returns its exit status (-1 when it could not
// run) and appends what it printed on standard output to *out when given.
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// What a program run by RunProgram printed and how it ended.
struct ProgramRun {
    int status = -1;  // exit status, or -1 when the program did not exit
    std::string out;
    std::string err;
};

// Runs `program` with the argument vector `argv` (argv[0] included),
// collecting standard output and standard error apart; a program that keeps
// them open for 60 s is killed. `inChild`, when given, runs in the child
// after the output is redirected and before exec (a false result ends the
// child with status 126).
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& argv,
                      const std::function<bool()>& inChild = {});

// The path of a helper program built from tests/**/NAME_tool.cpp.
std::string ToolPath(const std::string& name);

// A TCP/UDP port for this test process: the first call takes a block of
// 128 ports that no other test process holds (below the kernel's range for
// outgoing connections), and `slot` (0..127) picks a port of the block for
// tests that need several. The same slot always gives the same port.
int TestPort(int slot = 0);

// Appends the character `c` (up to U+10FFFF) to `out` in UTF-8.
void AppendUtf8(std::string& out, std::uint32_t c);

}  // namespace qvtest
