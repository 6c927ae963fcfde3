// The manager's request parser, line reader, reply lines, allowed-peer list
// and change records, without a running manager.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "g_inet.h"
#include "nr_mgr_access.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_protocol.h"
#include "g_wakepipe.h"

namespace {

struct ParseCase {
    const char* line;
    int verb;
    int object;
    const char* value;
    const char* extra;
};

TEST(MgrCmdParser, SplitsWordsAndLooksThemUp)
{
    const ParseCase cases[] = {
        {"get job 12", MGR_VERB_GET, MGR_OBJ_JOB, "12", ""},
        {"GET JOB 12", MGR_VERB_GET, MGR_OBJ_JOB, "12", ""},
        {"new jobserver 5 00A1B2c3D4E5F607", MGR_VERB_NEW, MGR_OBJ_JOBSERVER, "5", "00A1B2c3D4E5F607"},
        {"  set\tcompress   YES  ", MGR_VERB_SET, MGR_OBJ_COMPRESS, "yes", ""},
        {"new jobdepend 5 7 ignored words", MGR_VERB_NEW, MGR_OBJ_JOBDEPEND, "5", "7"},
        {"frobnicate job", MGR_VERB_NONE, MGR_OBJ_JOB, "", ""},
        {"get frobnicate", MGR_VERB_GET, MGR_OBJ_NONE, "", ""},
        {"new ", MGR_VERB_NEW, MGR_OBJ_NONE, "", ""},
        {"gets job", MGR_VERB_NONE, MGR_OBJ_JOB, "", ""},
        {"get srvwlist", MGR_VERB_GET, MGR_OBJ_SRVWLIST, "", ""},
        {"get jobsrverrorlst", MGR_VERB_GET, MGR_OBJ_JOBSRVERRORLST, "", ""},
        {"kill", MGR_VERB_KILL, MGR_OBJ_NONE, "", ""},
        {"get job 1\r\nset prompt off\r\n", MGR_VERB_GET, MGR_OBJ_JOB, "1", ""},
        {"get job 1\nset prompt off", MGR_VERB_GET, MGR_OBJ_JOB, "1", ""},
    };
    MgrCmdParser p;
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.line);
        p.SetRequest(c.line, std::strlen(c.line));
        ASSERT_TRUE(p.ParseCmd());
        EXPECT_EQ(p.Command(), c.verb);
        EXPECT_EQ(p.SubCommand(), c.object);
        EXPECT_STREQ(p.valueWord.Data() ? p.valueWord.Data() : "", c.value);
        EXPECT_STREQ(p.extraWord.Data() ? p.extraWord.Data() : "", c.extra);
    }
}

TEST(MgrCmdParser, EveryTableRowIsFoundByItsName)
{
    for (int i = 0; i < MGR_OBJ_COUNT; ++i) {
        if (i == MGR_OBJ_NONE) {
            EXPECT_STREQ(MgrObjectName(i), "");
            continue;
        }
        EXPECT_EQ(MgrLookupObject(MgrObjectName(i)), i) << MgrObjectName(i);
    }
    for (int i = 0; i < MGR_VERB_NONE; ++i)
        EXPECT_EQ(MgrLookupVerb(MgrVerbName(i)), i);
    EXPECT_EQ(MgrLookupObject(""), MGR_OBJ_NONE);
    EXPECT_EQ(MgrLookupVerb(""), MGR_VERB_NONE);
}

TEST(MgrCmdParser, OnOffAndCountWords)
{
    struct Case {
        const char* value;
        bool on;
        int count;
    } const cases[] = {
        {"yes", true, 0},     {"YES", true, 0},       {"1", true, 1},     {"on", true, 0},
        {"onward", true, 0},  {"of", false, 0},       {"off", false, 0},  {"", false, 0},
        {"0", false, 0},      {"123abc", true, 123},  {"x12", false, 0},  {"-5", false, 0},
        {"10485760", true, 10485760},
        {"99999999999999999999", false, 2147483647},
    };
    MgrCmdParser p;
    for (const Case& c : cases) {
        std::string line = std::string("set compress ") + c.value;
        SCOPED_TRACE(line);
        p.SetRequest(line.data(), line.size());
        ASSERT_TRUE(p.ParseCmd());
        EXPECT_EQ(p.GetSet(), c.on);
        EXPECT_EQ(p.DataSize(), c.count);
    }
}

TEST(MgrCmdParser, OverlongWordIsRefused)
{
    MgrCmdParser p;
    std::string line = "get " + std::string(1024, 'a');
    p.SetRequest(line.data(), line.size());
    EXPECT_FALSE(p.ParseCmd());
    EXPECT_EQ(p.Command(), MGR_VERB_NONE);
    line = "get " + std::string(1023, 'a');
    p.SetRequest(line.data(), line.size());
    EXPECT_TRUE(p.ParseCmd());
    EXPECT_EQ(p.objectWord.Length(), 1023);
}

// The lines a reader makes of `bytes` arriving in pieces of `step` bytes
// (each piece fed until the reader has taken all of it, as the session
// does with what it has looked at); an over-long line is "<overlong>".
std::vector<std::string> ReadLines(const std::string& bytes, size_t step)
{
    MgrLineReader r;
    std::vector<std::string> lines;
    for (size_t at = 0; at < bytes.size();) {
        size_t piece = std::min(step, bytes.size() - at);
        size_t used = 0;
        MgrLineReader::Result result = r.Feed(bytes.data() + at, piece, used);
        EXPECT_GE(used, 1u);
        EXPECT_LE(used, piece);
        at += used;
        if (result == MgrLineReader::Line)
            lines.push_back(r.Text());
        else if (result == MgrLineReader::Overlong)
            lines.push_back("<overlong>");
    }
    return lines;
}

// The same lines made by a plain split: CR, LF and CR LF each end a line.
std::vector<std::string> SplitLines(const std::string& bytes)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c != '\r' && c != '\n') {
            line.push_back(c);
            continue;
        }
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
        lines.push_back(line.size() > MGR_LINE_MAX ? "<overlong>" : line);
        line.clear();
    }
    return lines;
}

TEST(MgrLineReader, LineEndsAndWhatFollowsThem)
{
    MgrLineReader r;
    size_t used = 0;
    // CR, LF and CR LF all end a line; the bytes after the line are not
    // taken.
    EXPECT_EQ(r.Feed("get job 1\r", 10, used), MgrLineReader::Line);
    EXPECT_EQ(r.Text(), "get job 1");
    EXPECT_EQ(used, 10u);
    // The LF of the CR LF pair in the next bytes is not an empty line.
    EXPECT_EQ(r.Feed("\nexit\n", 6, used), MgrLineReader::Line);
    EXPECT_EQ(r.Text(), "exit");
    EXPECT_EQ(used, 6u);
    EXPECT_EQ(r.Feed("set prompt off\r\nget job 2\r\n", 27, used), MgrLineReader::Line);
    EXPECT_EQ(r.Text(), "set prompt off");
    EXPECT_EQ(used, 16u);
    EXPECT_EQ(r.Feed("get job 2\r\n", 11, used), MgrLineReader::Line);
    EXPECT_EQ(r.Text(), "get job 2");
    // Pieces of one line.
    EXPECT_EQ(r.Feed("he", 2, used), MgrLineReader::NeedMore);
    EXPECT_EQ(used, 2u);
    EXPECT_TRUE(r.Started());
    EXPECT_EQ(r.Feed("lp", 2, used), MgrLineReader::NeedMore);
    EXPECT_EQ(r.Feed("\r\n", 2, used), MgrLineReader::Line);
    EXPECT_EQ(r.Text(), "help");
    EXPECT_FALSE(r.Started());
    // A line and the start of an upload: only the line is taken.
    EXPECT_EQ(r.Feed("new job 20\r\n<Job>", 17, used), MgrLineReader::Line);
    EXPECT_EQ(used, 12u);
}

// Lines of random bytes (line ends and NULs among them), then a request, in
// pieces of every size a receive may bring: the reader makes exactly the
// lines a plain split makes, the request last.
TEST(MgrLineReader, RandomLinesInAnyPiecesGiveEveryLine)
{
    for (unsigned int seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        std::string bytes;
        for (int line = 0; line < 16; ++line) {
            for (int i = 0; i < 200; ++i)
                bytes.push_back(static_cast<char>(random() & 0xFF));
            bytes += "\r\n";
        }
        bytes += "exit\r\n";
        const std::vector<std::string> expected = SplitLines(bytes);
        ASSERT_EQ(expected.back(), "exit");
        for (size_t step : {size_t(1), size_t(2), size_t(7), size_t(64), size_t(MGR_RECV_STEP), size_t(5000)}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", pieces of " + std::to_string(step));
            EXPECT_EQ(ReadLines(bytes, step), expected);
        }
    }
}

TEST(MgrLineReader, OverlongLineIsDiscardedToItsEnd)
{
    MgrLineReader r;
    size_t used = 0;
    std::string chunk(1000, 'x');
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(r.Feed(chunk.data(), chunk.size(), used), MgrLineReader::NeedMore);
    EXPECT_EQ(r.Feed("tail\r\nexit\r\n", 12, used), MgrLineReader::Overlong);
    EXPECT_EQ(used, 6u);
    EXPECT_EQ(r.Feed("exit\r\n", 6, used), MgrLineReader::Line);
    EXPECT_EQ(r.Text(), "exit");
    // Exactly the limit is still a line, one byte more is not.
    std::string full(MGR_LINE_MAX, 'y');
    EXPECT_EQ(ReadLines(full + "\n", 256), std::vector<std::string>{full});
    EXPECT_EQ(ReadLines(full + "z\nexit\n", 256), (std::vector<std::string>{"<overlong>", "exit"}));
}

TEST(MgrReplyLine, FormAndCut)
{
    EXPECT_EQ(MgrReplyLine(250, "ready"), "250 ready\r\n");
    EXPECT_EQ(MgrReplyLine(5, ""), "005 \r\n");
    std::string longText(2000, 'z');
    std::string line = MgrReplyLine(200, longText.c_str());
    EXPECT_EQ(line.size(), static_cast<size_t>(MGR_REPLY_LINE_MAX));
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(line.substr(0, 4), "200 ");
    EXPECT_EQ(MgrOutputLine(longText.c_str()).size(), static_cast<size_t>(MGR_REPLY_LINE_MAX));
}

TEST(MgrTextChecks, LineSafetyAndPayloadForm)
{
    EXPECT_TRUE(MgrTextIsLineSafe("a job name"));
    EXPECT_FALSE(MgrTextIsLineSafe("a\r\nkill"));
    EXPECT_FALSE(MgrTextIsLineSafe("a\nb"));
    EXPECT_TRUE(MgrRequestBytesOk("get job\t1", 9));
    EXPECT_FALSE(MgrRequestBytesOk("get\x01job", 7));
    EXPECT_FALSE(MgrRequestBytesOk("get\0job", 7));
    EXPECT_TRUE(MgrRequestBytesOk("get j\xc3\xa9", 6));

    const unsigned char xml[] = "<?xml version=\"1.0\"?><Job>x</Job>";
    EXPECT_TRUE(MgrPayloadIsText(xml, sizeof xml));
    unsigned char bad[32];
    static_assert(sizeof xml >= sizeof bad);
    std::memcpy(bad, xml, sizeof bad);
    bad[5] = 200;
    EXPECT_FALSE(MgrPayloadIsText(bad, sizeof bad));
    bad[5] = 8;
    EXPECT_FALSE(MgrPayloadIsText(bad, sizeof bad));
    bad[5] = 'x';
    bad[20] = 0;   // beyond the first 16 bytes
    EXPECT_TRUE(MgrPayloadIsText(bad, sizeof bad));
}

TEST(MgrTextChecks, EncodingPatch)
{
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"<?xml encoding=\"UTF-8\"?><Job><Encoding>latin</Encoding></Job>",
         "<?xml encoding=\"ASCII\"?><Job><Encoding>latin</Encoding></Job>"},
        {"<?xml encoding=\"UTF-8\"?><Job/>", "<?xml encoding=\"ASCII\"?><Job/>"},
        {"<?xml encoding=\"UTF-8\"?><Job><Encoding>utf-8</Encoding></Job>",
         "<?xml encoding=\"UTF-8\"?><Job><Encoding>utf-8</Encoding></Job>"},
        {"<?xml encoding=\"utf-8\"?><Job/>", "<?xml encoding=\"utf-8\"?><Job/>"},
        {"<?xml encoding=\"UTF-8\"?><a encoding=\"UTF-8\"/>", "<?xml encoding=\"ASCII\"?><a encoding=\"UTF-8\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf = c.in;
        bool changed = MgrPatchJobEncoding(buf.data(), buf.size());
        EXPECT_EQ(buf, c.out);
        EXPECT_EQ(changed, std::string(c.in) != c.out);
    }
    // The search stops at the buffer's end: an attribute cut by it is not
    // touched.
    std::string cut = "<?xml encoding=\"UTF-8\"?>";
    EXPECT_FALSE(MgrPatchJobEncoding(cut.data(), 20));
}

TEST(MgrAccessList, ListedAddressesAndNetworks)
{
    MgrAccessList list;
    ASSERT_TRUE(list.Parse(" 10.1.2.3 , 192.168.0.0/16,fd00::/8 "));
    struct Case {
        const char* address;
        bool allowed;
    } const cases[] = {
        {"10.1.2.3", true},      {"10.1.2.4", false},   {"192.168.200.9", true},
        {"192.169.0.1", false},  {"fd12::1", true},     {"fe80::1", false},
        {"127.0.0.1", false},    {"::ffff:192.168.1.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        unsigned char bytes[16] = {};
        unsigned short family = std::strchr(c.address, ':') ? AF_INET6 : AF_INET;
        ASSERT_EQ(inet_pton(family, c.address, bytes), 1);
        EXPECT_EQ(list.Allows(family, bytes), c.allowed);
    }
    // A bad entry leaves the list as it was.
    EXPECT_FALSE(list.Parse("10.0.0.0/33"));
    EXPECT_FALSE(list.Parse("host.example"));
    EXPECT_FALSE(list.Parse("10.0.0.1/"));
    EXPECT_EQ(list.Text(), "10.1.2.3 , 192.168.0.0/16,fd00::/8");
}

TEST(MgrAccessList, EmptyListAdmitsLoopbackAndOwnNetworksOnly)
{
    MgrAccessList list;
    ASSERT_TRUE(list.Parse(""));
    GInetAddress loop("127.0.0.1");
    EXPECT_TRUE(list.Allows(loop));
    unsigned char six[16] = {};
    six[15] = 1;
    EXPECT_TRUE(list.Allows(AF_INET6, six));
    // Every interface address of this host is admitted.
    for (const MgrAccessList::Network& n : MgrAccessList::HostNetworks())
        EXPECT_TRUE(list.Allows(n.family, n.bytes));
    // An address of the documentation range is no interface network here.
    unsigned char doc[16] = {};
    ASSERT_EQ(inet_pton(AF_INET, "198.51.100.77", doc), 1);
    bool own = false;
    for (const MgrAccessList::Network& n : MgrAccessList::HostNetworks())
        own = own || MgrAccessList::Contains(n, AF_INET, doc);
    EXPECT_EQ(list.Allows(AF_INET, doc), own);
    if (!own) {
        EXPECT_FALSE(list.Allows(AF_INET, doc));
    }
}

namespace {

sockaddr_storage PeerAddress(const char* text)
{
    GInetAddress address(text);
    sockaddr_storage peer = address;
    return peer;
}

MgrPeerFacts Remote()
{
    return MgrPeerFacts{};
}

MgrPeerFacts LocalAccount(uid_t uid)
{
    MgrPeerFacts facts;
    facts.local = true;
    facts.hasUid = true;
    facts.uid = uid;
    return facts;
}

}  // namespace

// Remote peers are counted by address (an IPv4 peer seen through an IPv6
// socket is the same peer) and by network; each session gives its count
// back with its ticket.
TEST(MgrPeerShare, RemoteAddressesUpToTheirShare)
{
    MgrPeerShare share;
    share.SetLimits(2, 1000);
    std::vector<gSessionShare::Ticket> held(8);
    const sockaddr_storage a = PeerAddress("10.0.0.5"), mapped = PeerAddress("::ffff:10.0.0.5"),
                           b = PeerAddress("10.0.0.6"), six = PeerAddress("fd00::5");
    EXPECT_EQ(share.Take(Remote(), a, held[0]), MgrPeerShare::Taken);
    EXPECT_EQ(share.Take(Remote(), mapped, held[1]), MgrPeerShare::Taken);
    EXPECT_EQ(share.Held(GInetAddress("10.0.0.5")), 2);
    gSessionShare::Ticket refused;
    EXPECT_EQ(share.Take(Remote(), a, refused), MgrPeerShare::RefusedFirst);
    EXPECT_EQ(share.Take(Remote(), mapped, refused), MgrPeerShare::Refused);
    EXPECT_FALSE(refused.Held());
    EXPECT_EQ(share.Take(Remote(), b, held[2]), MgrPeerShare::Taken);
    EXPECT_EQ(share.Take(Remote(), six, held[3]), MgrPeerShare::Taken);
    // A session given back makes room for one more, and only one.
    held[0].Release();
    EXPECT_EQ(share.Held(GInetAddress("10.0.0.5")), 1);
    EXPECT_EQ(share.Take(Remote(), a, held[0]), MgrPeerShare::Taken);
    EXPECT_EQ(share.Take(Remote(), a, refused), MgrPeerShare::Refused);
    // The network of 10.0.0.x holds at most four shares' worth.
    EXPECT_EQ(share.NetworkLimit(), 2 * MgrPeerShare::NETWORK_SHARE_FACTOR);
    EXPECT_EQ(share.Take(Remote(), PeerAddress("10.0.0.7"), held[4]), MgrPeerShare::Taken);
    EXPECT_EQ(share.Take(Remote(), PeerAddress("10.0.0.7"), held[5]), MgrPeerShare::Taken);
    EXPECT_EQ(share.Take(Remote(), PeerAddress("10.0.0.8"), held[6]), MgrPeerShare::Taken);
    EXPECT_EQ(share.Take(Remote(), PeerAddress("10.0.0.8"), held[7]), MgrPeerShare::Taken);
    // 10.0.0.5 twice, .6, .7 twice, .8 twice: one more of the network.
    gSessionShare::Ticket eighth;
    EXPECT_EQ(share.Take(Remote(), PeerAddress("10.0.0.9"), eighth), MgrPeerShare::Taken);
    EXPECT_EQ(share.Take(Remote(), PeerAddress("10.0.0.10"), refused), MgrPeerShare::NetworkFull);
    EXPECT_EQ(share.Take(Remote(), PeerAddress("10.0.1.10"), refused), MgrPeerShare::Taken);
    refused.Release();
    eighth.Release();
    held.clear();
    EXPECT_EQ(share.HeldTotal(), 0);
}

// A local peer is counted by its account whatever address it chose; root
// and the manager's own connections by none, and what is kept for them no
// other account or host may take.
TEST(MgrPeerShare, LocalAccountsRootAndTheManagersOwn)
{
    MgrPeerShare share;
    share.SetLimits(3, 20);
    EXPECT_EQ(share.Reserved(), 2);
    std::vector<gSessionShare::Ticket> mallory(4);
    for (int i = 0; i < 3; ++i) {
        const std::string from = "127.0.1." + std::to_string(i + 1);
        EXPECT_EQ(share.Take(LocalAccount(1001), PeerAddress(from.c_str()), mallory[i]), MgrPeerShare::Taken);
    }
    EXPECT_EQ(share.Take(LocalAccount(1001), PeerAddress("127.0.1.9"), mallory[3]), MgrPeerShare::RefusedFirst);
    EXPECT_EQ(share.HeldLocal(true, 1001), 3);
    // Root and the manager's own connection: held to no share.
    MgrPeerFacts own;
    own.thisProcess = true;
    for (const MgrPeerFacts& privileged : {LocalAccount(0), own}) {
        EXPECT_TRUE(MgrPeerShare::Privileged(privileged));
        for (int i = 0; i < 10; ++i) {
            gSessionShare::Ticket t;
            ASSERT_EQ(share.Take(privileged, PeerAddress("127.0.0.1"), t), MgrPeerShare::Taken);
            EXPECT_FALSE(t.Held());
        }
    }
    EXPECT_FALSE(MgrPeerShare::Privileged(LocalAccount(1001)));
    EXPECT_FALSE(MgrPeerShare::Privileged(Remote()));
    // Many accounts together take 18 of the 20 sessions, never the last two.
    std::vector<gSessionShare::Ticket> others;
    MgrPeerShare::Outcome last = MgrPeerShare::Taken;
    for (uid_t uid = 2000; uid < 2020 && last == MgrPeerShare::Taken; ++uid) {
        others.emplace_back();
        last = share.Take(LocalAccount(uid), PeerAddress("127.0.0.1"), others.back());
    }
    EXPECT_EQ(last, MgrPeerShare::OthersFull);
    EXPECT_EQ(share.HeldTotal(), 18);
    gSessionShare::Ticket rootTicket;
    EXPECT_EQ(share.Take(LocalAccount(0), PeerAddress("127.0.0.1"), rootTicket), MgrPeerShare::Taken);
    // No share: accounts are bounded by the total less the reserve only.
    MgrPeerShare open;
    open.SetLimits(0, 20);
    std::vector<gSessionShare::Ticket> many(19);
    for (int i = 0; i < 18; ++i)
        ASSERT_EQ(open.Take(LocalAccount(1001), PeerAddress("127.0.1.1"), many[i]), MgrPeerShare::Taken);
    EXPECT_EQ(open.Take(LocalAccount(1001), PeerAddress("127.0.1.1"), many[18]), MgrPeerShare::OthersFull);
}

TEST(WakePipe, WakeEndsTheWaitAndDrains)
{
    gWakePipe pipe;
    ASSERT_TRUE(pipe.Open());
    EXPECT_EQ(pipe.Wait(-1, 20), gWakePipe::TimedOut);
    pipe.Wake();
    pipe.Wake();
    EXPECT_EQ(pipe.Wait(-1, 5000), gWakePipe::Woken);
    pipe.Drain();
    EXPECT_EQ(pipe.Wait(-1, 20), gWakePipe::TimedOut);
    // Many wakes never block the writer.
    for (int i = 0; i < 200000; ++i)
        gWakePipe::WakeFd(pipe.WriteFd());
    EXPECT_EQ(pipe.Wait(-1, 0), gWakePipe::Woken);
}

TEST(GCChangeQueue, ArrivalOrderCopiesAndPayloads)
{
    GCChangeQueue q;
    EXPECT_EQ(q.GetChange(), nullptr);
    for (uint32_t h = 1; h <= 120; ++h) {
        GChanges* c = new GChanges(GChanges::CHANGE_JOB_FLAGS);
        c->JobHandle = h;
        c->SetValue(h * 3);
        ASSERT_EQ(q.Add(&c, 1), static_cast<int>(h));
    }
    for (uint32_t h = 1; h <= 120; ++h) {
        GChanges* c = q.GetChange();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Type, GChanges::CHANGE_JOB_FLAGS);
        EXPECT_EQ(c->JobHandle, h);
        EXPECT_EQ(c->Value(), h * 3);
        delete c;
    }
    EXPECT_EQ(q.Pending(), 0);

    GChanges d(GChanges::CHANGE_JOB_DESCRIPTION);
    EXPECT_EQ(d.JobHandle, 0xFFFFFFFFu);
    EXPECT_EQ(d.NewJob, nullptr);
    EXPECT_TRUE(d.SetText(std::string(400, 'd').c_str()));
    EXPECT_EQ(std::strlen(d.Text()), 255u);
    EXPECT_FALSE(d.SetText("two\nlines"));
    EXPECT_EQ(std::strlen(d.Text()), 255u);
    // Records left in the queue are deleted with it (checked by the leak
    // checker of the sanitiser build).
    GChanges* left = new GChanges(GChanges::CHANGE_DELETE_JOB);
    ASSERT_EQ(q.Add(&left, 1), 1);
}

}  // namespace

// A producer waits for its change; the main loop reports and never waits.
// A change not begun when the wait ends is withdrawn and never applied; one
// being applied is not withdrawn, and its outcome travels with the queued
// copy.
TEST(GChangeOutcome, WithdrawnBeforeItsTurnOrReportedOnceApplied)
{
    const auto never = [] { return false; };
    GChangeOutcome::Result result;

    auto late = std::make_shared<GChangeOutcome>();
    EXPECT_EQ(late->Await(20, never, &result), GChangeOutcome::Wait::Withdrawn);
    EXPECT_FALSE(late->Begin());
    auto stopping = std::make_shared<GChangeOutcome>();
    EXPECT_EQ(stopping->Await(60000, [] { return true; }, &result), GChangeOutcome::Wait::Withdrawn);
    EXPECT_FALSE(stopping->Begin());

    GCChangeQueue q;
    auto outcome = std::make_shared<GChangeOutcome>();
    GChanges* change = new GChanges(GChanges::CHANGE_JOB_DESCRIPTION);
    change->Outcome = outcome;
    ASSERT_EQ(q.Add(&change, 1), 1);
    std::unique_ptr<GChanges> taken(q.GetChange());
    ASSERT_NE(taken, nullptr);
    ASSERT_EQ(taken->Outcome, outcome);
    ASSERT_TRUE(taken->Outcome->Begin());
    // Being applied: neither the end of the time nor a stop withdraws it.
    EXPECT_EQ(outcome->Await(20, [] { return true; }, &result), GChangeOutcome::Wait::Applying);
    std::thread loop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        GChangeOutcome::Result failed;
        failed.code = 500;
        failed.text = "render not written";
        taken->Outcome->Finish(failed);
    });
    EXPECT_EQ(outcome->Await(60000, never, &result), GChangeOutcome::Wait::Done);
    loop.join();
    EXPECT_EQ(result.code, 500);
    EXPECT_EQ(result.text, "render not written");
    EXPECT_FALSE(result.Made());
    // A second report changes nothing.
    taken->Outcome->Finish(GChangeOutcome::Result{});
    EXPECT_EQ(outcome->Await(0, never, &result), GChangeOutcome::Wait::Done);
    EXPECT_EQ(result.code, 500);
}
