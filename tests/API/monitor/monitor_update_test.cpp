// The monitor's update handling at unit level: update datagrams crafted byte
// for byte (code big-endian in the first four data bytes, the text after it)
// are handed to UpdateSpecific the way the listener hands them on, against a
// scripted API, and each code must have its effect on the tables, and only
// that, before the client's callback hears of it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "monitor_fake_api.h"

using namespace qvmon;

namespace {

const tag_GMAC S1 = Tag(0x01);
const tag_GMAC S2 = Tag(0x02);
const tag_GMAC S9 = Tag(0x09);   // no server of the table

// A datagram's 240-byte data area, allocated to its exact size so that a
// read past it is caught.
class DataArea {
public:
    // Lays the datagram out as code, then text, then padding. Code 8 with "12" gives the bytes 00
    // 00 00 08, '1', '2' and 234 zeros; with terminate false those 234 bytes are 'x' and the area
    // holds no NUL.
    DataArea(unsigned int code, const std::string& text, bool terminate = true)
        : m_bytes(new char[240])
    {
        std::memset(m_bytes.get(), 0, 240);
        m_bytes[0] = static_cast<char>(code >> 24);
        m_bytes[1] = static_cast<char>(code >> 16);
        m_bytes[2] = static_cast<char>(code >> 8);
        m_bytes[3] = static_cast<char>(code);
        size_t n = std::min<size_t>(text.size(), 236);
        std::memcpy(m_bytes.get() + 4, text.data(), n);
        if (!terminate)
            for (size_t i = n; i < 236; ++i)
                m_bytes[4 + i] = 'x';
    }
    unsigned int Code() const
    {
        // Read through unsigned char, because a plain char may be signed: for code 0xFFFF the last
        // byte would become -1 and turn the whole result into 0xFFFFFFFF.
        const unsigned char* b = reinterpret_cast<const unsigned char*>(m_bytes.get());
        return (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | b[3];
    }
    // Points into the buffer this object owns, so it is valid only while the DataArea lives. No
    // length goes with it.
    char* Text() { return m_bytes.get() + 4; }

private:
    std::unique_ptr<char[]> m_bytes;
};

// The loaded world of one case: three jobs (12 with two servers, S1 failed
// on it), two servers (S2 busy on job 12).
struct World {
    // Fills the API first and then builds the monitor, whose tables stay empty until InitMonitor
    // is called. Jobs are added as 10, 12, 31, the row order the tests expect after loading.
    World()
    {
        api.AddJob(10, JOBSTATE_NOTSTARTED, "ten");
        api.AddJob(12, JOBSTATE_ACTIVE, "twelve");
        api.AddJob(31, JOBSTATE_NOTSTARTED, "thirty-one");
        api.AddJobServer(12, S1, true);
        api.AddJobServer(12, S2, false);
        api.AddServer(S1, "alpha", 1);
        api.AddServer(S2, "beta", 2, 12);
        monitor = std::make_unique<MonitorProbe>(&api, nullptr, &client);
    }
    // Declared before monitor, like client, so that both are destroyed after it: the monitor was
    // given plain pointers to them.
    FakeApi api;
    RecordingCallBack client;
    std::unique_ptr<MonitorProbe> monitor;
};

class MonitorUpdates : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    // Replaces the whole world by one that is not loaded. Rows and references taken from the
    // former one dangle afterwards, so they have to be fetched anew through api(), client() and
    // mon().
    void Fresh() { w = std::make_unique<World>(); }

    // Separate from SetUp so that a test can still script the API before the load, as is done with
    // job 50. A failed ASSERT ends just this helper; the calling test goes on.
    void Init() { ASSERT_TRUE(w->monitor->InitMonitor()); }

    // Delivers one crafted datagram's update; the client must get it back
    // unchanged.
    void Deliver(unsigned int code, const std::string& text)
    {
        DataArea area(code, text);
        // Counting from the size before the call lets one test deliver many updates and still
        // shows that each reached the client exactly once.
        size_t before = w->client.updates.size();
        w->monitor->UpdateSpecific(area.Code(), area.Text());
        ASSERT_EQ(w->client.updates.size(), before + 1);
        EXPECT_EQ(w->client.updates.back().code, code);
        EXPECT_EQ(w->client.updates.back().text, text.substr(0, 236));
    }

    FakeApi& api() { return w->api; }
    RecordingCallBack& client() { return w->client; }
    MonitorProbe& mon() { return *w->monitor; }

    std::unique_ptr<World> w;
};

// A picture of everything an update may change, to show that one changed
// nothing.
struct Snapshot {
    // Rows and servers are kept as text so that two pictures compare with plain ==. A value not
    // written into these strings cannot be seen to change, so a new field that an update may touch
    // belongs in Of as well.
    std::vector<unsigned int> order;
    std::vector<std::string> rows;
    std::vector<std::string> servers;

    static Snapshot Of(MonitorProbe& m)
    {
        Snapshot s;
        s.order = m.Order();
        for (unsigned int h : s.order) {
            JOBDATA* r = m.Row(h);
            std::string row = std::to_string(r->State) + "/" + std::to_string(r->Refresh) + "/" +
                              std::to_string(r->FullReload) + "/" + std::to_string(r->FailedCount) +
                              "/" + std::to_string(r->AvgTaskTime);
            if (r->Job) {
                tag_XmlJob* d = r->Job->Job();
                row += "/" + std::to_string(d->Flags) + "/" + std::to_string(d->TasksCompleted) + "/" +
                       std::to_string(d->JobPriority) + "/" + std::to_string(r->Job->Servers().Count());
            }
            s.rows.push_back(row);
        }
        for (const std::string& t : m.ServerOrder()) {
            tag_GMAC g;
            gStringCondensed2Mac(t.c_str(), &g);
            tag_nrServer* rec = m.Record(g);
            s.servers.push_back(t + "/" + std::to_string(rec->CurStatus) + "/" +
                                std::to_string(rec->CurrentJob));
        }
        return s;
    }
    bool operator==(const Snapshot& o) const
    {
        return order == o.order && rows == o.rows && servers == o.servers;
    }
};

TEST_F(MonitorUpdates, BeforeTheFirstLoadUpdatesAreOnlyForwarded)
{
    // The API already knows job 12, but InitMonitor has not run. Code 8 finds no row to delete,
    // and code 3, which reloads the job table once there is one, must not fetch it now:
    // handleLists stays 0.
    Deliver(8, "12");
    Deliver(3, "");
    EXPECT_EQ(mon().JobCount(), 0);
    EXPECT_FALSE(mon().Loaded());
    EXPECT_EQ(api().handleLists, 0);
}

TEST_F(MonitorUpdates, CodesOutsideTheTableChangeNothingAndAreForwarded)
{
    Init();
    Snapshot before = Snapshot::Of(mon());
    // Taken after Init, because loading asks the API itself. The sum of the four counters must
    // then stand still.
    int asked = api().summaries + api().states + api().handleLists + api().serverFetches;
    // Together with the codes of the case table below (3, 6 and 8 to 28) these cover 0 to 29
    // without a gap; 0xFFFF stands for codes far outside.
    for (unsigned int code : {0u, 1u, 2u, 4u, 5u, 7u, 29u, 0xFFFFu}) {
        SCOPED_TRACE(code);
        // The text names a job and a server that do exist, so a handler run by mistake would find
        // something to change.
        Deliver(code, "12 " + TagText(S1));
    }
    EXPECT_TRUE(Snapshot::Of(mon()) == before);
    EXPECT_EQ(api().summaries + api().states + api().handleLists + api().serverFetches, asked);
}

// Each update code with its text, what the manager says meanwhile, and what
// the tables must show afterwards.
struct Case {
    const char* name;
    unsigned int code;
    std::function<std::string()> text;
    std::function<void(FakeApi&)> manager;   // before the update
    std::function<void(MonitorProbe&, FakeApi&)> check;
};

TEST_F(MonitorUpdates, EveryCodeHasTheEffectOfItsHandler)
{
    auto none = [](FakeApi&) {};
    // The manager step of a case runs after Init, so the monitor can learn of that change only by
    // asking again while it handles the update. In the cases with none the API still answers as it
    // did at loading.
    const Case cases[] = {
        {"3 reloads the job table, not the server table", 3, [] { return std::string(); },
         [](FakeApi& a) {
             a.AddJob(40, JOBSTATE_NOTSTARTED, "forty");
             a.AddServer(Tag(0x07), "gamma", 1);
         },
         [](MonitorProbe& m, FakeApi&) {
             EXPECT_EQ(m.Order(), (std::vector<unsigned int>{10, 12, 31, 40}));
             EXPECT_EQ(m.ServerCount(), 2);
         }},
        {"6 puts the rows into the manager's order", 6, [] { return std::string(); },
         [](FakeApi& a) {
             // Each entry is a job handle and its state. AddJob below appends a further entry for
             // 40, which pop_back takes off again, leaving the three set here.
             a.order = {{31, 3}, {40, 1}, {12, 4}};   // 10 gone, 40 new
             a.AddJob(40, JOBSTATE_NOTSTARTED, "forty");
             a.order.pop_back();
         },
         [](MonitorProbe& m, FakeApi&) {
             // 10 is not in the manager's list and loses its row; 40 is in the list but has no row
             // and gets none. The states come from the list too: 3 for 31 and 4 for 12.
             EXPECT_EQ(m.Order(), (std::vector<unsigned int>{31, 12}));
             EXPECT_EQ(m.Row(31)->State, 3);
             EXPECT_EQ(m.Row(12)->State, 4);
         }},
        {"8 deletes the row", 8, [] { return std::string("12"); }, none,
         [](MonitorProbe& m, FakeApi&) { EXPECT_EQ(m.Order(), (std::vector<unsigned int>{10, 31})); }},
        {"9 makes the row anew in the manager's order", 9, [] { return std::string("12"); },
         [](FakeApi& a) { a.order = {{12, 2}, {10, 1}, {31, 1}}; },
         [](MonitorProbe& m, FakeApi&) {
             EXPECT_EQ(m.Order(), (std::vector<unsigned int>{12, 10, 31}));
             EXPECT_TRUE(m.Row(12)->FullReload);
             // -1 means not counted yet: FailedServers then counts the failed servers afresh and
             // does not use a stored number.
             EXPECT_EQ(m.Row(12)->FailedCount, -1);
             EXPECT_EQ(m.Row(12)->State, 2);
         }},
        {"10 marks for refresh", 10, [] { return std::string("12"); }, none,
         [](MonitorProbe& m, FakeApi&) { EXPECT_TRUE(m.Row(12)->Refresh); }},
        {"16 marks for refresh", 16, [] { return std::string("12"); }, none,
         [](MonitorProbe& m, FakeApi&) { EXPECT_TRUE(m.Row(12)->Refresh); }},
        {"17 marks for refresh", 17, [] { return std::string("12"); }, none,
         [](MonitorProbe& m, FakeApi&) { EXPECT_TRUE(m.Row(12)->Refresh); }},
        {"11 completes the job", 11, [] { return std::string("12"); }, none,
         [](MonitorProbe& m, FakeApi&) {
             JOBDATA* r = m.Row(12);
             EXPECT_EQ(r->State, 0);
             EXPECT_TRUE(r->Refresh);
             EXPECT_TRUE(r->Job->Job()->Flags & NRJOB_COMPLETE);
             EXPECT_EQ(r->Job->Job()->TasksCompleted, r->Job->Job()->NumberTasks);
         }},
        {"12 frees the server and re-reads the job's state", 12, [] { return "12 " + TagText(S2); },
         [](FakeApi& a) { a.SetState(12, JOBSTATE_IDLE); },
         [](MonitorProbe& m, FakeApi&) {
             EXPECT_EQ(m.Record(S2)->CurrentJob, kServerNoJob);
             EXPECT_EQ(m.Record(S2)->CurStatus, 1u);
             EXPECT_EQ(m.Row(12)->State, JOBSTATE_IDLE);
         }},
        {"12 for an unknown server still re-reads the state", 12, [] { return "12 " + TagText(S9); },
         [](FakeApi& a) { a.SetState(12, JOBSTATE_IDLE); },
         [](MonitorProbe& m, FakeApi&) {
             EXPECT_EQ(m.Row(12)->State, JOBSTATE_IDLE);
             EXPECT_EQ(m.Record(S2)->CurrentJob, 12u);
         }},
        {"13 makes the server busy on the job", 13, [] { return "12 " + TagText(S1); }, none,
         [](MonitorProbe& m, FakeApi&) {
             // S1 was loaded idle and marked failed on job 12. Starting work there clears that
             // mark, so the stored count of failed servers has to go back to -1.
             JOBDATA* r = m.Row(12);
             EXPECT_EQ(m.Record(S1)->CurrentJob, 12u);
             EXPECT_EQ(m.Record(S1)->CurStatus, 2u);
             EXPECT_EQ(r->State, 2);
             EXPECT_FALSE(r->Job->Job()->Flags & NRJOB_SUSPENDED);
             EXPECT_EQ(r->FailedCount, -1);
             EXPECT_TRUE(r->FullReload);
             EXPECT_FALSE(r->Job->GetServer(S1)->SrvRTFailed);
         }},
        {"14 with 3 suspends", 14, [] { return std::string("12 3"); }, none,
         [](MonitorProbe& m, FakeApi&) {
             EXPECT_EQ(m.Row(12)->State, 3);
             EXPECT_TRUE(m.Row(12)->Job->Job()->Flags & NRJOB_SUSPENDED);
         }},
        {"15 sets the priority locally", 15, [] { return std::string("12 -7"); }, none,
         [](MonitorProbe& m, FakeApi&) { EXPECT_EQ(m.Row(12)->Job->Priority(), -7); }},
        {"18 sets the whole flags word", 18, [] { return std::string("12 0000001A"); }, none,
         [](MonitorProbe& m, FakeApi&) { EXPECT_EQ(m.Row(12)->Job->Job()->Flags, 0x1Au); }},
        {"19 removes the server from the job", 19, [] { return "12 " + TagText(S1); }, none,
         [](MonitorProbe& m, FakeApi&) {
             EXPECT_EQ(m.Row(12)->FailedCount, -1);
             EXPECT_EQ(m.Row(12)->Job->FindServer(S1), -1);
         }},
        {"20 adds the server to the job", 20, [] { return "31 " + TagText(S1); }, none,
         [](MonitorProbe& m, FakeApi&) {
             EXPECT_GE(m.Row(31)->Job->FindServer(S1), 0);
             EXPECT_EQ(m.Record(S1)->CurrentJob, 31u);
         }},
        {"20 for a job not in the table leaves the server alone", 20,
         [] { return "99 " + TagText(S1); }, none,
         [](MonitorProbe& m, FakeApi&) { EXPECT_EQ(m.Record(S1)->CurrentJob, kServerNoJob); }},
        {"21 fails the server on the job", 21, [] { return "12 " + TagText(S2); }, none,
         [](MonitorProbe& m, FakeApi&) {
             // S1 has failed on this job from the start, so with S2 both of its servers have
             // failed; the expected state is idle.
             JOBDATA* r = m.Row(12);
             EXPECT_EQ(r->FailedCount, -1);
             EXPECT_TRUE(r->FullReload);
             EXPECT_EQ(r->State, JOBSTATE_IDLE);
             EXPECT_TRUE(r->Job->GetServer(S2)->SrvRTFailed);
         }},
        {"22 takes the task progress", 22, [] { return std::string("12 5 3000"); }, none,
         [](MonitorProbe& m, FakeApi&) {
             EXPECT_EQ(m.Row(12)->Job->Job()->TasksCompleted, 5);
             EXPECT_EQ(m.Row(12)->AvgTaskTime, 3000);
             EXPECT_TRUE(m.Row(12)->FullReload);
         }},
        {"23 starts the job", 23, [] { return std::string("10"); }, none,
         [](MonitorProbe& m, FakeApi&) {
             JOBDATA* r = m.Row(10);
             tag_XmlJob* d = r->Job->Job();
             EXPECT_EQ(r->State, 2);
             EXPECT_EQ(r->AvgTaskTime, 0);
             EXPECT_EQ(d->TasksCompleted, 0);
             EXPECT_FALSE(d->Flags & NRJOB_COMPLETE);
             EXPECT_NE(d->Started.year, 0u);
             EXPECT_EQ(d->Ended.year, 0u);
             EXPECT_EQ(r->FailedCount, -1);
             EXPECT_TRUE(r->FullReload);
         }},
        {"24 marks the server absent", 24, [] { return TagText(S2); }, none,
         [](MonitorProbe& m, FakeApi&) { EXPECT_EQ(m.Record(S2)->CurStatus, 0u); }},
        {"26 marks the server idle", 26, [] { return TagText(S2); }, none,
         [](MonitorProbe& m, FakeApi&) { EXPECT_EQ(m.Record(S2)->CurStatus, 1u); }},
        {"27 marks the server in error", 27, [] { return TagText(S2); }, none,
         [](MonitorProbe& m, FakeApi&) { EXPECT_EQ(m.Record(S2)->CurStatus, 3u); }},
        {"25 reloads the server to the end of the table", 25, [] { return TagText(S1); },
         [](FakeApi& a) { a.ServerOf(S1)->CurStatus = 4; },
         [](MonitorProbe& m, FakeApi&) {
             // The table was loaded as S1, S2. S1 comes back at the end, with the status 4 that
             // only the API had until the update arrived.
             EXPECT_EQ(m.ServerOrder(), (std::vector<std::string>{TagText(S2), TagText(S1)}));
             EXPECT_EQ(m.Record(S1)->CurStatus, 4u);
         }},
        {"25 whose record cannot be had drops the server", 25, [] { return TagText(S1); },
         [](FakeApi& a) { a.serverFetchOk = false; },
         [](MonitorProbe& m, FakeApi&) {
             EXPECT_EQ(m.ServerOrder(), (std::vector<std::string>{TagText(S2)}));
         }},
        {"28 deletes the server", 28, [] { return TagText(S1); }, none,
         [](MonitorProbe& m, FakeApi&) {
             EXPECT_EQ(m.ServerOrder(), (std::vector<std::string>{TagText(S2)}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same loaded tables.
        Fresh();
        Init();
        // The order matters: load, change the manager, then deliver. A change made before Init
        // would already be in the tables and would say nothing about the update.
        c.manager(api());
        Deliver(c.code, c.text());
        c.check(mon(), api());
        EXPECT_EQ(api().changesSent, 0) << "an update must never go back to the manager";
    }
}

TEST_F(MonitorUpdates, StateTwoClearsTheSuspendedBitAgain)
{
    Init();
    Deliver(14, "12 3");
    Deliver(14, "12 2");
    EXPECT_EQ(mon().Row(12)->State, 2);
    EXPECT_FALSE(mon().Row(12)->Job->Job()->Flags & NRJOB_SUSPENDED);
}

TEST_F(MonitorUpdates, UnknownJobsAndServersChangeNothing)
{
    Init();
    Snapshot before = Snapshot::Of(mon());
    // Code 13 names a known job with an unknown server and must leave the job alone too. Code 12
    // is not among these, since it re-reads the job's state even when the server is unknown.
    const std::pair<unsigned int, std::string> updates[] = {
        {8, "99"}, {10, "99"}, {11, "99"}, {13, "12 " + TagText(S9)}, {14, "99 3"}, {15, "99 1"},
        {18, "99 1"}, {19, "99 " + TagText(S1)}, {21, "99 " + TagText(S1)}, {22, "99 1 2"},
        {23, "99"}, {24, TagText(S9)}, {26, TagText(S9)}, {27, TagText(S9)}, {28, TagText(S9)},
    };
    for (const auto& u : updates) {
        SCOPED_TRACE(u.first);
        Deliver(u.first, u.second);
    }
    EXPECT_TRUE(Snapshot::Of(mon()) == before);
}

TEST_F(MonitorUpdates, AJobFieldReadsInDecimalOrWithHexPrefix)
{
    Init();
    // 0x1F is 31. The plain "31" below must be decimal, as read in hex it would be job 49, which
    // is not in the table. The flags field is hex without a prefix. Three different values show
    // that each update was applied.
    Deliver(18, "0x1F 00000001");
    EXPECT_EQ(mon().Row(31)->Job->Job()->Flags, 1u);
    Deliver(18, "31 00000002");
    EXPECT_EQ(mon().Row(31)->Job->Job()->Flags, 2u);
    Deliver(18, "0X1f 00000003");
    EXPECT_EQ(mon().Row(31)->Job->Job()->Flags, 3u);
}

TEST_F(MonitorUpdates, TextsAreReadWithinTheDataAreaAndFieldBounds)
{
    Init();
    Snapshot before = Snapshot::Of(mon());

    // No NUL anywhere in the data area: read up to its end, not beyond.
    DataArea full(8, "12", false);
    // Called directly, because Deliver builds its area with zeros after the text and compares with
    // the short text.
    mon().UpdateSpecific(full.Code(), full.Text());
    ASSERT_FALSE(client().updates.empty());
    EXPECT_EQ(client().updates.back().text, "12" + std::string(234, 'x'))
        << "the client gets the text as it came";
    EXPECT_TRUE(Snapshot::Of(mon()) == before);

    // A job field of 140 characters is refused, one of 139 is read.
    Deliver(8, std::string(138, '0') + "12");
    EXPECT_TRUE(Snapshot::Of(mon()) == before);
    // 137 zeros and two digits are 139 characters. Leading zeros do not make the number octal: 12
    // read that way would be 10, and the wrong row would go.
    Deliver(8, std::string(137, '0') + "12");
    EXPECT_EQ(mon().Order(), (std::vector<unsigned int>{10, 31}));

    // A server field of 128 characters is refused.
    Deliver(24, TagText(S1) + std::string(112, '0'));
    // TagText gives 16 characters, and 112 zeros bring the field to 128. S1 keeps status 1, where
    // code 24 would have set 0.
    EXPECT_EQ(mon().Record(S1)->CurStatus, 1u);

    // Fields missing, extra or not numbers: nothing is applied.
    for (const char* bad : {"10", "10 x", "10 3 4", "", "x 3"}) {
        SCOPED_TRACE(bad);
        // In turn: state missing, state not a number, one field too many, empty text, job not a
        // number.
        Deliver(14, bad);
    }
    for (const char* bad : {"10 5", "10 a b", "10 -1 2", "10 1 2 3"}) {
        SCOPED_TRACE(bad);
        Deliver(22, bad);
    }
    EXPECT_EQ(mon().Row(10)->State, JOBSTATE_NOTSTARTED);
    EXPECT_EQ(mon().Row(10)->AvgTaskTime, 0);
}

TEST_F(MonitorUpdates, RefreshedRowsReadTheirSummaryAndStateAgain)
{
    Init();
    Deliver(11, "12");
    // The state 0 comes from the row, as the API still says active for job 12. Asking for the
    // state alone does not carry out the pending refresh.
    EXPECT_EQ(mon().GetJobState(mon().FindJob(12u)), 0) << "complete at once";
    int summaries = api().summaries, states = api().states;
    api().SetState(12, JOBSTATE_ACTIVE);
    tag_XmlJob data;
    // GetJobData is what carries out the refresh: one summary and one state are read, the row's
    // state is replaced and Refresh is cleared, so the second call is answered from the table.
    ASSERT_TRUE(mon().GetJobData(12u, data));
    EXPECT_EQ(api().summaries, summaries + 1);
    EXPECT_EQ(api().states, states + 1);
    EXPECT_EQ(mon().GetJobState(12u), JOBSTATE_ACTIVE);
    EXPECT_FALSE(mon().Row(12)->Refresh);
    ASSERT_TRUE(mon().GetJobData(12u, data));
    EXPECT_EQ(api().summaries, summaries + 1) << "read once per refresh";
}

TEST_F(MonitorUpdates, FailedServersAreCountedAgainAfterAnUpdate)
{
    api().AddJob(50, JOBSTATE_ACTIVE, "fifty");
    api().AddJobServer(50, S2, true);
    Init();
    EXPECT_EQ(mon().FailedServers(12u), 1);
    EXPECT_EQ(mon().FailedServers(50u), 1);
    Deliver(21, "12 " + TagText(S2));
    EXPECT_EQ(mon().FailedServers(12u), 2);

    // A server that registers again resets the counts of exactly the jobs
    // that list it.
    mon().Row(12)->FailedCount = 7;
    // 7 is more servers than any of these jobs has, so a row still showing 7 was neither reset nor
    // counted again.
    mon().Row(50)->FailedCount = 7;
    mon().Row(10)->FailedCount = 7;
    Deliver(25, TagText(S1));
    EXPECT_EQ(mon().Row(12)->FailedCount, -1);
    EXPECT_EQ(mon().Row(50)->FailedCount, 7);
    EXPECT_EQ(mon().Row(10)->FailedCount, 7);
}

TEST_F(MonitorUpdates, CodeTwentyOneDropsTheCachedErrorOfTheServer)
{
    tag_nrSrvMsgList e1{}, e2{};
    e1.Handle = S1;
    std::snprintf(e1.Msg, sizeof e1.Msg, "disk full");
    e2.Handle = S2;
    std::snprintf(e2.Msg, sizeof e2.Msg, "crashed");
    api().errorLists[12] = {e1, e2};
    Init();
    QVString::CStr text;
    // The first question fetches the error list of the whole job and keeps it; the text for S1 is
    // taken from there.
    ASSERT_TRUE(mon().ServerError(12u, S1, text));
    EXPECT_STREQ(text.Data(), "disk full");
    EXPECT_EQ(api().errorListAsks, 1);

    Deliver(21, "12 " + TagText(S1));
    // The answer "out of memory" can only come from the question for a single server, because the
    // scripted list still says "disk full".
    api().serverErrors["12/" + TagText(S1)] = "out of memory";
    ASSERT_TRUE(mon().ServerError(12u, S1, text));
    EXPECT_STREQ(text.Data(), "out of memory");
    EXPECT_EQ(api().errorAsks, 1) << "only the dropped server is asked for again";
    EXPECT_EQ(api().errorListAsks, 1);
}

}  // namespace
