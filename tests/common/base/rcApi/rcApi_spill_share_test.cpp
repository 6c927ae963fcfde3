// The spill of replies to slow readers on a small disk: the readers of one
// account hold at most their share of it across every context of the
// process, so the disk keeps room for other users; a reader whose reply
// finds no room is ended and its reply is not kept in memory instead. The
// cases run inside a mount namespace of their own, on a 64 MiB tmpfs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "msg_capture.h"
#include "network_layer.h"
#include "rc_peer.h"
#include "rcApi/rcServerContext.h"
#include "test_support.h"

using namespace Vennic;

namespace {

constexpr const char* kDisk = "/run/qv-spill-share";
constexpr size_t kReply = size_t(6) << 20;

bool big(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    result.setStr(std::string(kReply, 's'));
    return true;
}

uint64_t FreeBytes(const char* path)
{
    struct statvfs fs;
    return ::statvfs(path, &fs) == 0 ? uint64_t(fs.f_bavail) * fs.f_frsize : 0;
}

// Writes `bytes` into a new file of the folder, as another user's
// submission would; true when all of it was written.
bool WriteFileOf(const std::string& path, size_t bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string block(1 << 20, 'a');
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(fd, block.data(), std::min(block.size(), bytes - done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool whole = ::close(fd) == 0 && done == bytes;
    ::unlink(path.c_str());
    return whole;
}

}  // namespace

TEST(RcSpillShare, InNamespaces)
{
    if (std::getenv("QV_IN_MOUNTNS") != nullptr) GTEST_SKIP() << "inside already";
    if (!qvtest::NamespacesAvailable("-m -n")) GTEST_SKIP() << "needs root and mount namespaces";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    const int rc = qvtest::RunCommand(std::string("unshare -m -n sh -c 'mount --make-rprivate / && ip link set lo up && "
                                                  "mkdir -p ") +
                                          kDisk + " && mount -t tmpfs -o size=64m tmpfs " + kDisk +
                                          " && QV_IN_MOUNTNS=1 exec \"" + self +
                                          "\" --gtest_filter=RcSpillShareInner.*' 2>&1",
                                      &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}

// Ten readers of one account, over two contexts, each ask for 6 MiB and
// take nothing: together they would fill the disk. The account keeps at
// most a quarter of the disk, the readers beyond it are ended with a log
// line, and another user's 40 MiB file still fits.
TEST(RcSpillShareInner, OneAccountsSlowReadersLeaveTheDiskToOthers)
{
    if (std::getenv("QV_IN_MOUNTNS") == nullptr) GTEST_SKIP() << "runs in its own namespace";
    const uint64_t disk = FreeBytes(kDisk);
    ASSERT_GE(disk, uint64_t(60) << 20);
    vtest::MsgCapture log;
    std::vector<std::unique_ptr<rcServerContext>> contexts;
    for (int port : {qvtest::TestPort(40), qvtest::TestPort(41)}) {
        contexts.push_back(std::make_unique<rcServerContext>(port));
        ASSERT_TRUE(contexts.back()->isValid());
        contexts.back()->setReplySpill(kDisk, uint64_t(1) << 30);
        contexts.back()->registerMethod(
            rcMethod(contexts.back().get(), "big", big, &rcParamString::TYPE, rcMethod::dudParamList_, false));
    }
    std::vector<std::unique_ptr<vtest::Peer>> readers;
    for (int i = 0; i < 10; ++i) {
        rcServerContext& ctx = *contexts[i % 2];
        readers.push_back(std::make_unique<vtest::Peer>(ctx, 4096));
        ASSERT_EQ(readers.back()->login(), "ok ");
        ASSERT_EQ(::send(readers.back()->fd(), "sync 0 big \n", 12, MSG_NOSIGNAL), 12);
        for (auto& c : contexts) c->callIOHandler(false, 0);
        readers.back()->pump(10);
    }
    for (int pass = 0; pass < 20; ++pass)
        for (auto& c : contexts) c->callIOHandler(false, 0);

    const uint64_t spilled = contexts[0]->spilledReplyBytes() + contexts[1]->spilledReplyBytes();
    EXPECT_LE(spilled * 4, disk + (uint64_t(1) << 20)) << "one account took more than a quarter of the disk";
    EXPECT_GT(spilled, 0u);
    EXPECT_GE(log.count("No room to keep the rest of a reply for account root"), 1) << log.all();
    // The readers without room were ended: no context holds their replies.
    EXPECT_LT(contexts[0]->clientCount() + contexts[1]->clientCount(), 10u);
    EXPECT_TRUE(WriteFileOf(std::string(kDisk) + "/alice-submission", size_t(40) << 20))
        << "another user's file found the disk full (" << FreeBytes(kDisk) << " bytes free)";

    readers.clear();
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            for (auto& c : contexts) c->callIOHandler(false, 0);
            return contexts[0]->clientCount() + contexts[1]->clientCount() == 0;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(contexts[0]->spilledReplyBytes() + contexts[1]->spilledReplyBytes(), 0u);
}
