// The memory that peers' uploads make the real manager spend, inside
// network and mount namespaces the test makes:
//   - what reading a job costs the manager at its highest stays within what
//     its room in the budget says (MgrDocumentCost), for jobs of empty
//     elements, of attributes, of task rows and of a long text;
//   - six compressed uploads of one account at once (a few KB each, tens
//     of MiB once read) hold the manager's peak within the budget set
//     (PeerMemoryMiB), another account's job is taken while they are still
//     open, and an upload beyond the account's share is refused with a
//     message that says so.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../vennic_netns.h"
#include "account_child.h"
#include "loopback_connect.h"
#include "manager_uploads.h"
#include "nr_mgr_admit.h"
#include "process_memory.h"
#include "queue_e2e_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

#ifdef __SANITIZE_ADDRESS__
// The sanitizer's allocator keeps what is freed in quarantine: the calls are
// made and their answers checked, on documents a tenth as large, and the
// figures of memory are only said.
constexpr bool kMemoryCounts = false;
constexpr size_t kScale = 10;
#else
constexpr bool kMemoryCounts = true;
constexpr size_t kScale = 1;
#endif

constexpr uid_t kMallory = 65534;
constexpr uid_t kAlice = 65533;
constexpr int kUploads = 6;
constexpr int kBudgetMiB = 128;
constexpr int kShareMiB = 64;

// `count` elements of three attributes each: four nodes for 22 bytes.
std::string AttributeElements(size_t count)
{
    std::string text = "<x>";
    text.reserve(count * 22 + 8);
    for (size_t i = 0; i < count; ++i)
        text += "<a x=\"1\" y=\"2\" z=\"3\"/>";
    return text + "</x>\n";
}

// What the answers of one upload came to, shared with the children.
struct Answer {
    std::atomic<int> order{0};  // when it came, among all answers (0: not yet)
    char line[256] = {};
};

struct Shared {
    std::atomic<int> answered{0};
    std::atomic<int> sent{0};  // uploads whose bytes went
    Answer mallory[kUploads];
    Answer alice;
};

void Keep(Answer& answer, Shared& shared, const std::string& line)
{
    std::snprintf(answer.line, sizeof answer.line, "%s", line.c_str());
    answer.order.store(++shared.answered);
}

class ManagerPortBudget : public qvnode::NodeTreeE2E {
protected:
    void TearDown() override
    {
        if (manager) {
            EXPECT_EQ(manager->Stop(), 0);
        }
    }
    std::unique_ptr<qve2e::Child> manager;
};

}  // namespace

TEST_F(ManagerPortBudget, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("ManagerPortBudgetNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

class ManagerPortBudgetNetns : public ManagerPortBudget {};

// One upload to a fresh manager (whose heap holds no room freed before):
// the growth of its peak while it reads and takes the job stays within the
// room the request took (its bytes, and what MgrDocumentCost says the text
// and its tree cost), for each shape of document.
TEST_F(ManagerPortBudgetNetns, ReadingAJobCostsNoMoreThanItsRoom)
{
    VENNIC_NAMESPACE_ONLY();
    struct Case {
        const char* what;
        std::string details;
        size_t nodes;  // of the details
    } const cases[] = {
        {"empty elements", qvnode::EmptyElements(1500000 / kScale), 1500000 / kScale},
        {"elements of three attributes", AttributeElements(300000 / kScale), 1200000 / kScale},
        {"task rows", qvnode::TaskRows(100000 / kScale), 600000 / kScale},
        {"one long text", "<x>" + std::string((size_t(8) << 20) / kScale, 'y') + "</x>\n", 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (manager) {
            EXPECT_EQ(manager->Stop(), 0);
        }
        StartLoopbackManager(manager);
        const std::string document = qvnode::JobDocument("shape-" + std::to_string(n++), c.details) + '\0';
        const uint64_t room = document.size() + MgrDocumentCost(document.size(), c.nodes + 200);
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(qvnode::ResetPeak(manager->Pid()));
        const long base = qvnode::StatusKiB(manager->Pid(), "VmRSS");
        const std::string reply = qvnode::Upload(mport, "new job N", document);
        std::this_thread::sleep_for(500ms);
        const long grown = qvnode::StatusKiB(manager->Pid(), "VmHWM") - base;
        std::printf("%s: document %zu KiB, growth of the peak %ld KiB, room %llu KiB (%.2f of it)\n", c.what,
                    document.size() >> 10, grown, static_cast<unsigned long long>(room >> 10),
                    static_cast<double>(grown) * 1024.0 / static_cast<double>(room));
        EXPECT_EQ(reply.rfind("201 ", 0), 0u) << reply;
        if (kMemoryCounts) {
            EXPECT_LT(static_cast<uint64_t>(std::max(grown, 0L)) << 10, room) << "the job cost more than its room";
        }
    }
}

namespace {

// What one of mallory's uploads became, her part of the test: logs in,
// announces the upload and waits for the manager's 250, waits until all of
// them have, sends the bytes and waits for the answer. System calls only.
void MalloryUpload(int port, const std::string& bytes, Shared& shared, Answer& answer, std::atomic<int>& ready)
{
    const int fd = qvtest::ConnectLoopback(port);
    std::string line = "(no connection)";
    if (fd >= 0 && qvtest::SendAll(fd, "new login\r\n") && (line = qvtest::ReadLine(fd)).rfind("200", 0) == 0 &&
        qvtest::SendAll(fd, "new job " + std::to_string(bytes.size()) + "\r\n") &&
        (line = qvtest::ReadLine(fd)).rfind("250", 0) == 0) {
        ++ready;
        while (ready.load() < kUploads)
            std::this_thread::sleep_for(1ms);
        if (qvtest::SendAll(fd, bytes)) {
            ++shared.sent;
            line = qvtest::ReadLine(fd);
        }
    }
    Keep(answer, shared, line.empty() ? "(no answer)" : line);
    if (fd >= 0)
        ::close(fd);
}

}  // namespace

// Mallory (a local account) sends six compressed uploads at once: 8 KB each,
// each a job that costs the manager some 45 MiB to read. The budget is
// 128 MiB, 64 for one account: her uploads are read one at a time within
// her share, each taken, and the manager's peak stays within the budget
// (six at once took 270 MiB). Alice's job, sent once all of mallory's bytes
// are in, is taken before the last of them is answered. A seventh upload of
// mallory's that needs more than her share is refused at once, the answer
// naming the share.
TEST_F(ManagerPortBudgetNetns, ConcurrentCompressedUploadsAreHeldToTheBudget)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager, "<PeerMemoryMiB>" + std::to_string(kBudgetMiB) +
                                      "</PeerMemoryMiB><PeerMemoryAccountMiB>" + std::to_string(kShareMiB) +
                                      "</PeerMemoryAccountMiB>");
    ASSERT_NE(Log().find("Memory for peers' work: 128 MiB in all, 64 MiB for one account"), std::string::npos)
        << Log();
    std::vector<std::string> uploads;
    for (int i = 0; i < kUploads; ++i)
        uploads.push_back(qvnode::Framed(qvnode::JobDocument("bomb-" + std::to_string(i),
                                                             qvnode::EmptyElements(180000)) +
                                         '\0'));
    ASSERT_LT(uploads[0].size(), 16u << 10);

    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    new (shared) Shared();
    std::this_thread::sleep_for(500ms);
    const pid_t pid = manager->Pid();
    ASSERT_TRUE(qvnode::ResetPeak(pid));
    const long base = qvnode::StatusKiB(pid, "VmRSS");
    {
        const int port = mport;
        qvnode::AccountChild mallory(kMallory, [&](int) {
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < kUploads; ++i)
                threads.emplace_back(MalloryUpload, port, std::cref(uploads[i]), std::ref(*shared),
                                     std::ref(shared->mallory[i]), std::ref(ready));
            for (std::thread& t : threads)
                t.join();
        });
        ASSERT_TRUE(mallory.started());
        ASSERT_TRUE(qvtest::WaitFor([&] { return shared->sent.load() == kUploads; }, 30s))
            << shared->sent.load() << " of mallory's uploads sent";
        // Documents are made here, not in the child: as another account it
        // may not read the checkout (root's home, mode 0700).
        const std::string small = qvnode::JobDocument("alice", qvnode::EmptyElements(100)) + '\0';
        qvnode::AccountChild alice(kAlice, [&](int) { Keep(shared->alice, *shared, qvnode::Upload(port, "new job N", small)); });
        ASSERT_TRUE(alice.started());
        EXPECT_TRUE(qvtest::WaitFor([&] { return shared->answered.load() == kUploads + 1; }, 90s));
    }
    const long grown = qvnode::StatusKiB(pid, "VmHWM") - base;
    int last = 0;
    for (int i = 0; i < kUploads; ++i) {
        // (The sanitizer build reads so slowly that the last ones may wait
        // out their time.)
        const std::string answer = shared->mallory[i].line;
        const bool taken = answer.rfind("201 ", 0) == 0;
        const bool waited = answer.rfind("500 The request is refused: it waited 10 s for ", 0) == 0;
        EXPECT_TRUE(taken || (!kMemoryCounts && waited)) << i << ": " << answer;
        last = std::max(last, shared->mallory[i].order.load());
    }
    EXPECT_EQ(std::string(shared->alice.line).rfind("201 ", 0), 0u) << shared->alice.line;
    EXPECT_LT(shared->alice.order.load(), last) << "alice was answered after all of mallory's uploads";
    std::printf("six compressed uploads of %zu bytes at once: the manager's peak grew by %ld KiB (budget %d MiB); "
                "load average %s\n",
                uploads[0].size(), grown, kBudgetMiB, qvtest::ReadFile("/proc/loadavg").c_str());
    if (kMemoryCounts) {
        EXPECT_LT(grown, kBudgetMiB * 1024L) << "the manager's peak went beyond the budget";
    }

    // Beyond her share alone: refused at once, saying so.
    const std::string big = qvnode::Framed(qvnode::JobDocument("big", qvnode::EmptyElements(300000)) + '\0');
    qvnode::AccountChild again(kMallory, [&](int) { Keep(shared->mallory[0], *shared, qvnode::Upload(mport, "new job N", big)); });
    EXPECT_TRUE(qvtest::WaitFor([&] { return shared->answered.load() == kUploads + 2; }, 30s));
    const std::string refused = shared->mallory[0].line;
    EXPECT_EQ(refused.rfind("500 The request is refused: it needs ", 0), 0u) << refused;
    EXPECT_NE(refused.find("more than account nobody (uid 65534) may hold at once (64 MiB of the 128 of "
                           "PeerMemoryMiB)"),
              std::string::npos)
        << refused;
    ::munmap(shared, sizeof(Shared));
}
