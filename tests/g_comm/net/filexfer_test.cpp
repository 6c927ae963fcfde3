/*
 * Runs both sides of a file transfer against each other over loopback TCP, one in this process and
 * the other in a spawned filexfer_tool. The listening socket has to exist before the tool starts,
 * since the tool connects on its own; the accepted connection then serves the local side. The
 * local status is the call's return value, the remote one the tool's exit code, and a table row
 * names both by role. Two more tests write the sender's bytes by hand, to give the receiver a
 * transfer that breaks off and a length it must refuse.
 */
#include "g_filexfer.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "g_inet.h"
#include "g_tcp.h"
#include "test_support.h"

extern char** environ;

namespace {

storage_addr Loopback4() {
    storage_addr a{};
    a.bytes[0] = 127;
    a.bytes[3] = 1;
    return a;
}

// i * 131 alone repeats every 256 bytes, and 64000 is a multiple of 256, so swapped or repeated
// blocks would look right. Adding i / 7 stretches the period to 896 bytes, which divides neither
// 64000 nor 128000.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

// filexfer_tool in a second process; killed and reaped when the object goes.
class Tool {
public:
    Tool(const std::string& mode, int port, const std::string& path, int block) {
        std::string exe = qvtest::ToolPath("filexfer_tool");
        std::string portText = std::to_string(port), blockText = std::to_string(block);
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(mode.c_str()),
                        const_cast<char*>(portText.c_str()), const_cast<char*>(path.c_str()),
                        const_cast<char*>(blockText.c_str()), nullptr};
        // The argument strings are locals, which is enough because they are needed only until
        // posix_spawn returns.
        if (posix_spawn(&m_pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) m_pid = -1;
    }
    ~Tool() {
        // Wait sets m_pid to -1 once the child is reaped. Without this test, kill would be called
        // with -1, which signals every process the user may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // Polls with WNOHANG, so a hung tool fails the test after 40 seconds rather than blocking it.
    // Returns the exit code, -2 when a signal ended the tool, or -1 on timeout; then m_pid is kept
    // so that the destructor still kills the child.
    int Wait() {
        int status = 0;
        bool done = qvtest::WaitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                    std::chrono::seconds(40));
        if (!done) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

private:
    pid_t m_pid = -1;
};

// Listens on loopback, starts the tool, accepts its connection.
struct Dialogue {
    Dialogue(const std::string& mode, const std::string& path, int block, int slot) {
        int port = qvtest::TestPort(slot);
        server = std::make_unique<TCPServer>(AF_INET, Loopback4(), static_cast<short>(port));
        tool = std::make_unique<Tool>(mode, port, path, block);
        bool stop = true;
        int fd = -1;
        // Gives up after ten rounds without a connection; peer then stays null, which the test has
        // to check before using it.
        for (int round = 0; round < 10 && fd < 0; ++round) fd = server->Accept(nullptr, &stop);
        if (fd >= 0) peer = std::make_unique<GSocket>(fd);
    }
    // Members go in reverse order: the connection first, then the tool, and the listening socket
    // last.
    std::unique_ptr<TCPServer> server;
    std::unique_ptr<Tool> tool;
    std::unique_ptr<GSocket> peer;
};

}  // namespace

struct XferCase {
    const char* name;
    bool toolSends;          // else the test process sends
    long sourceSize;         // -1: no source file
    const char* destination; // relative to the scratch dir; "/dev/full" as is
    int sendBlock, recvBlock;
    // Listed by role, not by process: toolSends decides which of the two is the tool's exit code.
    int senderStatus, receiverStatus;
    bool destinationExists;
};

TEST(FileTransfer, TwoProcessesTable) {
    const XferCase cases[] = {
        {"300000 bytes, 128000 against 64000", true, 300000, "out.bin", 128000, 64000, 0, 0, true},
        {"300000 bytes the other way", false, 300000, "out.bin", 64000, 128000, 0, 0, true},
        {"one byte, tiny blocks", true, 1, "out.bin", 1, 1, 0, 0, true},
        {"missing source", true, -1, "out.bin", 128000, 128000, 2, 4, false},
        {"empty source", false, 0, "out.bin", 128000, 128000, 5, 4, false},
        {"destination folder missing", false, 5000, "no/such/dir/out.bin", 128000, 128000, 5, 2, false},
        {"receiver's disk full", true, 300000, "/dev/full", 128000, 64000, 3, 5, true},
    };
    // Each case gets its own port slot, 0 to 6 here; the tests below use 9 and 10, so no two share
    // one.
    int slot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScratchDir dir("xfer");
        std::string content = Pattern(c.sourceSize > 0 ? static_cast<size_t>(c.sourceSize) : 0);
        std::string source = dir.file("in.bin");
        // Sizes 0 and -1 both give empty content, but only 0 creates the file; that separates the
        // empty source from the missing one.
        if (c.sourceSize >= 0) {
            ASSERT_TRUE(qvtest::WriteFile(source, content));
        }
        std::string dest = c.destination[0] == '/' ? c.destination : dir.file(c.destination);

        Dialogue d(c.toolSends ? "send" : "recv", c.toolSends ? source : dest,
                   c.toolSends ? c.sendBlock : c.recvBlock, slot++);
        ASSERT_TRUE(d.peer) << "the tool did not connect";
        int local = c.toolSends ? gRecvFile(d.peer.get(), dest.c_str(), c.recvBlock)
                                : gSendFile(d.peer.get(), source.c_str(), c.sendBlock);
        int remote = d.tool->Wait();
        // For "missing source" the tool sends, so its exit code must be 2, while the local
        // gRecvFile must return 4.
        EXPECT_EQ(c.toolSends ? remote : local, c.senderStatus);
        EXPECT_EQ(c.toolSends ? local : remote, c.receiverStatus);
        // /dev/full is a device that exists whatever the transfer does, and it can't be read back
        // for comparison.
        if (dest != "/dev/full") {
            EXPECT_EQ(std::filesystem::exists(dest), c.destinationExists);
            if (c.senderStatus == 0) {
                EXPECT_EQ(qvtest::ReadFile(dest), content);
            }
        }
    }
}

TEST(FileTransfer, SenderThatStopsMidwayFailsTheReceiver) {
    qvtest::ScratchDir dir("xfer");
    int port = qvtest::TestPort(9);
    TCPServer server(AF_INET, Loopback4(), static_cast<short>(port));
    std::string dest = dir.file("partial.bin");
    // The tool receives; this process plays a sender that announces 1000
    // bytes, sends 10 and hangs up.
    Tool tool("recv", port, dest, 64000);
    bool stop = true;
    int fd = -1;
    for (int round = 0; round < 10 && fd < 0; ++round) fd = server.Accept(nullptr, &stop);
    ASSERT_GE(fd, 0);
    {
        GSocket peer(fd);
        // The length goes low byte first: 0xE8 + 0x03 * 256 = 232 + 768 = 1000.
        unsigned char head[4] = {0xE8, 0x03, 0, 0};
        peer.Write(head, 4, 5000);
        ASSERT_TRUE(peer.WaitAck(5000));
        char ten[10] = {};
        peer.Write(ten, 10, 5000);
    }
    EXPECT_EQ(tool.Wait(), 5);
}

TEST(FileTransfer, LengthWithSignBitIsRefused) {
    qvtest::ScratchDir dir("xfer");
    int port = qvtest::TestPort(10);
    TCPServer server(AF_INET, Loopback4(), static_cast<short>(port));
    std::string dest = dir.file("huge.bin");
    Tool tool("recv", port, dest, 64000);
    bool stop = true;
    int fd = -1;
    for (int round = 0; round < 10 && fd < 0; ++round) fd = server.Accept(nullptr, &stop);
    ASSERT_GE(fd, 0);
    GSocket peer(fd);
    // Low byte first this is 0x80000000, negative as a signed 32-bit number. The receiver must
    // refuse it before acknowledging and before creating the destination file.
    unsigned char head[4] = {0, 0, 0, 0x80};
    peer.Write(head, 4, 5000);
    EXPECT_FALSE(peer.WaitAck(5000));
    EXPECT_EQ(tool.Wait(), 5);
    EXPECT_FALSE(std::filesystem::exists(dest));
}
