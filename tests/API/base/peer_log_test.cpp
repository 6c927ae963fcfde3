// The tallies of the lines a peer causes: a count goes to the process's
// log of the moment (never through a log that has gone) and is posted when
// the log ends; a line's kind is what it says, not where its format lives;
// tallies are kept per peer and keep the first counted line and the latest.
#include "nr_api_log.h"
#include "nr_peer_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class RecordingCB : public nrSysLogCB {
public:
    int Message(unsigned int, char* text) override
    {
        std::lock_guard guard(m_lock);
        m_texts.emplace_back(text);
        return 0;
    }
    void ShutDown() override {}
    std::vector<std::string> Texts()
    {
        std::lock_guard guard(m_lock);
        return m_texts;
    }
    size_t Count(const std::string& needle)
    {
        size_t n = 0;
        for (const std::string& t : Texts())
            if (t.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_texts;
};

class PeerLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(nrSysLog::getInstance(), nullptr);
        nrSetPeerLogInterval(kIntervalMs);
    }
    void TearDown() override
    {
        m_log.reset();
        nrSetPeerLogInterval(0);
    }
    // The callback lives until the test body has ended the log.
    void Open(RecordingCB* cb)
    {
        m_log = std::make_unique<nrSysLog>();
        m_log->Init(m_dir.file("system.log").c_str(), cb);
        m_log->SetFlags(nullptr);
    }
    // Past the interval, then the main loop's flush.
    static void EndInterval()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs + 30));
        nrFlushPeerLog();
    }
    // The writer thread has handed every entry to the callbacks.
    static bool Settled(RecordingCB& cb, const std::string& needle, size_t n)
    {
        return qvtest::WaitFor([&] { return cb.Count(needle) >= n; }, std::chrono::seconds(5));
    }

    static constexpr int64_t kIntervalMs = 150;
    qvtest::ScratchDir m_dir{"peerlog"};
    std::unique_ptr<nrSysLog> m_log;
};

}  // namespace

// Lines counted while one process log lived: their count reaches that log
// before it ends, and a later flush writes through no log that has gone
// (under the sanitizer build, a write through the old log is an error).
TEST_F(PeerLog, ACountOfALogThatEndedReachesItAndNothingWritesThroughIt)
{
    RecordingCB first;
    Open(&first);
    {
        nrPeerLogScope scope;
        for (int i = 0; i < 5; ++i) nrSysLog::getInstance()->Log(NRLOG_ERROR, "Session %d refused", i);
    }
    EXPECT_TRUE(Settled(first, "refused", 3));
    m_log.reset();
    EXPECT_EQ(first.Count("2 more like this"), 1u) << "the count of the lines counted was lost with the log";

    RecordingCB second;
    Open(&second);
    EndInterval();
    m_log.reset();
    EXPECT_EQ(second.Count("more like this"), 0u);
}

// Every line of one format-only conversion ("%s") is not one kind: lines
// that say different things are tallied apart, and lines that differ only
// in their values (numbers, quoted names, addresses) are one kind.
TEST_F(PeerLog, AKindIsWhatTheLineSaysNotWhereItsFormatLives)
{
    RecordingCB cb;
    Open(&cb);
    nrSysLog* log = nrSysLog::getInstance();
    {
        nrPeerLogScope scope;
        for (int i = 0; i < 3; ++i) log->Log(NRLOG_ERROR, "%s", ("Unable to open job " + std::to_string(i)).c_str());
        for (int i = 0; i < 3; ++i)
            log->Log(NRLOG_ERROR, "%s", ("Mail to 'u" + std::to_string(i) + "@h' failed").c_str());
        for (int i = 0; i < 3; ++i) log->Log(NRLOG_ERROR, "%s", "Attachment refused");
        // The same kind again: counted.
        log->Log(NRLOG_ERROR, "%s", "Unable to open job 99");
    }
    EXPECT_TRUE(Settled(cb, "Attachment refused", 3));
    EXPECT_EQ(cb.Count("Unable to open job"), 3u);
    EXPECT_EQ(cb.Count("Mail to"), 3u);
    EXPECT_EQ(cb.Count("Attachment refused"), 3u);
    EndInterval();
    EXPECT_TRUE(Settled(cb, "1 more like this", 1));
    EXPECT_EQ(cb.Count("the only one: Unable to open job 99"), 1u);
    m_log.reset();
}

// Tallies fold only the lines of one peer and kind: each peer has its own
// lines in full, and a count line names its peer, the first line counted
// and the latest.
TEST_F(PeerLog, TalliesArePerPeerAndKeepTheFirstLineAndTheLatest)
{
    RecordingCB cb;
    Open(&cb);
    nrSysLog* log = nrSysLog::getInstance();
    for (const char* peer : {"192.0.2.1", "192.0.2.2"}) {
        nrPeerLogScope scope(peer);
        for (int i = 1; i <= 6; ++i) log->Log(NRLOG_ERROR, "Request %d of %s refused", i, peer);
    }
    EXPECT_TRUE(Settled(cb, "Request 3 of 192.0.2.2 refused", 1));
    for (const char* peer : {"192.0.2.1", "192.0.2.2"})
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(cb.Count("Request " + std::to_string(i) + " of " + peer + " refused"), 1u) << peer << " " << i;
    EndInterval();
    EXPECT_TRUE(Settled(cb, "3 more like this", 2));
    for (const char* peer : {"192.0.2.1", "192.0.2.2"}) {
        const std::string p(peer);
        EXPECT_EQ(cb.Count("3 more like this from " + p + " in the last "), 1u) << p;
        EXPECT_EQ(cb.Count("the first: Request 4 of " + p + " refused; the latest: Request 6 of " + p + " refused"),
                  1u)
            << p;
    }
    // A line that must stand alone is never counted.
    {
        nrPeerLogScope scope("192.0.2.1");
        for (int i = 0; i < 5; ++i) {
            nrPeerLogUntallied alone;
            log->Log(NRLOG_ERROR, "Claim %d refused", i);
        }
    }
    EXPECT_TRUE(Settled(cb, "Claim 4 refused", 1));
    EndInterval();
    EXPECT_EQ(cb.Count("more like this from 192.0.2.1"), 1u);
    m_log.reset();
}
