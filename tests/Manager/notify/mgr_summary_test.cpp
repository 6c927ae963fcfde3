// The job summary (servers at work, the job log in readable form) and the
// transfer of a range of the job log, on a manager core that is initialised
// but not started (the test alone drives the job).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "g_socket.h"
#include "mgr_arch_fixture.h"
#include "nr_job_log_marker.h"
#include "nr_mgr_archive.h"
#include "nr_mgr_server.h"
#include "qv_parse.h"

namespace {

using qvarch::Formatted;
using qvmgr::JobSpec;

// Takes JobLock for the call itself, so the tests use it only after their own guarded block has
// ended. A false result is recorded as a failure, yet the text is still returned, so the caller's
// comparison shows what was produced.
std::string Summary(TheNetworkManager& manager, TheJobManager* job)
{
    CSimpleStream text;
    SimpleLockGuard guard(manager.JobLock);
    EXPECT_TRUE(MgrGetJobSummary(*job, text));
    return std::string(text.Data(), static_cast<size_t>(text.Length()));
}

// Splits at each newline and drops the newline itself. An empty line in the middle is kept, but a
// final newline adds no empty entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at))
        lines.push_back(text.substr(at, end - at));
    // After a final newline, at equals the size and nothing is left; otherwise the unterminated
    // rest still counts as a line.
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

class Summaries : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mgr.Ok()); }
    // The test framework builds a new fixture for each test, so jobs, servers and log files of one
    // test do not reach the next.
    qvmgr::IdleManager mgr;
};

TEST_F(Summaries, JobWithoutServersOrFinishedTasksHasAnEmptySummary)
{
    TheJobManager* job = qvwork::QueueJob(mgr.Get(), JobSpec("quiet").Tasks(3));
    ASSERT_NE(job, nullptr);
    // The log does hold an information entry here, yet the summary must be empty: without a
    // finished task there is no log section.
    job->jobLog->Log(NRLOG_INFO, "nothing finished yet");
    EXPECT_EQ(Summary(mgr.Get(), job), "");
}

TEST_F(Summaries, ServerSectionListsTheActiveKnownServers)
{
    TheJobManager* job = qvwork::QueueJob(mgr.Get(), JobSpec("busy").Tasks(3));
    ASSERT_NE(job, nullptr);
    TheServerManager* alpha = qvwork::AddServer(mgr.Get(), 1, "alpha");
    TheServerManager* beta = qvwork::AddServer(mgr.Get(), 2, "beta");
    TheServerManager* gamma = qvwork::AddServer(mgr.Get(), 3, "gamma");
    TheServerManager* delta = qvwork::AddServer(mgr.Get(), 4, "delta");
    {
        SimpleLockGuard guard(mgr->JobLock);
        for (TheServerManager* server : {alpha, beta, gamma, delta}) job->job->AddServer(server->Handle());
        // A row for a server the manager no longer knows.
        job->job->AddServer(qvwork::Tag(99));
        // The rows now differ on purpose: alpha gets a stored message, beta is failed without one,
        // gamma is active with neither, and delta is inactive.
        job->job->GetServer(beta->Handle())->SrvRTFailed = true;
        job->job->GetServer(delta->Handle())->SrvActive = false;
        // Messages are kept by job handle. The one for the next handle must not show up in this
        // job's summary.
        alpha->StoreServerMessage(job->Handle() + 1, "about another job");
        alpha->StoreServerMessage(job->Handle(), "disk full");
    }
    // Rows come in the order the servers were added. A stored message is shown as it is, a failed
    // server without one gets text 1230, any other active one text 1231. Delta and the unknown tag
    // 99 have no row, and no log section follows because no task is finished.
    const std::string expected = qvmgr::MessageText(1229) + "\n\n" + "alpha\t\tdisk full\n" + "beta\t\t" +
                                 qvmgr::MessageText(1230) + "\n" + "gamma\t\t" + qvmgr::MessageText(1231) + "\n";
    EXPECT_EQ(Summary(mgr.Get(), job), expected);
}

TEST_F(Summaries, LogSectionListsTheInformationEntriesOnly)
{
    // One finished task brings in the log section. No server was added to the job, so the summary
    // starts directly with that section's heading.
    TheJobManager* job = qvwork::QueueJob(mgr.Get(), JobSpec("logged").Tasks(2).CompleteTasks(1));
    ASSERT_NE(job, nullptr);
    const std::string longLine(400, 'L');
    job->jobLog->Log(NRLOG_INFO, "first");
    job->jobLog->Log(NRLOG_ERROR, "TS:%08d SR:%s ER:%s", 2, "alpha", "crashed");
    job->jobLog->Log(NRLOG_PROGRESS, "TS:%08d TM:%08d SR:%s", 1, 1000, "alpha");
    job->jobLog->Log(NRLOG_DEBUG, "debugging");
    job->jobLog->Log(NRLOG_INFO, "%s42", kJobLogCompactedText);   // a compacted log's marker
    {
        // Whatever the flush adds to the log between the two entries must stay out of the summary;
        // the expected list has nothing there.
        SimpleLockGuard guard(mgr->JobLock);
        job->FlushJobState();
    }
    job->jobLog->Log(NRLOG_INFO, "%s", longLine.c_str());
    job->jobLog->Log(NRLOG_INFO, "last");

    const std::string summary = Summary(mgr.Get(), job);
    const std::string head = "\n" + qvmgr::MessageText(1145) + "\n\n";
    // This has to stop the test on a mismatch, because substr below throws when the summary is
    // shorter than the heading.
    ASSERT_EQ(summary.compare(0, head.size(), head), 0) << summary;
    std::vector<std::string> texts;
    for (const std::string& line : Lines(summary.substr(head.size()))) {
        // "yyyy/mm/dd hh:mm:ss text"
        ASSERT_GT(line.size(), 20u) << line;
        // The date and time take a fixed 19 characters and a space, so the text starts at index
        // 20. The length check before this makes the indexes valid.
        EXPECT_EQ(line[4], '/');
        EXPECT_EQ(line[10], ' ');
        EXPECT_EQ(line[13], ':');
        EXPECT_EQ(line[19], ' ');
        // The limit covers the whole line with its time stamp, which leaves kMgrSummaryLineMax -
        // 20 characters for the text.
        EXPECT_LE(line.size(), kMgrSummaryLineMax);
        texts.push_back(line.substr(20));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"first", longLine.substr(0, kMgrSummaryLineMax - 20), "last"}));
    EXPECT_EQ(summary.back(), '\n');
}

// ---- job log transfer --------------------------------------------------------

struct Sent {
    bool result = false;
    // A start value that no expected count has, so a sender that closes without a count word is
    // told apart from one that sends 0.
    uint32_t count = 0xFFFFFFFFu;
    std::string bytes;   // after the count word
};

class LogTransfer : public Summaries {
protected:
    void SetUp() override
    {
        Summaries::SetUp();
        job = qvwork::QueueJob(mgr.Get(), JobSpec("shipped").Tasks(1));
        ASSERT_NE(job, nullptr);
        // The job's own log is closed, so the file holds exactly what the
        // test writes.
        delete job->jobLog;
        // The job lives on in the manager, so the pointer must not keep the address of the deleted
        // log.
        job->jobLog = nullptr;
    }

    // Sends the range on one end of a socket pair and reads the other end
    // to its close.
    Sent Send(int skip, int count)
    {
        Sent sent;
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // The sender needs its own thread: a socket buffer is limited, and a large range would
        // block in the send if nobody read the other end meanwhile.
        std::thread sender([&] {
            // Owned by the thread's scope, so this end closes when the send is over; that close is
            // what ends the read loop below.
            GSocket socket(ends[0]);
            SimpleLockGuard guard(mgr->JobLock);
            sent.result = MgrSendJobLog(*job, &socket, skip, count);
        });
        std::string all;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(ends[1], buffer, sizeof(buffer));
            if (n <= 0) break;
            all.append(buffer, static_cast<size_t>(n));
        }
        // The thread writes sent.result through a reference, so it must be finished before sent is
        // read or returned.
        sender.join();
        ::close(ends[1]);
        if (all.size() >= 4) {
            // The count word is taken in the machine's own byte order.
            std::memcpy(&sent.count, all.data(), 4);
            sent.bytes = all.substr(4);
        }
        return sent;
    }

    TheJobManager* job = nullptr;
};

std::string Numbered(int from, int to)
{
    std::string text;
    for (int n = from; n <= to; ++n) text += "line" + std::string(n < 10 ? "0" : "") + std::to_string(n) + "\n";
    return text;
}

TEST_F(LogTransfer, SendsTheAskedLinesAfterACountWord)
{
    ASSERT_TRUE(qvtest::WriteFile(job->logPath, Numbered(1, 10)));
    struct Case {
        int skip;
        int count;
        std::string expected;   // empty: only the count 0, result false
    } cases[] = {
        {2, 3, Numbered(3, 5)},  {2, -1, Numbered(3, 10)}, {2, 0, Numbered(3, 10)}, {0, 0, Numbered(1, 10)},
        {-4, 1, Numbered(1, 1)}, {9, 5, Numbered(10, 10)},  {10, 3, ""},             {12, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.skip) + " " + std::to_string(c.count));
        const Sent sent = Send(c.skip, c.count);
        EXPECT_EQ(sent.result, !c.expected.empty());
        // The count word gives bytes, not lines: {2, 3} sends three lines and the count 21.
        EXPECT_EQ(sent.count, c.expected.size());
        EXPECT_EQ(sent.bytes, c.expected);
    }
    EXPECT_TRUE(mgr.LogContains(Formatted(1104, static_cast<int>(Numbered(3, 5).size()))));
}

// A compacted log numbers its lines on from its marker's count: a range
// from before the compaction starts at the file's top.
TEST_F(LogTransfer, ACompactedLogNumbersItsLinesOnFromItsMarker)
{
    const std::string marker = std::string("2026/12/14 09:00:00 INF ") + kJobLogCompactedText + "20\n";
    ASSERT_TRUE(qvtest::WriteFile(job->logPath, marker + Numbered(1, 3)));
    // With the marker count 20, the marker itself is at position 20 and the three lines at 21 to
    // 23. So skip 20 with count 2 gives the marker and line01, and skip 24 is past the end.
    const struct {
        int skip;
        int count;
        std::string expected;
    } cases[] = {
        {5, -1, marker + Numbered(1, 3)}, {20, 2, marker + Numbered(1, 1)}, {21, -1, Numbered(1, 3)},
        {22, 1, Numbered(2, 2)},          {24, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.skip) + " " + std::to_string(c.count));
        const Sent sent = Send(c.skip, c.count);
        EXPECT_EQ(sent.result, !c.expected.empty());
        EXPECT_EQ(sent.bytes, c.expected);
    }
}

TEST_F(LogTransfer, LongLinesCountInPiecesAndBigRangesAreRefused)
{
    // A line of 600 characters counts as two: 511 and the rest.
    ASSERT_TRUE(qvtest::WriteFile(job->logPath, std::string(600, 'A') + "\nsecond\n"));
    // Skipping one piece drops the first 511 characters, not the whole line. The one piece asked
    // for is the other 89 with their newline, and "second" is not reached.
    Sent sent = Send(1, 1);
    EXPECT_TRUE(sent.result);
    EXPECT_EQ(sent.bytes, std::string(600 - kMgrJobLogPiece, 'A') + "\n");

    // 1.2 MB of log: the whole range is above the limit, its tail is not.
    std::string big;
    for (int n = 0; n < 12000; ++n) big += std::string(99, 'x') + "\n";
    ASSERT_TRUE(qvtest::WriteFile(job->logPath, big));
    // A range that is too big is refused as a whole, with the count 0 and no bytes, not cut to the
    // limit.
    sent = Send(0, 0);
    EXPECT_FALSE(sent.result);
    EXPECT_EQ(sent.count, 0u);
    EXPECT_EQ(sent.bytes, "");
    // Skipping 3000 lines of 100 bytes leaves 900000 of the 1200000 bytes, which is within the
    // limit.
    sent = Send(3000, -1);
    EXPECT_TRUE(sent.result);
    EXPECT_EQ(sent.count, 900000u);
    EXPECT_EQ(sent.bytes, big.substr(300000));

    // An empty or missing log sends the count 0.
    ASSERT_TRUE(qvtest::WriteFile(job->logPath, ""));
    sent = Send(0, 0);
    EXPECT_FALSE(sent.result);
    EXPECT_EQ(sent.count, 0u);
    ASSERT_EQ(::unlink(job->logPath), 0);
    sent = Send(0, 0);
    EXPECT_FALSE(sent.result);
    EXPECT_EQ(sent.count, 0u);
    EXPECT_EQ(sent.bytes, "");
}

TEST_F(LogTransfer, FailedSendIsLoggedAndReported)
{
    ASSERT_TRUE(qvtest::WriteFile(job->logPath, Numbered(1, 10)));
    int ends[2];
    // The other end is closed before the send, so the write must fail. On a stream socket this
    // also raises SIGPIPE unless it is suppressed, which would end the whole test program.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::close(ends[1]);
    GSocket socket(ends[0]);
    {
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_FALSE(MgrSendJobLog(*job, &socket, 0, 0));
    }
    const std::string text = qvmgr::MessageText(1105);
    // Only the text before the first placeholder is compared, so the test does not depend on the
    // values filled in.
    EXPECT_TRUE(mgr.LogContains(text.substr(0, text.find('%'))));
}

}  // namespace
