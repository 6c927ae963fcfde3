// The system log: file lines and tags, level mask against callbacks,
// rotation, many writers, callbacks that block or log, the process log's
// end and restart, the default logger, reading a log back.
#include "nr_api_log.h"
#include "file_size_limit.h"
#include "nr_api_res.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records every entry a log hands to it.
class RecordingCB : public nrSysLogCB {
public:
    int Message(unsigned int level, char* text) override
    {
        std::lock_guard guard(m_lock);
        m_entries.emplace_back(level, text);
        return 0;
    }
    void ShutDown() override { ++m_shutdowns; }

    std::vector<std::pair<unsigned int, std::string>> Entries()
    {
        std::lock_guard guard(m_lock);
        return m_entries;
    }
    bool Saw(const std::string& needle)
    {
        std::lock_guard guard(m_lock);
        for (const auto& e : m_entries)
            if (e.second.find(needle) != std::string::npos) return true;
        return false;
    }
    int Shutdowns() const { return m_shutdowns; }

private:
    std::mutex m_lock;
    std::vector<std::pair<unsigned int, std::string>> m_entries;
    std::atomic<int> m_shutdowns{0};
};

// Blocks inside Message until opened; counts its calls.
class GateCB : public nrSysLogCB {
public:
    int Message(unsigned int, char*) override
    {
        std::unique_lock guard(m_lock);
        ++m_calls;
        m_inside = true;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return m_open; });
        m_inside = false;
        return 0;
    }
    void ShutDown() override {}

    bool WaitInside()
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_inside; });
    }
    void Open()
    {
        std::lock_guard guard(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    int Calls()
    {
        std::lock_guard guard(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_open = false;
    int m_calls = 0;
};

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool FileHas(const std::string& path, const std::string& needle)
{
    return qvtest::ReadFile(path).find(needle) != std::string::npos;
}

// Text of a file line after time stamp and tag.
std::string TextOf(const std::string& line)
{
    return line.size() > 24 ? line.substr(24) : std::string();
}

// A process log on a scratch file, with a recording callback, for the tests
// that need one beside the logs they look at.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(nrSysLog::getInstance(), nullptr);
        m_system = std::make_unique<nrSysLog>();
        m_system->Init(m_dir.file("system.log").c_str(), &m_systemCB);
        ASSERT_EQ(nrSysLog::getInstance(), m_system.get());
    }
    void TearDown() override { m_system.reset(); }

    std::unique_ptr<nrSysLog> NewLog(const std::string& name, nrSysLogCB* cb = nullptr)
    {
        auto log = std::make_unique<nrSysLog>();
        log->Init(m_dir.file(name).c_str(), cb);
        return log;
    }
    // A log as a job's: every level to the file, entries held when a write
    // fails.
    std::unique_ptr<nrSysLog> HoldingLog(const std::string& name)
    {
        auto log = NewLog(name);
        log->SetFlags(nullptr);
        log->SetHoldOnFailure(true);
        return log;
    }

    qvtest::ScratchDir m_dir{"log"};
    RecordingCB m_systemCB;
    std::unique_ptr<nrSysLog> m_system;
};

TEST_F(LogTest, FileLinesCarryTimeTagAndTextAndReadBack)
{
    struct Case {
        unsigned int level;
        const char* text;
        const char* tag;
        unsigned int readLevel;
    };
    const Case cases[] = {
        {1, "disk full", "ERR", 1},     {2, "disk low", "WRN", 2},  {4, "started", "INF", 4},
        {8, "detail", "DBG", 8},        {16, "more detail", "DBG", 8}, {32, "TS:1", "PRG", 8},
        {64, "odd level", "DBG", 8},    {1, "", "ERR", 1},
    };
    const std::string path = m_dir.file("tags.log");
    auto log = NewLog("tags.log");
    log->SetFlags(nullptr);
    EXPECT_EQ(log->GetLevelMask(), 0xFFFFFFFFu);
    for (const Case& c : cases) log->Log(c.level, "%s", c.text);
    log->ProcessLog(2, nullptr);
    ASSERT_TRUE(qvtest::WaitFor([&] { return Lines(path).size() == std::size(cases) + 1; }));

    const std::regex stamp(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ([A-Z]{3}) (.*)$)");
    std::vector<std::string> lines = Lines(path);
    std::vector<nrLogMessage> back = log->GetLogEntries();
    ASSERT_EQ(back.size(), lines.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].tag + std::string(" ") + cases[i].text);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
        EXPECT_EQ(m[7].str(), cases[i].tag);
        const std::string text = *cases[i].text ? cases[i].text : "#??#";
        EXPECT_EQ(m[8].str(), text);
        EXPECT_EQ(back[i].getLevel(), cases[i].readLevel);
        EXPECT_EQ(back[i].getMessage(), text);
        EXPECT_EQ(back[i].getTimeString(), lines[i].substr(0, 19));
        tag_GTIME t = back[i].getTime();
        EXPECT_EQ(t.year, std::stoul(m[1].str()));
        EXPECT_EQ(t.month, std::stoul(m[2].str()));
        EXPECT_EQ(t.second, std::stoul(m[6].str()));
        EXPECT_GE(t.year, 2000u);
    }
    EXPECT_EQ(TextOf(lines.back()), "#??#");
}

TEST_F(LogTest, LevelMaskDecidesTheFileWhileCallbacksSeeEveryEntry)
{
    struct Case {
        const char* name;
        LogSettings settings;
        bool useSettings;
        unsigned int mask;
    };
    const Case cases[] = {
        {"default", {}, false, 1},
        {"all switches", {1, 1, 1, 1, 1, 5000}, true, 31},
        {"warnings and debugex", {0, 7, 0, 0, 1, 0}, true, 2 | 16},
        {"none", {0, 0, 0, 0, 0, 0}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("mask-") + std::to_string(&c - cases) + ".log";
        RecordingCB cb;
        {
            auto log = NewLog(name, &cb);
            if (c.useSettings) log->SetFlags(&c.settings);
            EXPECT_EQ(log->GetLevelMask(), c.mask);
            if (c.useSettings) {
                EXPECT_EQ(log->GetMaxLogSize(), c.settings.LogMaxFileSize);
            }
            for (unsigned int level : {1u, 2u, 4u, 8u, 16u, 32u}) log->Log(level, "level %u", level);
        }  // destruction writes what is still queued
        std::vector<std::string> expected;
        for (unsigned int level : {1u, 2u, 4u, 8u, 16u, 32u})
            if (level & c.mask) expected.push_back("level " + std::to_string(level));
        std::vector<std::string> written;
        for (const std::string& line : Lines(m_dir.file(name))) written.push_back(TextOf(line));
        EXPECT_EQ(written, expected);
        EXPECT_EQ(Exists(m_dir.file(name)), c.mask != 0) << "a log with nothing to write leaves its file alone";
        EXPECT_EQ(cb.Entries().size(), 6u);
        EXPECT_EQ(cb.Shutdowns(), 1);
    }

    // With the mask set from no settings, progress entries reach the file.
    // The mask applies when the writer takes an entry, so wait for that.
    RecordingCB seen;
    auto log = NewLog("progress.log", &seen);
    LogSettings all{1, 1, 1, 1, 1, 0};
    log->SetFlags(&all);
    log->Log(32, "%s", "hidden");
    ASSERT_TRUE(qvtest::WaitFor([&] { return seen.Saw("hidden"); }));
    log->SetFlags(nullptr);
    EXPECT_EQ(log->GetMaxLogSize(), 0u);  // null settings keep the size
    log->Log(32, "%s", "shown");
    log.reset();
    std::vector<std::string> lines = Lines(m_dir.file("progress.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" PRG shown"), std::string::npos);
}

TEST_F(LogTest, ProcessLogLevelFollowsItsMask)
{
    struct Case {
        LogSettings settings;
        unsigned int level;
        const char* name;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0}, 0, ""},           {{1, 0, 0, 0, 0, 0}, 1, "Error"},
        {{1, 1, 0, 0, 0, 0}, 2, "Warn"},       {{0, 0, 1, 0, 0, 0}, 4, "Info"},
        {{1, 0, 1, 1, 0, 0}, 8, "Debug"},      {{0, 0, 0, 0, 1, 0}, 16, "Debugex"},
    };
    for (const Case& c : cases) {
        m_system->SetFlags(&c.settings);
        EXPECT_EQ(nrSysLog::getLoggingLevel(), c.level);
        EXPECT_STREQ(nrSysLog::getLoggingLevelStr(), c.name);
    }
    m_system.reset();
    EXPECT_EQ(nrSysLog::getLoggingLevel(), 0u);
    EXPECT_STREQ(nrSysLog::getLoggingLevelStr(), "");
}

// Logs one line and waits until the writer has put it into the file, so
// that every line is a pass of its own.
void LogPass(nrSysLog& log, const std::string& path, const std::string& text)
{
    log.Log(1, "%s", text.c_str());
    ASSERT_TRUE(qvtest::WaitFor([&] { return FileHas(path, " ERR " + text + "\n"); })) << text;
}

TEST_F(LogTest, RotationKeepsNineNumberedCopiesNewestFirst)
{
    const std::string path = m_dir.file("rot.log");
    auto log = NewLog("rot.log");
    log->SetMaxLogSize(10);
    for (int pass = 1; pass <= 12; ++pass) LogPass(*log, path, "pass " + std::to_string(pass));

    ASSERT_EQ(Lines(path).size(), 1u);
    EXPECT_EQ(TextOf(Lines(path)[0]), "pass 12");
    for (int n = 1; n <= 9; ++n) {
        const std::string copy = path + "." + std::to_string(n);
        std::vector<std::string> lines = Lines(copy);
        ASSERT_EQ(lines.size(), 1u) << copy;
        EXPECT_EQ(TextOf(lines[0]), "pass " + std::to_string(12 - n)) << copy;
    }
    EXPECT_FALSE(Exists(path + ".10"));
}

TEST_F(LogTest, RotationHappensOnlyAboveTheMaximum)
{
    const std::string path = m_dir.file("edge.log");
    auto log = NewLog("edge.log");
    log->SetMaxLogSize(1u << 20);
    LogPass(*log, path, "first");
    const unsigned int size = static_cast<unsigned int>(qvtest::ReadFile(path).size());

    // Exactly at the maximum: appended to.
    log->SetMaxLogSize(size);
    LogPass(*log, path, "second");
    EXPECT_FALSE(Exists(path + ".1"));
    EXPECT_EQ(Lines(path).size(), 2u);

    // Above it: the file becomes copy 1 and the pass starts a new file.
    LogPass(*log, path, "third");
    ASSERT_TRUE(Exists(path + ".1"));
    EXPECT_EQ(Lines(path + ".1").size(), 2u);
    ASSERT_EQ(Lines(path).size(), 1u);
    EXPECT_EQ(TextOf(Lines(path)[0]), "third");

    // Size 0: never rotated.
    log->SetMaxLogSize(0);
    LogPass(*log, path, "fourth");
    EXPECT_EQ(Lines(path).size(), 2u);
    EXPECT_FALSE(Exists(path + ".2"));
}

TEST_F(LogTest, FailedRotationAppendsToTheLiveFileAndReports)
{
    const std::string path = m_dir.file("stuck.log");
    auto log = NewLog("stuck.log");
    log->SetMaxLogSize(10);
    LogPass(*log, path, "kept one");
    // Non-empty folders in place of every copy: none of them can be removed
    // or replaced, so the live file cannot move.
    for (int n = 1; n <= 9; ++n) {
        const std::string copy = path + "." + std::to_string(n);
        ASSERT_EQ(::mkdir(copy.c_str(), 0755), 0);
        ASSERT_TRUE(qvtest::WriteFile(copy + "/blocker", "x"));
    }
    LogPass(*log, path, "kept two");

    std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(TextOf(lines[0]), "kept one");
    EXPECT_EQ(TextOf(lines[1]), "kept two");
    EXPECT_TRUE(qvtest::WaitFor([&] { return m_systemCB.Saw("Error renaming " + path + " to " + path + ".1: "); }));
    EXPECT_TRUE(m_systemCB.Saw("Error removing " + path + ".9: "));
}

TEST_F(LogTest, EightThreadsLogEveryLineOnceAcrossRotatedFiles)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 12500;
    const std::string path = m_dir.file("busy.log");
    auto log = NewLog("busy.log");
    log->SetMaxLogSize(1u << 20);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) log->Log(1, "writer %d line %06d", t, i);
        });
    for (std::thread& th : threads) th.join();

    auto allLines = [&] {
        std::vector<std::string> all;
        for (int n = 9; n >= 1; --n)
            for (const std::string& l : Lines(path + "." + std::to_string(n))) all.push_back(l);
        for (const std::string& l : Lines(path)) all.push_back(l);
        return all;
    };
    ASSERT_TRUE(qvtest::WaitFor([&] { return allLines().size() >= kThreads * kPerThread; },
                                std::chrono::seconds(60)));
    // The live file reads back entry by entry.
    std::vector<nrLogMessage> back = log->GetLogEntries();
    EXPECT_EQ(back.size(), Lines(path).size());
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](const nrLogMessage& m) { return m.getLevel() == 1; }));
    log.reset();

    EXPECT_TRUE(Exists(path + ".1")) << "the log was expected to rotate";
    EXPECT_FALSE(Exists(path + ".10"));
    std::vector<int> next(kThreads, 0);
    size_t count = 0;
    for (const std::string& line : allLines()) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(TextOf(line).c_str(), "writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Each writer's lines appear once and in the order they were logged.
        ASSERT_EQ(i, next[t]) << line;
        ++next[t];
        ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(LogTest, CallbackRegistrationsAreCountedAndRemovedTogether)
{
    RecordingCB cb;
    const std::string path = m_dir.file("cb.log");
    auto log = NewLog("cb.log", &cb);
    log->AddCallBack(&cb);
    log->AddCallBack(nullptr);
    LogPass(*log, path, "twice");
    EXPECT_TRUE(qvtest::WaitFor([&] { return cb.Entries().size() == 2; }));
    log->RemoveCallBack(&cb);
    LogPass(*log, path, "not seen");
    EXPECT_EQ(cb.Entries().size(), 2u);
}

TEST_F(LogTest, RemovingARunningCallbackWaitsForItAndItIsNotCalledAgain)
{
    GateCB gate;
    const std::string path = m_dir.file("gate.log");
    auto log = NewLog("gate.log", &gate);
    log->Log(1, "%s", "blocked");
    ASSERT_TRUE(gate.WaitInside());

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        log->RemoveCallBack(&gate);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removed.load()) << "RemoveCallBack returned while the callback still ran";
    gate.Open();
    remover.join();
    EXPECT_TRUE(removed.load());

    LogPass(*log, path, "after removal");
    EXPECT_EQ(gate.Calls(), 1);
}

// Logs into its own log for every error it sees.
class EchoingCB : public nrSysLogCB {
public:
    nrSysLog* log = nullptr;
    int Message(unsigned int level, char* text) override
    {
        if (level == 1) log->Log(4, "seen: %s", text);
        return 0;
    }
    void ShutDown() override {}
};

TEST_F(LogTest, ACallbackMayLogIntoItsOwnLog)
{
    EchoingCB cb;
    const std::string path = m_dir.file("echoing.log");
    auto log = NewLog("echoing.log", &cb);
    cb.log = log.get();
    log->SetFlags(nullptr);
    log->Log(1, "%s", "original");
    ASSERT_TRUE(qvtest::WaitFor([&] { return FileHas(path, " INF seen: original\n"); }));
    EXPECT_TRUE(FileHas(path, " ERR original\n"));
}

TEST_F(LogTest, GetLogEntriesReturnsPendingEntriesAndReportsBadLines)
{
    // Keep the writer busy in another log's callback so that entries stay
    // queued.
    GateCB gate;
    auto busy = NewLog("busy-gate.log", &gate);
    busy->Log(1, "%s", "hold the writer");
    ASSERT_TRUE(gate.WaitInside());

    auto log = NewLog("pending.log");
    log->Log(2, "%s", "queued one");
    log->Log(8, "%s", "queued two");
    std::vector<nrLogMessage> back = log->GetLogEntries();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_STREQ(back[0].getMessage(), "queued one");
    EXPECT_EQ(back[0].getLevel(), 2u);
    EXPECT_EQ(back[1].getLevel(), 8u);
    gate.Open();

    // A file with a line that does not parse: the line comes back as a debug
    // entry holding the whole line, and the process log hears about it.
    const std::string bad = m_dir.file("bad.log");
    ASSERT_TRUE(qvtest::WriteFile(bad, "2016/03/05 14:07:09 WRN fine\nnot a log line\n2016/03/05 14:07:09 INF unfinished"));
    auto badLog = NewLog("bad.log");
    back = badLog->GetLogEntries();
    ASSERT_EQ(back.size(), 2u);  // the unfinished last line is not taken
    EXPECT_EQ(back[0].getLevel(), 2u);
    EXPECT_EQ(back[1].getLevel(), 8u);
    EXPECT_STREQ(back[1].getMessage(), "not a log line");
    EXPECT_TRUE(qvtest::WaitFor([&] { return m_systemCB.Saw("Error parsing log file; received 0 elements."); }));

    // Reading the process log's own file with a bad line does not hang.
    ASSERT_TRUE(qvtest::WriteFile(m_dir.file("system.log"), "broken\n"));
    back = m_system->GetLogEntries();
    ASSERT_GE(back.size(), 1u);
    EXPECT_STREQ(back[0].getMessage(), "broken");
}

TEST_F(LogTest, ClearLogDeletesOnlyTheLiveFile)
{
    const std::string path = m_dir.file("clear.log");
    auto log = NewLog("clear.log");
    log->SetMaxLogSize(10);
    LogPass(*log, path, "one");
    LogPass(*log, path, "two");
    ASSERT_TRUE(Exists(path + ".1"));
    log->ClearLog();
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(path + ".1"));
    EXPECT_TRUE(log->GetLogEntries().empty());
}

TEST_F(LogTest, AnUnwritableFileIsReportedToTheProcessLog)
{
    auto log = NewLog("no-such-folder/x.log");
    log->Log(1, "%s", "lost");
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return m_systemCB.Saw("Unable to process log entries to " + m_dir.file("no-such-folder/x.log") + ".");
    }));
}

// ---- writes that fail (a full disk: the file size limit) ----

// The texts of a file's lines after the padding of the size limit.
std::vector<std::string> TextsAfterPadding(const std::string& path)
{
    std::vector<std::string> texts;
    for (const std::string& line : Lines(path))
        if (line.empty() || line[0] != '#') texts.push_back(line.size() > 24 ? line.substr(24) : "(cut) " + line);
    return texts;
}

// A write that does not fit is cut back out of the file, whole lines and
// the part of one alike; a log that holds keeps the entries, shows them
// among its entries and writes them, in order and whole, with the first
// pass that can.
TEST_F(LogTest, AFailedWriteLeavesNoPartOfALineAndHeldEntriesLandInOrder)
{
    const std::string path = m_dir.file("held.log");
    auto log = HoldingLog("held.log");
    qvtest::FileSizeLimit full(path, 65536, 100);   // room for one line and part of the next
    ASSERT_TRUE(full.Ok());
    for (const char* text : {"first", "second", "third"}) log->Log(4, "%s %s", text, std::string(60, 'x').c_str());
    ASSERT_TRUE(qvtest::WaitFor([&] { return log->WriteError() == EFBIG; })) << log->WriteError();
    // The writer may take "first" alone, before the others are logged: it
    // fits and lands whole. The pass that fails leaves nothing of its own.
    const std::vector<std::string> landed = TextsAfterPadding(path);
    const std::string file = qvtest::ReadFile(path);
    ASSERT_LE(landed.size(), 1u) << "a part of the pass stayed in the file";
    if (landed.empty()) {
        EXPECT_EQ(file.size(), full.Size()) << "a part of the pass stayed in the file";
    } else {
        EXPECT_EQ(landed[0].rfind("first ", 0), 0u) << landed[0];
        EXPECT_EQ(file.back(), '\n') << "a part of a line stayed in the file";
    }
    std::vector<std::string> shown;
    for (const nrLogMessage& m : log->GetLogEntries())
        if (m.getMessage()[0] != '#') shown.push_back(m.getMessage());
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].rfind("first ", 0), 0u);
    EXPECT_EQ(shown[2].rfind("third ", 0), 0u);

    uint64_t seq = 0;
    EXPECT_EQ(log->WriteNow(32, {"fourth"}, true, &seq), EFBIG);
    EXPECT_LT(log->WrittenSeq(), seq);
    full.Lift();
    EXPECT_EQ(log->WriteNow(32, {}, true), 0);
    EXPECT_EQ(log->WriteError(), 0);
    EXPECT_GE(log->WrittenSeq(), seq);
    const std::vector<std::string> texts = TextsAfterPadding(path);
    ASSERT_EQ(texts.size(), 4u);
    const char* order[] = {"first ", "second ", "third ", "fourth"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(texts[i].rfind(order[i], 0), 0u) << texts[i];
    EXPECT_EQ(log->DroppedLines(), 0u);
}

// A log that does not hold gives up what failed, counts it, and reports
// the failure once when it starts; it leaves the file whole.
TEST_F(LogTest, WithoutHoldAFailedWriteIsGivenUpCountedAndReportedOnce)
{
    const std::string path = m_dir.file("plain.log");
    auto log = NewLog("plain.log");
    qvtest::FileSizeLimit full(path, 65536, 30);
    ASSERT_TRUE(full.Ok());
    const std::string report = "Unable to process log entries to " + path + ".";
    log->Log(1, "%s", "lost one, which does not fit");
    ASSERT_TRUE(qvtest::WaitFor([&] { return log->DroppedLines() == 1 && m_systemCB.Saw(report); }));
    log->Log(1, "%s", "lost two, which does not fit either");
    ASSERT_TRUE(qvtest::WaitFor([&] { return log->DroppedLines() == 2; }));
    EXPECT_EQ(qvtest::ReadFile(path).size(), full.Size());
    full.Lift();
    LogPass(*log, path, "kept");
    EXPECT_EQ(TextsAfterPadding(path), std::vector<std::string>{"kept"});
    EXPECT_EQ(log->WriteError(), 0);
    size_t reports = 0;
    for (const auto& entry : m_systemCB.Entries()) reports += entry.second == report ? 1 : 0;
    EXPECT_EQ(reports, 1u);
}

// A snapshot written with WriteNow without `keep` is given up when it fails
// (a later one replaces it); what was held before it keeps its place, and
// so do kept entries after it.
TEST_F(LogTest, ASnapshotThatFailsIsGivenUpWhileHeldEntriesKeepTheirPlace)
{
    const std::string path = m_dir.file("snap.log");
    auto log = HoldingLog("snap.log");
    qvtest::FileSizeLimit full(path);
    ASSERT_TRUE(full.Ok());
    log->Log(2, "%s", "for people");
    ASSERT_TRUE(qvtest::WaitFor([&] { return log->WriteError() == EFBIG; }));
    EXPECT_EQ(log->WriteNow(4, {"STA BEGIN", "STA END:0"}, false), EFBIG);
    uint64_t seq = 0;
    EXPECT_EQ(log->WriteNow(32, {"TS:00000001 TM:00000010 SR:a"}, true, &seq), EFBIG);
    full.Lift();
    EXPECT_EQ(log->WriteNow(32, {}, true), 0);
    EXPECT_EQ(TextsAfterPadding(path), (std::vector<std::string>{"for people", "TS:00000001 TM:00000010 SR:a"}));
    EXPECT_GE(log->WrittenSeq(), seq);
}

// The texts of a big WriteNow, as a job's state block gives them: some
// rows left out, an empty one, and more than a megabyte in all (the lines
// are made into the file's text in pieces of about that).
struct BigWrite {
    static constexpr size_t kCount = 40000;
    static bool Text(size_t i, std::string& out)
    {
        if (i % 997 == 3) return false;
        if (i == 5) return true;   // empty: written as "#??#"
        char line[96];
        std::snprintf(line, sizeof line, "STA TS:%08zX %08X %s", i, static_cast<unsigned>(i * 7), "0A0B0C0D0E0F0102");
        out = line;
        return true;
    }
    static std::vector<std::string> Expected()
    {
        std::vector<std::string> texts;
        std::string out;
        for (size_t i = 0; i < kCount; ++i) {
            out.clear();
            if (Text(i, out)) texts.push_back(out.empty() ? "#??#" : out);
        }
        return texts;
    }
};

// A big write reads back line for line, in order, under one time stamp and
// its level's tag: in the file, among the log's entries, and in the
// callbacks, which see each line as an entry of its own.
TEST_F(LogTest, ABigWriteNowReadsBackLineForLine)
{
    const std::string path = m_dir.file("block.log");
    RecordingCB cb;
    auto log = NewLog("block.log", &cb);
    log->SetFlags(nullptr);
    const std::vector<std::string> expected = BigWrite::Expected();
    uint64_t seq = 0;
    ASSERT_EQ(log->WriteNow(4, BigWrite::kCount, &BigWrite::Text, false, &seq), 0);
    EXPECT_GE(log->WrittenSeq(), seq);

    EXPECT_GT(qvtest::ReadFile(path).size(), size_t(2) << 20) << "more than two pieces";
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(TextOf(lines[i]), expected[i]) << "line " << i;
        ASSERT_EQ(lines[i].substr(0, 24), lines[0].substr(0, 24)) << "line " << i;
    }
    EXPECT_EQ(lines[0].substr(20, 4), "INF ");
    const std::vector<nrLogMessage> back = log->GetLogEntries();
    ASSERT_EQ(back.size(), expected.size());
    for (size_t i = 0; i < back.size(); ++i) {
        ASSERT_EQ(back[i].getMessage(), expected[i]) << "entry " << i;
        ASSERT_EQ(back[i].getLevel(), 4u) << "entry " << i;
    }
    std::vector<std::string> seen;
    for (const auto& entry : cb.Entries())
        if (entry.first == 4) seen.push_back(entry.second);
    EXPECT_EQ(seen, expected);
}

// A big write that the disk takes only part of is cut back out of the file
// whole and counted as not written. Kept, it is held, shown among the
// entries, and written once, whole and in its place, by the first pass that
// can; not kept (a state block that a later one replaces), it is given up
// whole, and nothing of it reaches the file later.
TEST_F(LogTest, ABigWriteThatFailsMidwayIsHeldOrGivenUpWhole)
{
    const std::vector<std::string> expected = BigWrite::Expected();
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        const std::string name = keep ? "midway-kept.log" : "midway-given-up.log";
        const std::string path = m_dir.file(name);
        auto log = HoldingLog(name);
        qvtest::FileSizeLimit full(path, 65536, size_t(3) << 19);   // a piece and a half
        ASSERT_TRUE(full.Ok());
        log->Log(2, "%s", "before");
        ASSERT_TRUE(qvtest::WaitFor([&] { return log->WriteError() == 0 && FileHas(path, " WRN before\n"); }));
        const size_t before = qvtest::ReadFile(path).size();
        uint64_t seq = 0;
        EXPECT_EQ(log->WriteNow(32, BigWrite::kCount, &BigWrite::Text, keep, &seq), EFBIG);
        EXPECT_EQ(qvtest::ReadFile(path).size(), before) << "a part of the block stayed in the file";
        if (keep) {
            EXPECT_LT(log->WrittenSeq(), seq);
            std::vector<std::string> shown;
            for (const nrLogMessage& m : log->GetLogEntries())
                if (m.getMessage() != std::string(99, '#')) shown.push_back(m.getMessage());
            ASSERT_EQ(shown.size(), expected.size() + 1);
            EXPECT_EQ(shown.front(), "before");
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), shown.begin() + 1));
        }
        // Still full: a kept block goes first, so the next pass fails as
        // well and writes nothing (a pass of this thread: one of the
        // writer's thread could be amid its own write when the file is read).
        EXPECT_EQ(log->WriteNow(2, {"after"}, true), keep ? EFBIG : 0);
        if (keep) {
            EXPECT_EQ(qvtest::ReadFile(path).size(), before);
        }
        full.Lift();
        EXPECT_EQ(log->WriteNow(32, {}, true), 0);
        EXPECT_EQ(log->WriteError(), 0);
        EXPECT_GE(log->WrittenSeq(), seq);
        std::vector<std::string> want{"before"};
        if (keep) want.insert(want.end(), expected.begin(), expected.end());
        want.push_back("after");
        EXPECT_EQ(TextsAfterPadding(path), want);
        EXPECT_EQ(log->DroppedLines(), 0u);
    }
}

// Held entries that Log queued go beyond kHeldLines oldest first; those
// WriteNow keeps are never given up.
TEST_F(LogTest, HeldEntriesBeyondTheLimitGoOldestFirstButKeptOnesStay)
{
    const std::string path = m_dir.file("many.log");
    auto log = HoldingLog("many.log");
    qvtest::FileSizeLimit full(path);
    ASSERT_TRUE(full.Ok());
    ASSERT_EQ(log->WriteNow(32, {"kept"}, true), EFBIG);
    const size_t extra = 5;
    for (size_t n = 1; n <= nrSysLog::kHeldLines + extra; ++n) log->Log(4, "line %zu", n);
    EXPECT_EQ(log->WriteNow(32, {}, true), EFBIG);
    EXPECT_EQ(log->DroppedLines(), extra);
    full.Lift();
    EXPECT_EQ(log->WriteNow(32, {}, true), 0);
    const std::vector<std::string> texts = TextsAfterPadding(path);
    ASSERT_EQ(texts.size(), nrSysLog::kHeldLines + 1);
    EXPECT_EQ(texts[0], "kept");
    EXPECT_EQ(texts[1], "line " + std::to_string(extra + 1));
    EXPECT_EQ(texts.back(), "line " + std::to_string(nrSysLog::kHeldLines + extra));
}

// Clearing the log gives up what was held for the file it deletes.
TEST_F(LogTest, ClearLogGivesUpTheHeldEntries)
{
    const std::string path = m_dir.file("cleared.log");
    auto log = HoldingLog("cleared.log");
    qvtest::FileSizeLimit full(path);
    ASSERT_TRUE(full.Ok());
    ASSERT_EQ(log->WriteNow(32, {"before the clear"}, true), EFBIG);
    log->ClearLog();
    EXPECT_EQ(log->WriteError(), 0);
    full.Lift();
    LogPass(*log, path, "after the clear");
    EXPECT_EQ(TextsAfterPadding(path), std::vector<std::string>{"after the clear"});
}

TEST_F(LogTest, MessagesByNumberTakeTheirTextFromTheResources)
{
    const std::string res = m_dir.file("msgs.dat");
    ASSERT_TRUE(qvtest::WriteFile(res, "enum X\n{\nA = 5000, // Job %s has %d tasks\n"));
    const std::string path = m_dir.file("bynumber.log");
    auto log = NewLog("bynumber.log");

    log->Log(1, 5000, "render", 12);  // no resource manager alive yet
    static int owner;
    nrResAttach(reinterpret_cast<const nrSystemPath*>(&owner), nullptr);
    ASSERT_NE(nrResManager(), nullptr);
    ASSERT_TRUE(nrResManager()->Init(res.c_str(), 0));
    log->Log(1, 5000, "render", 12);
    log->Log(1, 5001);
    nrResDetach(reinterpret_cast<const nrSystemPath*>(&owner));
    EXPECT_EQ(nrResManager(), nullptr);
    log.reset();

    std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(TextOf(lines[0]), "@#$ missing message: 5000 $#@");
    EXPECT_EQ(TextOf(lines[1]), "Job render has 12 tasks");
    EXPECT_EQ(TextOf(lines[2]), "@#$ missing message: 5001 $#@");
}

TEST(LogLifecycle, EndingTheProcessLogWritesEverythingThenLogComplete)
{
    qvtest::ScratchDir dir("life");
    const std::string path = dir.file("first.log");
    RecordingCB cb;
    {
        nrSysLog first;
        ASSERT_EQ(nrSysLog::getInstance(), &first);
        first.Init(path.c_str(), &cb);
        LogSettings settings{1, 1, 1, 0, 0, 0};
        first.SetFlags(&settings);
        for (int i = 0; i < 5000; ++i) first.Log(1, "entry %d", i);
    }
    EXPECT_EQ(nrSysLog::getInstance(), nullptr);
    std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 5001u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(TextOf(lines[i]), "entry " + std::to_string(i));
    EXPECT_NE(lines.back().find(" INF Log Complete."), std::string::npos);
    EXPECT_TRUE(cb.Saw("Log Complete."));
    EXPECT_EQ(cb.Shutdowns(), 1);

    // The next log becomes the process log and has a writer of its own.
    const std::string second = dir.file("second.log");
    nrSysLog next;
    EXPECT_EQ(nrSysLog::getInstance(), &next);
    next.Init(second.c_str(), nullptr);
    next.Log(1, "%s", "written by the new writer");
    EXPECT_TRUE(qvtest::WaitFor([&] { return FileHas(second, " ERR written by the new writer\n"); }));
}

TEST(LogLifecycle, LogsThatOutliveTheProcessLogStillWrite)
{
    qvtest::ScratchDir dir("outlive");
    auto process = std::make_unique<nrSysLog>();
    process->Init(dir.file("process.log").c_str(), nullptr);
    auto job = std::make_unique<nrSysLog>();
    job->Init(dir.file("job.log").c_str(), nullptr);
    job->SetFlags(nullptr);
    process.reset();
    EXPECT_EQ(nrSysLog::getInstance(), nullptr);

    job->Log(4, "%s", "after the process log");
    EXPECT_TRUE(FileHas(dir.file("job.log"), " INF after the process log\n"));
}

TEST(LogGlobal, WithoutAProcessLogGoesToTheDefaultLogger)
{
    ASSERT_EQ(nrSysLog::getInstance(), nullptr);
    testing::internal::CaptureStdout();
    nrSysLog::GlobalLog(2, "disk %s", "low");
    nrSysLog::GlobalLog(1, "%s", "disk full");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WRN: disk low\nERR: disk full\n");

    RecordingCB cb;
    QV_SetDefaultLoggerCB(&cb);
    testing::internal::CaptureStdout();
    nrSysLog::GlobalLog(4, "to the %s", "callback");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    QV_SetDefaultLoggerCB(nullptr);
    auto entries = cb.Entries();
    ASSERT_EQ(entries.size(), 1u);  // called in this thread, at once
    EXPECT_EQ(entries[0].first, 4u);
    EXPECT_EQ(entries[0].second, "to the callback");

    // With a process log, the process log takes it.
    RecordingCB logCB;
    qvtest::ScratchDir dir("global");
    {
        nrSysLog process;
        process.Init(dir.file("p.log").c_str(), &logCB);
        testing::internal::CaptureStdout();
        nrSysLog::GlobalLog(1, "%s", "to the log");
        EXPECT_TRUE(qvtest::WaitFor([&] { return logCB.Saw("to the log"); }));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_TRUE(FileHas(dir.file("p.log"), " ERR to the log\n"));
}

TEST(LogGlobal, LongTextsAreCutTo1023Characters)
{
    qvtest::ScratchDir dir("long");
    {
        nrSysLog log;
        log.Init(dir.file("long.log").c_str(), nullptr);
        log.Log(1, "%s", std::string(5000, 'x').c_str());
    }
    std::vector<std::string> lines = Lines(dir.file("long.log"));
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), std::string(1023, 'x'));
}

TEST(LogProcess, DisabledDefaultLoggerAndEchoToTheShell)
{
    struct Case {
        const char* env;
        const char* mode;
        std::vector<std::string> want;     // texts printed, in order
        std::vector<std::string> notWant;
    };
    const Case cases[] = {
        {"", "disable", {"WRN: before", "with log: kept"}, {"dropped"}},
        {"TS_MSG_ECHO_TO_SHELL=INFO", "echo",
         {" ERR level 1", " WRN level 2", " INF level 4"},
         {"level 8", "level 16", "level 32", "WARNING"}},
        {"TS_MSG_ECHO_TO_SHELL=loud", "echo",
         {"WARNING: Unknown message level: 'loud'; defaulting to info.", " INF level 4"},
         {"level 8"}},
        {"TS_MSG_ECHO_TO_SHELL=", "echo",
         {"WARNING: Unknown message level: ''; defaulting to info."}, {"level 8"}},
        {"TS_MSG_ECHO_TO_SHELL=debugex", "echo", {" DBG level 8", " DBG level 16"}, {"level 32"}},
        {"", "echo", {}, {"level"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " " + c.mode);
        qvtest::ScratchDir dir("tool");
        std::string out;
        std::string cmd = std::string("env -u TS_MSG_ECHO_TO_SHELL ") + c.env + " " +
                          qvtest::ToolPath("nr_log_tool") + " " + c.mode + " " + dir.path() + " 2>&1";
        ASSERT_EQ(qvtest::RunCommand(cmd, &out), 0) << out;
        for (const std::string& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
        for (const std::string& w : c.notWant) EXPECT_EQ(out.find(w), std::string::npos) << w << "\n" << out;
        const size_t warn = out.find("WARNING");
        if (warn != std::string::npos) {
            EXPECT_EQ(out.find("WARNING", warn + 1), std::string::npos) << out;
        }
    }
}

TEST(LogMessage, ParsesFileLines)
{
    struct Case {
        const char* line;
        int fields;
        unsigned int level;
        const char* text;
    };
    const Case cases[] = {
        {"2016/03/05 14:07:09 WRN disk low", 7, 2, "disk low"},
        {"2016/03/05 14:07:09 err lower case", 7, 1, "lower case"},
        {"2016/03/05 14:07:09 Inf  two blanks", 7, 4, " two blanks"},
        {"2016/03/05 14:07:09 PRG TS:00000001", 7, 8, "TS:00000001"},
        {"2016/03/05 14:07:09 XYZ other tag", 7, 8, "other tag"},
        {"2016/03/05 14:07:09 DBG", 7, 8, ""},
        {"2016/03/05 14:07:09 ", 6, 8, "2016/03/05 14:07:09 "},
        {"2016/03/05 14:07", 5, 8, "2016/03/05 14:07"},
        {"2016/03", 2, 8, "2016/03"},
        {"plain words", 0, 8, "plain words"},
        {"", 0, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        nrLogMessage m;
        EXPECT_EQ(nrLogMessage::Parse(c.line, &m), c.fields);
        EXPECT_EQ(m.getLevel(), c.level);
        EXPECT_STREQ(m.getMessage(), c.text);
        if (c.fields == 7) {
            EXPECT_EQ(m.getTimeString(), "2016/03/05 14:07:09");
            EXPECT_EQ(m.getTime().hour, 14u);
        } else {
            EXPECT_EQ(m.getTime().year, 0u);
        }
    }
    nrLogMessage made(2, "disk low");
    nrLogMessage parsed(made.toFileEntry().c_str());
    EXPECT_EQ(parsed.toFileEntry(), made.toFileEntry());
    EXPECT_EQ(parsed.getLevel(), 2u);
}

}  // namespace
