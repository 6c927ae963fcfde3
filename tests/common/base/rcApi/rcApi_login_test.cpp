// The login record: its checksum (pinned to standard CRC-32 values worked
// out apart from this code), its text form both ways, what a tampered
// record does, and the serial counter under several threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msg_capture.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcConnectionInfo.h"
#include "network_layer.h"

using namespace Vennic;

namespace {

// A record text with the fields given, "IntCRC" as given.
std::string recordText(const std::string& user, const std::string& host, const std::string& ip, int serial,
                       int timestamp, int crc, const char* group = nullptr)
{
    // The empty password is fixed here, and there is no uuid field. A checksum meant to match this
    // text must therefore be computed with "" for the password and null for the uuid.
    rcAttrStream s;
    s.addStringValue("StrUserName", user);
    if (group) s.addStringValue("StrGroupName", group);
    s.addStringValue("StrPassword", "");
    s.addStringValue("StrProcessName", "prog");
    s.addIntValue("IntProcessId", 77);
    s.addStringValue("StrHostName", host);
    s.addStringValue("StrIpAddr", ip);
    s.addIntValue("IntSerial", serial);
    s.addIntValue("IntTimestamp", timestamp);
    s.addIntValue("IntCRC", crc);
    return s.str();
}

}  // namespace

TEST(RcLogin, ChecksumIsStandardCrc32WithRestartOnEmptyFields)
{
    // Group and uuid go in by pointer, so null can say "none". Here both are given, yet they come
    // before the empty password and leave no trace in the first value.
    const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const std::string group = "staff";
    // The empty password restarts the running value, so only the address,
    // the time and the serial count here.
    EXPECT_EQ(rcConnectionInfo::computeChecksum("alice", &group, &uuid, "node7", "", "10.0.0.5", 1700000000, 42),
              0x44fcf7d6u);
    // With a password that is not empty nothing restarts the value, so the user and host names
    // count as well as the address, time and serial.
    EXPECT_EQ(rcConnectionInfo::computeChecksum("alice", nullptr, nullptr, "node7", "pw", "10.0.0.5", 1700000000, 42),
              0xcbc8739au);
    // An empty user name starts the value afresh at the next field.
    EXPECT_EQ(rcConnectionInfo::computeChecksum("", nullptr, nullptr, "node7", "pw", "10.0.0.5", 1700000000, 42),
              0x2918b9c2u);
}

TEST(RcLogin, WrittenRecordParsesBackValidWithEveryField)
{
    rcConnectionInfo mine;
    mine.fillProcessInfo(nullptr, "claimed-name");
    // A fixed time gives the check after parsing a known number instead of the clock's.
    mine.setTimestamp(1234);
    const std::string text = mine.write();

    rcAttrStream s(text);
    // Starting from "unset" shows that the empty password was really written and read, not just
    // left out of the record.
    std::string password = "unset";
    ASSERT_TRUE(s.getStringValue("StrPassword", password));
    EXPECT_EQ(password, "");  // never filled

    // Parsing recomputes the checksum from the fields read, so isValid covers both the writing and
    // the reading side.
    rcConnectionInfo got(text.c_str(), nullptr);
    EXPECT_TRUE(got.isValid());
    EXPECT_STREQ(got.getUserName(), "claimed-name");
    EXPECT_EQ(got.getSerial(), mine.getSerial());
    EXPECT_EQ(got.getTimestamp(), 1234u);
    // The record is written and read in the same process, so its process id must be the test's
    // own.
    EXPECT_EQ(got.getProcessId(), static_cast<int>(getpid()));
    EXPECT_STREQ(got.getHostName(), mine.getHostName());
    EXPECT_STREQ(got.getGroupName(), mine.getGroupName());
    EXPECT_STREQ(got.getIpAddr(), "0.0.0.0");
}

TEST(RcLogin, DefaultClaimIsTheEffectiveUser)
{
    rcConnectionInfo mine;
    mine.fillProcessInfo(nullptr);
    rcConnectionInfo got(mine.write(), nullptr);
    EXPECT_TRUE(got.isValid());
    // The account running the test differs between machines, so the test can only rule out the two
    // texts that would mean no name was found.
    EXPECT_STRNE(got.getUserName(), "undefined");
    EXPECT_STRNE(got.getUserName(), "");
}

TEST(RcLogin, TamperedCoveredFieldsFailAndUncoveredOnesPass)
{
    // Mind the order: computeChecksum takes the time before the serial (99, 5), while recordText
    // takes the serial before the time (5, 99).
    const uint32_t good = rcConnectionInfo::computeChecksum("bob", nullptr, nullptr, "h1", "", "10.1.1.1", 99, 5);
    // The record stores the checksum as a signed int. The cast keeps the 32 bits, so values from
    // 0x80000000 upwards appear as negative numbers in the text.
    const int crc = static_cast<int>(good);
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    } cases[] = {
        {"untouched", recordText("bob", "h1", "10.1.1.1", 5, 99, crc), true},
        {"address changed", recordText("bob", "h1", "10.1.1.2", 5, 99, crc), false},
        {"serial changed", recordText("bob", "h1", "10.1.1.1", 6, 99, crc), false},
        {"time changed", recordText("bob", "h1", "10.1.1.1", 5, 100, crc), false},
        {"checksum changed", recordText("bob", "h1", "10.1.1.1", 5, 99, crc + 1), false},
        // A group the checksum did not cover now counts, but the empty
        // password after it restarts the value: still the same checksum.
        {"group added", recordText("bob", "h1", "10.1.1.1", 5, 99, crc, "wheel"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rcConnectionInfo got(c.text.c_str(), nullptr);
        EXPECT_EQ(got.isValid(), c.valid);
    }
}

TEST(RcLogin, ChecksumFailureIsLoggedWithSerialAndAge)
{
    // The capture must exist before the record is parsed, because the constructor itself logs the
    // failure.
    vtest::MsgCapture capture;
    // Serial 31 is what the log lines must show in brackets, time 0 is the logged timestamp, and 1
    // is a checksum that does not fit these fields.
    rcConnectionInfo got(recordText("bob", "h1", "10.1.1.1", 31, 0, 1).c_str(), nullptr);
    EXPECT_FALSE(got.isValid());
    EXPECT_EQ(capture.count("Unable to establish connection [31]: checksum failed."), 1) << capture.all();
    // The age depends on the clock, so the expected text stops just before its number.
    EXPECT_EQ(capture.count("Connection [31] Timestamp: 0 Age: "), 1) << capture.all();
}

TEST(RcLogin, MissingFieldsAreReportedAndFailTheChecksum)
{
    vtest::MsgCapture capture;
    // One well-formed field, with 3 as the length of "bob", and nothing else. Several fields are
    // missing, but the syntax error is logged once for the record.
    rcConnectionInfo got("StrUserName 3 bob", nullptr);
    EXPECT_FALSE(got.isValid());
    EXPECT_EQ(capture.count("Syntax error while parsing connection information"), 1) << capture.all();
}

TEST(RcLogin, MergeKeepsOwnSerialAndGroupStaysUndefinedWithoutOne)
{
    rcConnectionInfo server;
    EXPECT_STREQ(server.getGroupName(), "undefined");
    // Read before the merge, to compare with afterwards: the received serial 900 must not replace
    // it.
    const uint32_t own = server.getSerial();
    uint32_t crc = rcConnectionInfo::computeChecksum("carol", nullptr, nullptr, "h2", "", "10.2.2.2", 7, 900);
    rcConnectionInfo received(recordText("carol", "h2", "10.2.2.2", 900, 7, static_cast<int>(crc)).c_str(), nullptr);
    ASSERT_TRUE(received.isValid());
    // Differs from the received time 7, so the check below shows that the merge keeps the server's
    // own time too.
    server.setTimestamp(555);
    server.merge(received, nullptr);
    EXPECT_TRUE(server.isValid());
    EXPECT_EQ(server.getSerial(), own);
    EXPECT_EQ(server.getTimestamp(), 555u);
    EXPECT_STREQ(server.getUserName(), "carol");
    EXPECT_STREQ(server.getGroupName(), "undefined");
    // The merged record carries a checksum of its own fields.
    rcConnectionInfo again(server.write(), nullptr);
    // The merged record has its own serial and time 555 in place of 900 and 7. Passing on the
    // received checksum would fail here, so write has to compute a new one.
    EXPECT_TRUE(again.isValid());
}

TEST(RcLogin, SerialsStayDistinctAcrossThreads)
{
    constexpr int kThreads = 8, kEach = 5000;
    // The outer vector gets its full size before the threads start and each thread appends only to
    // its own inner vector, so no lock is needed. A lock here could also hide a race in the serial
    // counter.
    std::vector<std::vector<uint32_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t] {
            // A fresh temporary record per round draws one serial from the shared counter.
            for (int i = 0; i < kEach; ++i) seen[t].push_back(rcConnectionInfo().getSerial());
        });
    // The vectors may be read only after the joins, when no thread writes to them any more.
    for (auto& th : threads) th.join();
    std::set<uint32_t> all;
    for (const auto& v : seen) all.insert(v.begin(), v.end());
    // A set drops duplicates, so one serial handed out twice would leave fewer than 8 * 5000 =
    // 40000 entries.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}
