// The memory of a big node call, against the real `manager` inside network
// and mount namespaces the test makes: while another local account
// (nobody) writes a job's "details" (text) or "xmlDetails" (XML of many
// small elements) whole, writes the "info" of a job with such XML
// details, or reads its "details" whole, the manager's resident size grows
// by no more than a bounded multiple of the document (its peak, VmHWM,
// reset with /proc/PID/clear_refs just before the first call), also when
// the call is made again over the job it changed, and the calls after the
// second keep nothing more (no copy piles up per call).
//
// For measuring (bench/README.md): QV_BIG_CALL_MIB (a number of MiB) sets
// the document's size instead of the test's own (the bounds stay), and
// QV_BIG_CALL_FIGURES names a file the figures are added to (a passing
// test's output is not shown).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <tinyxml.h>

#include "../vennic_netns.h"
#include "../vennic_network_env.h"
#include "account_child.h"
#include "loopback_connect.h"
#include "node_port_lines.h"
#include "queue_e2e_fixture.h"
#include "rcApi/rcParam.h"
#include "process_memory.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qvnode::ResetPeak;
using qvnode::StatusKiB;

namespace {

using qvnode::BigText;
using qvnode::OwnJob;
using qvnode::ReadAnswer;
using qvnode::SendAll;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

constexpr uid_t kNobody = 65534;

// The document's size: 8 MiB (1 MiB in the sanitizer build, whose manager
// is slower and whose allocator keeps what it frees), or QV_BIG_CALL_MIB.
size_t DocumentBytes()
{
    const char* mib = std::getenv("QV_BIG_CALL_MIB");
    if (mib != nullptr && std::atoi(mib) > 0)
        return static_cast<size_t>(std::atoi(mib)) << 20;
    return kSanitizer ? size_t(1) << 20 : size_t(8) << 20;
}

// Details as XML, of about `bytes`: many small elements, each with an
// attribute and a text.
std::string BigXml(size_t bytes)
{
    std::string text = "<Frames>\n";
    text.reserve(bytes + 128);
    for (unsigned n = 0; text.size() < bytes; ++n)
        text += "  <Frame n=\"" + std::to_string(n) + "\">/render/shot_" + std::to_string(n) + ".exr</Frame>\n";
    text += "</Frames>\n";
    return text;
}

// The floor of an XML write: the growth of a fresh process's peak resident
// size while TinyXML reads the text into one tree, in times the text; -1
// when it could not be measured.
double OneTreeTimes(const std::string& text)
{
    int pipe[2];
    if (::pipe(pipe) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        const pid_t self = ::getpid();
        long grown = -1;
        if (ResetPeak(self)) {
            const long before = StatusKiB(self, "VmRSS");
            TiXmlDocument tree;
            tree.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
            if (!tree.Error() && before > 0)
                grown = StatusKiB(self, "VmHWM") - before;
        }
        const bool put = ::write(pipe[1], &grown, sizeof grown) == static_cast<ssize_t>(sizeof grown);
        ::_exit(put ? 0 : 1);
    }
    ::close(pipe[1]);
    long grown = -1;
    if (child < 0 || ::read(pipe[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown))
        grown = -1;
    ::close(pipe[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return grown < 0 ? -1 : static_cast<double>(grown) * 1024.0 / static_cast<double>(text.size());
}

std::string LoadAverage()
{
    std::string text = qvtest::ReadFile("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// What the child and the test share: the steps of the calls and where the
// child failed.
struct Shared {
    // 1 ready; then for the call n (from 0): 2 + 2n go (the test), 3 + 2n
    // answered; -1 failed
    std::atomic<int> step;
    std::atomic<int> failure;
};

std::string SetLine(const std::string& node, const char* stream, const std::string& text)
{
    return qvnode::Line("SetMetaData", node + " " + stream + " " + Vennic::rcParamString::quote(text.c_str()));
}

// How often the measured call is made, on one connection: as an account
// that repeats it (a write then replaces the details it wrote before).
constexpr int kCalls = 4;

class NodePortBigCallMemory : public qvnode::NodeTreeE2E {
protected:
    // In KiB of the manager's resident size.
    struct Figures {
        long baseKiB = -1;             // at the reset of the peak, before the first call
        long peakKiB[kCalls] = {};     // the peak so far, a second after each answer
        long keptKiB[kCalls] = {};     // resident then
        long firstMs = -1;             // the first call, asked to answered
    };

    // Nobody makes a job of its own, sends `prepare(node)` when it is not
    // empty (answered "ok" before the measure), then, measured, sends
    // `call(node)` kCalls times on one connection, each answered "ok".
    Figures Measure(const std::function<std::string(const std::string&)>& prepare,
                    const std::function<std::string(const std::string&)>& call)
    {
        Figures f;
        auto* shared = static_cast<Shared*>(
            ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(shared, MAP_FAILED);
        if (shared == MAP_FAILED)
            return f;
        new (shared) Shared{};
        const int port = nodePort;
        // The client as a copy the other account can run (the build tree
        // may be closed to it).
        const std::string client = qvtest::ProgramFor("nobody", qvnode::kClient);
        EXPECT_FALSE(client.empty());
        const std::string create = client + " 127.0.0.1:" + std::to_string(port) + " create /jobs measured";
        {
            qvnode::AccountChild other(kNobody, [&](int ended) {
                auto fail = [&](int where) {
                    shared->failure.store(where);
                    shared->step.store(-1);
                    ::_exit(where);
                };
                const std::string node = OwnJob(create);
                if (node.empty())
                    fail(4);
                const int fd = qvtest::ConnectLoopback(port);
                if (fd < 0 || !SendAll(fd, qvnode::LoginLine()) || ReadAnswer(fd).rfind("ok", 0) != 0)
                    fail(5);
                const std::string before = prepare(node);
                if (!before.empty() && (!SendAll(fd, before) || ReadAnswer(fd).rfind("ok", 0) != 0))
                    fail(6);
                const std::string line = call(node);
                shared->step.store(1);
                for (int n = 0; n < kCalls; ++n) {
                    while (shared->step.load() != 2 + 2 * n) {
                        pollfd p{ended, POLLIN, 0};
                        if (::poll(&p, 1, 10) > 0)
                            ::_exit(0);
                    }
                    if (!SendAll(fd, line))
                        fail(7);
                    if (ReadAnswer(fd).rfind("ok", 0) != 0)
                        fail(8);
                    shared->step.store(3 + 2 * n);
                }
                ::close(fd);
            });
            EXPECT_TRUE(other.started());
            const pid_t pid = manager->Pid();
            auto until = [&](int step) {
                return qvtest::WaitFor([&] { return shared->step.load() == step || shared->step.load() < 0; },
                                       180s) &&
                       shared->step.load() == step;
            };
            if (!until(1)) {
                ADD_FAILURE() << "the other account's preparation failed at " << shared->failure.load();
            } else {
                // What the job's making and the preparation left settles.
                std::this_thread::sleep_for(1500ms);
                qvnode::WaitIdle(pid, 500ms, 30s);
                EXPECT_TRUE(ResetPeak(pid));
                f.baseKiB = StatusKiB(pid, "VmHWM");
                for (int n = 0; n < kCalls; ++n) {
                    const auto start = std::chrono::steady_clock::now();
                    shared->step.store(2 + 2 * n);
                    if (!until(3 + 2 * n)) {
                        ADD_FAILURE() << "the other account's call " << n + 1 << " failed at "
                                      << shared->failure.load();
                        break;
                    }
                    if (n == 0)
                        f.firstMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - start)
                                                          .count());
                    // What follows an answer (the job's state written, the
                    // clients told) belongs to the call too: the figures
                    // are read once the manager has had nothing to do for
                    // half a second, so that on a loaded host one call's
                    // rest does not run into the next one.
                    // The heap it freed may go back a moment later, and
                    // the next call is not to find it still there.
                    std::this_thread::sleep_for(1000ms);
                    qvnode::WaitIdle(pid, 500ms, 30s);
                    qvnode::WaitResidentSettled(pid, 1500ms, 10s);
                    f.peakKiB[n] = StatusKiB(pid, "VmHWM");
                    f.keptKiB[n] = StatusKiB(pid, "VmRSS");
                }
            }
        }
        ::munmap(shared, sizeof(Shared));
        return f;
    }

    // Says the figures and checks the first call's peak against `first`
    // times the document, the peak of all the calls against `all` times
    // it, and that the calls after the second raised the peak by less than
    // a document each (nothing piles up from call to call; one call may
    // find its heap a little further up than the one before).
    // `floor`, when measured (0 or more), is said beside the figures: what
    // one tree of the document costs alone (OneTreeTimes).
    void Expect(const char* what, size_t documentBytes, const Figures& f, double first, double all,
                double floor = -1)
    {
        ASSERT_GT(f.baseKiB, 0) << what;
        ASSERT_GT(f.peakKiB[kCalls - 1], 0) << what;
        const double doc = static_cast<double>(documentBytes) / 1024.0;
        auto times = [&](long kib) { return static_cast<double>(kib - f.baseKiB) / doc; };
        std::string calls;
        for (int n = 0; n < kCalls; ++n) {
            char text[96];
            std::snprintf(text, sizeof text, "%s%.1f x (%.1f x kept)", n == 0 ? "" : ", ", times(f.peakKiB[n]),
                          times(f.keptKiB[n]));
            calls += text;
        }
        char beside[128] = "";
        if (floor >= 0)
            std::snprintf(beside, sizeof beside, "; floor, one TinyXML tree of the text alone: %.1f x", floor);
        char line[1024];
        std::snprintf(line, sizeof line,
                      "%s: document %.0f KiB, manager at %ld KiB, first call %ld ms; peak growth after each of %d "
                      "calls: %s%s; load average %s%s\n",
                      what, doc, f.baseKiB, f.firstMs, kCalls, calls.c_str(), beside, LoadAverage().c_str(),
                      kSanitizer ? " (sanitizer build: bounds not checked)" : "");
        std::fputs(line, stdout);
        std::fflush(stdout);
        if (const char* figures = std::getenv("QV_BIG_CALL_FIGURES"))
            if (FILE* out = std::fopen(figures, "a")) {
                std::fputs(line, out);
                std::fclose(out);
            }
        if (kSanitizer)
            return;
        EXPECT_LE(times(f.peakKiB[0]), first) << what << ": the first call's peak";
        EXPECT_LE(times(f.peakKiB[kCalls - 1]), all) << what << ": the peak of " << kCalls << " calls";
        EXPECT_LT(static_cast<double>(f.peakKiB[kCalls - 1] - f.peakKiB[1]) / doc, kCalls - 2.0)
            << what << ": the peak of " << kCalls << " calls beside the peak of 2";
    }

    // Expect for a call over XML details of BigXml(documentBytes), with the
    // floor of one tree of that text said beside.
    void ExpectBesideOneTree(const char* what, size_t documentBytes, const Figures& f, double first, double all)
    {
        const double floor = OneTreeTimes(BigXml(documentBytes));
        EXPECT_GT(floor, 0.0) << what;
        Expect(what, documentBytes, f, first, all, floor);
    }

    std::unique_ptr<qve2e::Child> manager;
};

TEST_F(NodePortBigCallMemory, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("NodePortBigCallMemoryNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

class NodePortBigCallMemoryNetns : public NodePortBigCallMemory {};

// The bounds of the peak growth, in times the document, with a margin.
// Every form of the document that a call holds counts: the request line;
// on the node server's side the text, the job's document (a tree) and its
// printed and compressed forms; on the manager's side the upload inflated,
// its tree, printed and read back (nrMakePlain), and the record. Each
// thread keeps the heap it freed for its next call (the manager's
// allocator settings, allocator.cpp), so the peak is what each thread took
// at its most, added up, unless a thread gives its free pages back.
// A tree of TinyXML costs some 500 bytes an element: XML of small elements
// (about 50 bytes each here) is held at some 12 times its text by a tree.
// A call holds one such tree at a time: the node server lets its tree go,
// and gives its pages back, before the manager (in the same process) reads
// the job into a tree of its own, and the manager gives back the tree it
// read a job's details into to print them, before the node server reads
// the job it fetched; a details write fetches the job's record without the
// details it replaces. The figures (bench/README.md): a first XML write
// some 15 times its text, one that replaces details as big some 18 (29 and
// 32 when a tree was held on each side, 51 and 55 before the forms of the
// document were let go as the next one was made); a text write 5 and 9
// (8 and 12 with the old details fetched, 19.5 and 21.6 before).
// The sanitizer build is not bounded: its allocator keeps what is freed in
// quarantine and adds red zones and shadow memory; there the calls are
// made and their figures said.
constexpr double kTextFirstBound = 7.0;
constexpr double kTextBound = 12.0;
constexpr double kXmlFirstBound = 20.0;
constexpr double kXmlBound = 24.0;
// A small "info" write of a job with such XML details: some 14 times the
// details (20 when the trees each side read them in were kept).
constexpr double kInfoBound = 17.0;
// A whole read of text details: some 7 times the text (9 before its
// forms were let go as the next one was made).
constexpr double kReadBound = 12.0;

TEST_F(NodePortBigCallMemoryNetns, ADetailsWriteHoldsASmallMultipleOfItsText)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    const size_t bytes = DocumentBytes();
    const Figures f = Measure([](const std::string&) { return std::string(); },
                              [&](const std::string& node) { return SetLine(node, "details", BigText(bytes)); });
    Expect("details written", bytes, f, kTextFirstBound, kTextBound);
    EXPECT_TRUE(manager->Running());
}

TEST_F(NodePortBigCallMemoryNetns, AnXmlDetailsWriteHoldsOneTreeOfItsText)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    const size_t bytes = DocumentBytes();
    const Figures f = Measure([](const std::string&) { return std::string(); },
                              [&](const std::string& node) { return SetLine(node, "xmlDetails", BigXml(bytes)); });
    ExpectBesideOneTree("xmlDetails written", bytes, f, kXmlFirstBound, kXmlBound);
    EXPECT_TRUE(manager->Running());
}

// A small "info" write of a job whose details are such XML: the job is
// fetched and sent back whole, details and all.
TEST_F(NodePortBigCallMemoryNetns, AnInfoWriteOfAJobWithBigXmlDetailsHoldsOneTreeOfThem)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    const size_t bytes = DocumentBytes();
    const Figures f = Measure(
        [&](const std::string& node) { return SetLine(node, "xmlDetails", BigXml(bytes)); },
        [](const std::string& node) { return SetLine(node, "info", "<info><priority>5</priority></info>"); });
    ExpectBesideOneTree("info written beside xmlDetails", bytes, f, kInfoBound, kInfoBound);
    EXPECT_TRUE(manager->Running());
}

TEST_F(NodePortBigCallMemoryNetns, AWholeDetailsReadHoldsASmallMultipleOfItsText)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    // A whole read answers up to 16 MiB (MaxStreamReplyMiB).
    const size_t bytes = std::min<size_t>(DocumentBytes(), size_t(12) << 20);
    const Figures f =
        Measure([&](const std::string& node) { return SetLine(node, "details", BigText(bytes)); },
                [](const std::string& node) { return qvnode::Line("GetMetaData", node + " details \"\" 0"); });
    Expect("details read whole", bytes, f, kReadBound, kReadBound);
    EXPECT_TRUE(manager->Running());
}

}  // namespace
