// The job object: construction, text setters, the setters that tell an
// attached manager (checked against a mock connection), the server and
// dependency lists, plug-in data, the filling forms, the dependency-list
// document and the shared helpers (handles from text, file transfer
// messages, numbered file names).
#include "nr_api_mgr.h"
#include "nr_api_res.h"
#include "nr_appinfo.h"
#include "nr_job.h"
#include "nr_manager_api.h"
#include "nr_task.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

// A connection of the first interface version: its eight job-change
// operations.
class MockManagerApi : public nrManagerApi {
public:
    // Every method carries override, so a changed signature in nrManagerApi stops the build here
    // instead of leaving a mock that the job never reaches.
    MOCK_METHOD(bool, SetJobPriority, (unsigned int, int), (override));
    MOCK_METHOD(bool, SetJobFlags, (unsigned int, unsigned int), (override));
    MOCK_METHOD(bool, SetJobDescription, (unsigned int, char*), (override));
    MOCK_METHOD(bool, SetJobNotifications, (unsigned int, tag_NotifyData&), (override));
    MOCK_METHOD(bool, AddDependency, (unsigned int, unsigned int), (override));
    MOCK_METHOD(bool, DelDependency, (unsigned int, unsigned int), (override));
    MOCK_METHOD(bool, AddJobServer, (unsigned int, tag_GMAC), (override));
    MOCK_METHOD(bool, DelJobServer, (unsigned int, tag_GMAC), (override));
};

// A connection of the newest version (the library's object, not connected),
// whose server count operation comes with that version.
class MockManagerApi2010 : public nrManagerApiImp {
public:
    // The eight operations of MockManagerApi are repeated because this class has another base. An
    // operation left out here would run the library's own implementation, and the strict mock
    // would not notice the call.
    MOCK_METHOD(bool, SetJobPriority, (unsigned int, int), (override));
    MOCK_METHOD(bool, SetJobFlags, (unsigned int, unsigned int), (override));
    MOCK_METHOD(bool, SetJobDescription, (unsigned int, char*), (override));
    MOCK_METHOD(bool, SetJobNotifications, (unsigned int, tag_NotifyData&), (override));
    MOCK_METHOD(bool, AddDependency, (unsigned int, unsigned int), (override));
    MOCK_METHOD(bool, DelDependency, (unsigned int, unsigned int), (override));
    MOCK_METHOD(bool, AddJobServer, (unsigned int, tag_GMAC), (override));
    MOCK_METHOD(bool, DelJobServer, (unsigned int, tag_GMAC), (override));
    // SetServerCount reaches this operation through the newer interface. MockManagerApi has no
    // counterpart, and ServerCountStaysLocalOnAnOlderConnection relies on that.
    MOCK_METHOD(bool, SetJobSrvCount, (unsigned int, int), (override));
};

// Builds a server tag from two variable bytes: last goes to index 5 and stamp to index 6, the rest
// is constant. Equal arguments give equal tags, so Mac(1) can be written again wherever the same
// server is meant, while Mac(1, 0x08) is another one.
tag_GMAC Mac(unsigned char last, unsigned char stamp = 0x07)
{
    tag_GMAC m{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, last, stamp, 0xA1}};
    return m;
}

// Compares through nrMatchServers, the library's own test for the same server, since gmock's
// default comparison would need an operator== for tag_GMAC.
MATCHER_P(SameMac, mac, "")
{
    return nrMatchServers(arg, mac);
}

// Compares the characters, where a plain char* argument would be compared by address. The null
// test must come first, because building a std::string from a null pointer is undefined.
MATCHER_P(TextIs, text, "")
{
    return arg != nullptr && std::string(arg) == text;
}

// ---------------------------------------------------------------------------
// Construction

TEST(JobObject, NewObjectsOfEveryClass)
{
    // The objects are held as nrCJob pointers and destroyed through them, which requires nrCJob to
    // have a virtual destructor.
    struct Case {
        const char* name;
        std::unique_ptr<nrCJob> job;
        uint32_t version;
    };
    Case cases[] = {
        {"nrCJob", std::make_unique<nrCJob>(), 222},
        {"nrCJob2", std::make_unique<nrCJob2>(), 230},
        {"nrCJob3", std::make_unique<nrCJob3>(), 300},
        {"nrCJob2010", std::make_unique<nrCJob2010>(), 2010},
        {"nrCJobInfo", std::make_unique<nrCJobInfo>(), 222},
    };
    tag_XmlJob zero{};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected record is all zero except for two fields. Comparing it with memcmp
        // therefore also catches a field that a constructor forgets to clear, including fields
        // added to tag_XmlJob later.
        tag_XmlJob want = zero;
        want.Version = c.version;
        want.JobHandle = NRJOB_NO_HANDLE;
        EXPECT_EQ(0, std::memcmp(c.job->Job(), &want, sizeof(want)));
        EXPECT_EQ(c.job->Servers().Count(), 0);
        EXPECT_EQ(c.job->Dependencies().Count(), 0);
        EXPECT_EQ(c.job->Tasks(), nullptr);
        EXPECT_EQ(c.job->AppInfo(), nullptr);
        EXPECT_EQ(c.job->GetApi(), nullptr);
        EXPECT_TRUE(c.job->NoChildren());
    }
    // These members are read from the object itself and not through Job(), so the record
    // comparison above says nothing about them.
    nrCJob2 v2;
    EXPECT_EQ(v2.SrvLimitCount, 0);
    EXPECT_EQ(v2.DeleteDays, 0u);
    EXPECT_EQ(v2.ArchiveDays, 0u);
    nrCJob2010 v2010;
    EXPECT_STREQ(v2010.AssignedSrvGrp, "");
    EXPECT_STREQ(v2010.VennicClientHostUUID, "");
}

TEST(JobObject, DocumentConstructorCopiesWithoutReading)
{
    nrCJob source;
    source.SetName("copied");
    source.SetPlugin("p", 1);
    // Save puts the fields into the source's document. The constructor under test takes over that
    // document and not the fields, so without this step Load would have no name to find.
    ASSERT_TRUE(source.Save());
    nrCJob3 job(source);
    EXPECT_STREQ(job.Name(), "");          // not read yet
    // The version comes from the class being built: 300 for nrCJob3, although the source is an
    // nrCJob with 222.
    EXPECT_EQ(job.Job()->Version, 300u);
    ASSERT_TRUE(job.Load());
    EXPECT_STREQ(job.Name(), "copied");
    // The copy is the job's own: changing it leaves the source alone.
    job.ResetXml();
    EXPECT_FALSE(source.NoChildren());
}

TEST(JobObject, HandleTextIsMadeOnceAndKept)
{
    nrCJob job;
    EXPECT_EQ(job.Handle(), NRJOB_NO_HANDLE);
    // HandleStr makes its text at the first call. Asked here, before a handle is set, it gives
    // "-1" for NRJOB_NO_HANDLE and still gives that after SetHandle(26). Code that needs the
    // current handle has to use Handle().
    EXPECT_STREQ(job.HandleStr(), "-1");
    job.SetHandle(26);
    EXPECT_EQ(job.Handle(), 26u);
    EXPECT_STREQ(job.HandleStr(), "-1");

    // A second object is needed because the first has already fixed its text. Here the first call
    // comes after SetHandle(0x7FFFFFFF), so the text is 2147483647, and the later change to
    // 0x80000000 no longer shows in it.
    nrCJob other;
    other.SetHandle(0x7FFFFFFF);
    EXPECT_STREQ(other.HandleStr(), "2147483647");
    other.SetHandle(0x80000000u);
    EXPECT_STREQ(other.HandleStr(), "2147483647");
}

// ---------------------------------------------------------------------------
// Text setters

TEST(JobObject, TextSettersCutToTheirFields)
{
    // 300 characters are more than any of these fields holds. Each keeps the first 255, which
    // leaves the last of its 256 bytes for the terminator.
    const std::string longText(300, 'x');
    nrCJob job;
    job.SetName(longText.c_str());
    job.SetUser(longText.c_str());
    job.SetComputer(longText.c_str());
    job.SetEncoding(longText.c_str());
    job.SetPlugin(longText.c_str(), 4);
    EXPECT_TRUE(job.SetDescription(longText.c_str()));
    // Name and UnicodeName are both in the list although just SetName was called: that one setter
    // fills both fields.
    for (const char* field : {job.Name(), job.UnicodeName(), job.User(), job.Computer(),
                              static_cast<const char*>(job.Job()->Encoding), job.PluginName(),
                              job.Description()}) {
        EXPECT_EQ(std::string(field), longText.substr(0, 255));
    }
    EXPECT_EQ(job.PluginVersion(), 4u);

    // A null text changes nothing.
    job.SetName("n");
    job.SetName(nullptr);
    // A null name must also leave the version alone. Name and version change together or not at
    // all, so the version stays 4 and does not become 9.
    job.SetPlugin(nullptr, 9);
    EXPECT_FALSE(job.SetDescription(nullptr));
    EXPECT_STREQ(job.Name(), "n");
    EXPECT_EQ(job.PluginVersion(), 4u);
}

TEST(JobObject, SetPriorityStoresAnyValue)
{
    nrCJob job;
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int, so
    // the minus sign would be applied to a wider type.
    for (int p : {0, -1, -2147483647 - 1, 2147483647, 100}) {
        job.SetPriority(p);
        EXPECT_EQ(job.Priority(), p);
    }
}

TEST(JobObject, IsPluginTable)
{
    nrCJob job;
    job.SetPlugin("CmdLine", 3);
    struct Case {
        const char* name;
        unsigned int version;
        bool match;
    };
    // The name is compared without regard to case but over its whole length, so "CmdLin" does not
    // match "CmdLine". The version must be equal: 4 is refused for a plug-in of version 3. A null
    // name is a plain mismatch.
    const Case cases[] = {
        {"CmdLine", 3, true}, {"cmdline", 3, true}, {"CMDLINE", 3, true}, {"CmdLine", 4, false},
        {"CmdLin", 3, false}, {"", 3, false},      {nullptr, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(job.IsPlugin(c.name, c.version), c.match);
    }
    // An empty name and version 0 equal what a new job holds, yet the answer is false: a job
    // without a plug-in matches nothing.
    nrCJob unnamed;
    EXPECT_FALSE(unnamed.IsPlugin("", 0));
}

// ---------------------------------------------------------------------------
// Notifying setters

class JobWithApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handle set here is the 77 expected as first argument of each mocked call, because a
        // notifying setter sends the job's own handle along.
        job.SetHandle(77);
        job.SetApi(&api);
    }

    // Declared before the job, so it is destroyed after it. The job keeps a plain pointer to this
    // object and must not outlive it.
    StrictMock<MockManagerApi2010> api;
    nrCJob2010 job;
};

// A connection of an older interface version has no server count operation:
// the count is kept in the job and nothing is sent.
TEST(JobObject, ServerCountStaysLocalOnAnOlderConnection)
{
    StrictMock<MockManagerApi> api;
    nrCJob2010 job;
    job.SetHandle(77);
    job.SetApi(&api);
    job.SetServerCount(4);
    EXPECT_EQ(job.SrvLimitCount, 4);
    // The other notifying setters still reach it.
    EXPECT_CALL(api, SetJobPriority(77u, 2)).WillOnce(Return(true));
    job.SetPriority(2);
}

TEST_F(JobWithApi, EachNotifyingSetterCallsItsOperation)
{
    EXPECT_CALL(api, SetJobPriority(77u, -3)).WillOnce(Return(true));
    job.SetPriority(-3);

    // The manager is sent the complete flag word after the change, not the bits passed in.
    // ResetFlag(NRJOB_SUSPENDED) below shows it: what is sent is the remaining NRJOB_ZIPARCHIVE.
    EXPECT_CALL(api, SetJobFlags(77u, NRJOB_SUSPENDED | NRJOB_ZIPARCHIVE)).WillOnce(Return(true));
    job.SetFlag(NRJOB_SUSPENDED | NRJOB_ZIPARCHIVE);
    EXPECT_CALL(api, SetJobFlags(77u, NRJOB_ZIPARCHIVE)).WillOnce(Return(false));
    job.ResetFlag(NRJOB_SUSPENDED);
    EXPECT_EQ(job.Flags(), NRJOB_ZIPARCHIVE);   // kept although the manager refused

    EXPECT_CALL(api, SetJobSrvCount(77u, 5)).WillOnce(Return(true));
    job.SetServerCount(5);
    EXPECT_EQ(job.SrvLimitCount, 5);

    // The record starts zeroed so that every byte is defined, since it is compared with memcmp
    // twice: as sent to the manager and as stored in the job.
    tag_NotifyData alerts{};
    alerts.Enabled = 1;
    alerts.Flags = NRALERT_PROGRESS | NRALERT_SENDEMAIL;
    alerts.NthTask = 25;
    nrXml::CopyText(alerts.EmailTo, sizeof(alerts.EmailTo), "ops@example.org");
    // The argument is matched with the wildcard and checked inside the action, where the bytes of
    // the record can be compared while the reference is valid.
    EXPECT_CALL(api, SetJobNotifications(77u, _)).WillOnce([&](unsigned int, tag_NotifyData& sent) {
        EXPECT_EQ(0, std::memcmp(&sent, &alerts, sizeof(alerts)));
        return true;
    });
    job.SetNotifications(alerts);
    EXPECT_EQ(0, std::memcmp(&job.Job()->Alerts, &alerts, sizeof(alerts)));
}

TEST_F(JobWithApi, DescriptionSendsTheWholeTextAndStoresItsStart)
{
    // The manager must get all 300 characters while the job keeps 255. The text to send is
    // therefore the caller's, not the shortened copy in the record.
    const std::string text(300, 'd');
    EXPECT_CALL(api, SetJobDescription(77u, TextIs(text))).WillOnce(Return(true));
    EXPECT_TRUE(job.SetDescription(text.c_str()));
    EXPECT_EQ(std::string(job.Description()), text.substr(0, 255));
}

TEST_F(JobWithApi, DescriptionWithLineBreakIsRefusedAndNotSent)
{
    EXPECT_CALL(api, SetJobDescription(77u, TextIs("first"))).WillOnce(Return(true));
    ASSERT_TRUE(job.SetDescription("first"));
    // The cases cover both characters, together and alone, within a text and as the whole text.
    // After each refusal the earlier description must still be there, and the strict mock fails if
    // anything was sent.
    for (const char* bad : {"two\r\nset jobpriority 1 0", "a\nb", "a\rb", "\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(job.SetDescription(bad));
        EXPECT_STREQ(job.Description(), "first");
    }
    // Refused also without a manager, so the stored text is never one that
    // could not be sent later.
    job.SetApi(nullptr);
    EXPECT_FALSE(job.SetDescription("x\ny"));
}

TEST_F(JobWithApi, PlainSettersSendNothing)
{
    // The strict mock fails on any call.
    job.SetName("n");
    job.SetUser("u");
    job.SetComputer("c");
    job.SetEncoding("e");
    job.SetPlugin("p", 1);
    job.SetHandle(78);
    // A copy is passed, so that Init does not read from the very record it is filling.
    tag_XmlJob record = *job.Job();
    tag_GMAC tags[] = {Mac(1)};
    // Init replaces the server list as a whole without reporting the new entry. An AddJobServer
    // call would fail here, as no expectation was set for it.
    EXPECT_TRUE(job.Init(record, tags, 1));
}

TEST_F(JobWithApi, DetachedObjectSendsNothing)
{
    job.SetApi(nullptr);
    EXPECT_EQ(job.GetApi(), nullptr);
    job.SetPriority(1);
    job.SetFlag(NRJOB_COMPLETE);
    job.ResetFlag(NRJOB_COMPLETE);
    job.SetServerCount(2);
    EXPECT_TRUE(job.SetDescription("d"));
    tag_NotifyData alerts{};
    job.SetNotifications(alerts);
    // Without a manager a newly added entry gives 0, where the attached job in the next test gives
    // the manager's answer. The entry is stored in both cases, which is why DelServer then finds
    // it.
    EXPECT_EQ(job.AddServer(Mac(1)), 0);
    EXPECT_TRUE(job.DelServer(Mac(1)));
    EXPECT_EQ(job.AddDependency(5), 0);
    EXPECT_EQ(job.DelDependency(5), 0);
}

TEST_F(JobWithApi, ServerListNotifiesOnlyRealChanges)
{
    // The result of AddServer has two meanings. For a new entry it is the manager's answer as 1 or
    // 0, for a listed one it is the index. So 0 can mean refused, no manager attached, or already
    // listed first, and cannot be taken as a failure.
    EXPECT_CALL(api, AddJobServer(77u, SameMac(Mac(1)))).WillOnce(Return(true));
    EXPECT_EQ(job.AddServer(Mac(1)), 1);   // the manager's answer
    EXPECT_EQ(job.AddServer(Mac(1)), 0);   // listed: its index, nothing sent
    EXPECT_CALL(api, AddJobServer(77u, SameMac(Mac(2)))).WillOnce(Return(false));
    EXPECT_EQ(job.AddServer(Mac(2)), 0);
    EXPECT_EQ(job.AddServer(Mac(2)), 1);   // index of the second entry
    EXPECT_EQ(job.Servers().Count(), 2);   // kept although the manager refused

    // The entry leaves the job's list even if the manager refuses, and DelServer still returns
    // true. Its result tells whether the server was listed, not whether the manager agreed.
    EXPECT_CALL(api, DelJobServer(77u, SameMac(Mac(1)))).WillOnce(Return(false));
    EXPECT_TRUE(job.DelServer(Mac(1)));
    EXPECT_FALSE(job.DelServer(Mac(1)));   // not listed: nothing sent
    // The record's ServerCount follows the list: two servers were added and one was removed.
    EXPECT_EQ(job.Job()->ServerCount, 1);
}

TEST_F(JobWithApi, DependencyListNotifiesOnlyRealChanges)
{
    // AddDependency answers like AddServer: 1 when the manager accepts a new handle, and the index
    // when the handle is already there, here 0.
    EXPECT_CALL(api, AddDependency(77u, 12u)).WillOnce(Return(true));
    EXPECT_EQ(job.AddDependency(12), 1);
    EXPECT_EQ(job.AddDependency(12), 0);   // listed at index 0
    EXPECT_EQ(job.Job()->DependCount, 1);
    EXPECT_CALL(api, DelDependency(77u, 12u)).WillOnce(Return(false));
    // DelDependency gives 0 for the entry at index 0 although the manager refused, and -1 once the
    // handle is no longer listed. A test for a non-zero result would take success for failure.
    EXPECT_EQ(job.DelDependency(12), 0);
    EXPECT_EQ(job.DelDependency(12), -1);
    EXPECT_EQ(job.Job()->DependCount, 0);
}

// ---------------------------------------------------------------------------
// Lists without a manager

TEST(JobObject, ServerListEntriesAndCounts)
{
    nrCJob job;
    EXPECT_EQ(job.AddServer(Mac(1)), 0);
    // A new server starts active and not failed, with its times and counters at zero. Init from
    // tags relies on the same kind of entry, while Init from rows copies what it is given.
    tagQvlJobServer* s = job.GetServer(0);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->SrvActive);
    EXPECT_FALSE(s->SrvRTFailed);
    EXPECT_EQ(s->SrvTaskTime, 0.0f);
    EXPECT_EQ(s->SrvTaskTotal, 0);
    EXPECT_EQ(s->SrvContextSwitch, 0u);

    // Tags that differ only in their time bytes are different servers.
    EXPECT_EQ(job.AddServer(Mac(1, 0x08)), 0);
    EXPECT_EQ(job.Servers().Count(), 2);
    EXPECT_EQ(job.FindServer(Mac(1, 0x08)), 1);
    EXPECT_EQ(job.FindServer(Mac(9)), -1);
    EXPECT_EQ(job.GetServer(Mac(9)), nullptr);
    // Looking up by tag and by index must give the same entry and not a copy, since callers change
    // the state through the pointer, as the lines below do.
    EXPECT_EQ(job.GetServer(Mac(1, 0x08)), job.GetServer(1));
    EXPECT_EQ(job.GetServer(-1), nullptr);
    EXPECT_EQ(job.GetServer(2), nullptr);

    // The two flags are counted separately. The first server is now inactive and failed, the
    // second is still active and not failed, so each count is 1.
    job.GetServer(0)->SrvActive = false;
    job.GetServer(0)->SrvRTFailed = true;
    EXPECT_EQ(job.GetActiveServers(), 1);
    EXPECT_EQ(job.GetFailedServers(), 1);

    // Removing the first moves the second up.
    EXPECT_TRUE(job.DelServer(Mac(1)));
    EXPECT_EQ(job.FindServer(Mac(1, 0x08)), 0);
    EXPECT_TRUE(job.DelServer(Mac(1, 0x08)));
    EXPECT_EQ(job.Servers().Count(), 0);
    EXPECT_EQ(job.Job()->ServerCount, 0);
    EXPECT_EQ(job.GetServer(0), nullptr);
}

TEST(JobObject, ManyServersAndDependenciesGrowTheLists)
{
    nrCJob job;
    // 120 entries make both lists grow well beyond a handful. Every call returns 0 because each
    // entry is new and there is no manager; the result is not the index, which is checked
    // afterwards.
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(job.AddServer(Mac(static_cast<unsigned char>(i))), 0);
        EXPECT_EQ(job.AddDependency(1000u + static_cast<unsigned int>(i)), 0);
    }
    EXPECT_EQ(job.Job()->ServerCount, 120);
    EXPECT_EQ(job.Job()->DependCount, 120);
    EXPECT_EQ(job.FindServer(Mac(119)), 119);
    EXPECT_EQ(job.FindDependency(1119), 119);
    // Removing handle 1000 from index 0 moves the others up by one. Handle 1001 goes from index 1
    // to 0, and the count in the record drops from 120 to 119.
    EXPECT_EQ(job.DelDependency(1000), 0);
    EXPECT_EQ(job.FindDependency(1001), 0);
    EXPECT_EQ(job.Job()->DependCount, 119);
    EXPECT_EQ(job.Dependencies().FindJob(5), -1);
}

// ---------------------------------------------------------------------------
// Plug-in data

TEST(JobObject, PluginDataByClass)
{
    nrCJob first;
    nrCJobInfo info;
    nrCJob2 second;
    nrCJob2010 latest;
    // The cast gives both list elements the same type. A braced list of nrCJob* and nrCJobInfo*
    // has no common type to deduce.
    for (nrCJob* job : {&first, static_cast<nrCJob*>(&info)}) {
        job->InitPluginData();
        ASSERT_NE(job->Tasks(), nullptr);
        ASSERT_NE(job->AppInfo(), nullptr);
        // The class of the job decides the kind of application data. The first-version classes get
        // a plain nrAppInfo, so code that needs nrAppInfo2 has to test the result of its
        // dynamic_cast.
        EXPECT_EQ(dynamic_cast<nrAppInfo2*>(job->AppInfo()), nullptr);
    }
    for (nrCJob* job : {static_cast<nrCJob*>(&second), static_cast<nrCJob*>(&latest)}) {
        job->InitPluginData();
        ASSERT_NE(job->Tasks(), nullptr);
        EXPECT_NE(dynamic_cast<nrAppInfo2*>(job->AppInfo()), nullptr);
    }
    nrAppInfo* defaults = latest.AppInfo();
    EXPECT_FALSE(defaults->Valid());
    EXPECT_STREQ(defaults->AppDisplayName(), "#$$??$$##");
    EXPECT_EQ(defaults->AppUpTimeout(), 1200000u);
    EXPECT_EQ(defaults->AppDownTimeout(), 30000u);
    // 3600000000 fits an unsigned 32-bit number but not a signed one, whose limit is 2147483647,
    // so this timeout must not pass through an int.
    EXPECT_EQ(defaults->AppBusyTimeout(), 3600000000u);
    // The text set beforehand shows that a failing GetOutput leaves the caller's string untouched.
    QVString::CStr out("kept");
    auto* v2 = dynamic_cast<nrAppInfo2*>(defaults);
    EXPECT_EQ(v2->GetOutputCount(0), 0);
    EXPECT_FALSE(v2->GetOutput(0, 0, out));
    EXPECT_STREQ(out.Data(), "kept");

    // The pointers defaults and v2 came from this job's plug-in data, so they are not used after
    // this call.
    latest.ClosePluginData();
    EXPECT_EQ(latest.Tasks(), nullptr);
    EXPECT_EQ(latest.AppInfo(), nullptr);
    latest.ClosePluginData();   // twice is harmless
}

// ---------------------------------------------------------------------------
// Filling from records

tag_XmlJob SampleRecord()
{
    // The record starts zeroed, and the name is required: Init saves the job at its end, and
    // saving refuses a job without a name.
    tag_XmlJob r{};
    r.Version = 2010;
    r.JobHandle = 31;
    nrXml::CopyText(r.Name, sizeof(r.Name), "from record");
    nrXml::CopyText(r.UnicodeName, sizeof(r.UnicodeName), "from record");
    nrXml::CopyText(r.PlugName, sizeof(r.PlugName), "CmdLine");
    r.PlugVersion = 2;
    r.JobPriority = 6;
    return r;
}

TEST(JobObject, InitFromTagsMakesFreshEntries)
{
    nrCJob job;
    ASSERT_EQ(job.AddServer(Mac(40)), 0);   // replaced by Init
    tag_XmlJob record = SampleRecord();
    tag_GMAC tags[] = {Mac(1), Mac(2), Mac(3)};
    // The count decides, not the length of the array: three tags are there, but just two are
    // taken, and the server added before is gone.
    ASSERT_TRUE(job.Init(record, tags, 2));
    EXPECT_EQ(job.Servers().Count(), 2);
    EXPECT_EQ(job.Job()->ServerCount, 2);
    EXPECT_EQ(job.FindServer(Mac(40)), -1);
    EXPECT_TRUE(job.GetServer(1)->SrvActive);
    EXPECT_EQ(job.Handle(), 31u);
    // Init saved the new document, with "JobDetails" since it was empty.
    EXPECT_NE(job.FindPath("/Job/JobDetails"), nullptr);
    // Follows the Server elements from the first to the second and expects no third, so the saved
    // document agrees with the count of 2.
    EXPECT_EQ(job.FindPath("/Job/Servers")->FirstChildElement("Server")->NextSiblingElement("Server")
                  ->NextSiblingElement("Server"),
              nullptr);

    nrCJob none;
    // The cast picks the overload, since a bare nullptr would fit both the tag form and the entry
    // form. A null list counts as empty, whatever number comes with it: 5 is stored as 0.
    ASSERT_TRUE(none.Init(record, static_cast<tag_GMAC*>(nullptr), 5));
    EXPECT_EQ(none.Job()->ServerCount, 0);
}

TEST(JobObject, InitFromEntriesCopiesThemAndAddsNoDetails)
{
    tag_XmlJob record = SampleRecord();
    // Zeroed rows leave SrvActive false in the first one. It must stay false in the job, which
    // proves that the row was copied and not replaced by a fresh, active entry.
    tagQvlJobServer rows[2] = {};
    rows[0].SrvHandle = Mac(1);
    rows[0].SrvTaskTime = 3.5f;
    rows[0].SrvTaskTotal = 9;
    rows[1].SrvHandle = Mac(2);
    rows[1].SrvActive = true;
    rows[1].SrvRTFailed = true;
    rows[1].SrvContextSwitch = 44;

    nrCJob job;
    ASSERT_TRUE(job.Init(record, rows, 2));
    ASSERT_EQ(job.Servers().Count(), 2);
    EXPECT_FALSE(job.GetServer(0)->SrvActive);
    EXPECT_FLOAT_EQ(job.GetServer(0)->SrvTaskTime, 3.5f);
    EXPECT_EQ(job.GetServer(1)->SrvContextSwitch, 44u);
    EXPECT_EQ(job.FindPath("/Job/JobDetails"), nullptr);
    EXPECT_NE(job.GetFirstChild()->ToDeclaration(), nullptr);

    // On a document with content no second declaration is added.
    ASSERT_TRUE(job.Init(record, rows, 1));
    int declarations = 0;
    for (TiXmlNode* n = job.GetFirstChild(); n; n = n->NextSibling())
        declarations += n->ToDeclaration() ? 1 : 0;
    EXPECT_EQ(declarations, 1);
    // The second Init replaces the earlier two entries by the one it was given; it does not append
    // to them.
    EXPECT_EQ(job.Servers().Count(), 1);

    nrCJob refused;
    tag_XmlJob unnamed{};
    EXPECT_FALSE(refused.Init(unnamed, rows, 2));   // no name: Save refuses
}

TEST(JobObject, InitTerminatesEveryTextOfTheRecord)
{
    tag_XmlJob record;
    // Every byte becomes 0x41, so the number fields hold 0x41414141. Version and Flags then get
    // ordinary values, which leaves the texts as the matter under test.
    std::memset(&record, 'A', sizeof(record));   // no terminator anywhere
    record.Version = 222;
    record.Flags = 0;
    nrCJob job;
    ASSERT_TRUE(job.Init(record, static_cast<tag_GMAC*>(nullptr), 0));
    const tag_XmlJob& j = *job.Job();
    // Each expected length is the field's size less one for the terminator: 255 for 256 bytes, 259
    // for the 260 of JobShare and 127 for the 128 of the mail fields.
    EXPECT_EQ(std::strlen(j.Name), 255u);
    EXPECT_EQ(std::strlen(j.UnicodeName), 255u);
    EXPECT_EQ(std::strlen(j.Description), 255u);
    EXPECT_EQ(std::strlen(j.JobShare), 259u);
    EXPECT_EQ(std::strlen(j.Encoding), 255u);
    EXPECT_EQ(std::strlen(j.PlugName), 255u);
    EXPECT_EQ(std::strlen(j.Alerts.EmailFrom), 127u);
    EXPECT_EQ(std::strlen(j.Alerts.EmailTo), 127u);
    EXPECT_EQ(std::strlen(j.Alerts.EmailServer), 127u);

    tag_NotifyData alerts;
    std::memset(&alerts, 'B', sizeof(alerts));
    // SetNotifications takes a record from outside as Init does, so it has to terminate the texts
    // as well.
    job.SetNotifications(alerts);
    EXPECT_EQ(std::strlen(job.Job()->Alerts.EmailServer), 127u);
}

// ---------------------------------------------------------------------------
// Dependency-list document

TEST(JobDependency, ListRoundTrip)
{
    nrCJobDependency out;
    // The handles are not in ascending order, so a list that got sorted on the way would show.
    // 0xFFFFFFFE is the largest value below 0xFFFFFFFF, which nrStringToJob gives when it finds no
    // handle.
    for (unsigned int h : {30u, 4u, 0xFFFFFFFEu})
        ASSERT_GT(out.Add(&h, 1), 0);
    ASSERT_TRUE(out.Save());
    CSimpleStream text;
    out.WriteBuffer(text);
    EXPECT_NE(std::string(text.Data()).find("<DependJobs>"), std::string::npos);

    nrCJobDependency in;
    // A handle from before must disappear: Load replaces the list, and so the count below is 3 and
    // not 4.
    unsigned int stale = 99;
    in.Add(&stale, 1);
    ASSERT_TRUE(in.Parse(text.Data()));
    ASSERT_TRUE(in.Load());
    ASSERT_EQ(in.ListCount(), 3);
    EXPECT_EQ(in[0], 30u);
    EXPECT_EQ(in[1], 4u);
    EXPECT_EQ(in[2], 0xFFFFFFFEu);
    EXPECT_EQ(in.FindJob(4), 1);

    // Saving again rebuilds the list in place.
    unsigned int one = 8;
    // Reset empties the list while the document still holds the three saved handles. Save must
    // remove those elements, otherwise a second Handle would follow the first.
    out.Reset();
    out.Add(&one, 1);
    ASSERT_TRUE(out.Save());
    TiXmlNode* list = out.FindPath("/DependJobs");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->FirstChildElement("Handle")->NextSiblingElement("Handle"), nullptr);
}

TEST(JobDependency, DocumentsWithoutTheListOrWithStrayElements)
{
    nrCJobDependency dep;
    unsigned int stale = 99;
    dep.Add(&stale, 1);
    ASSERT_TRUE(dep.Parse("<?xml version=\"1.0\"?><Other><Handle>5</Handle></Other>"));
    // A document without the list is no error. Load succeeds and leaves an empty list, with the
    // old entry removed.
    EXPECT_TRUE(dep.Load());
    EXPECT_EQ(dep.ListCount(), 0);

    ASSERT_TRUE(dep.Parse("<DependJobs><Handle>7</Handle><!--c--><Other>8</Other><Handle> 9 </Handle>"
                          "</DependJobs>"));
    ASSERT_TRUE(dep.Load());
    // The comment and the element of another name are passed over, and the blanks around 9 are
    // ignored, leaving 7 and 9.
    ASSERT_EQ(dep.ListCount(), 2);
    EXPECT_EQ(dep[1], 9u);
}

// ---------------------------------------------------------------------------
// Shared helpers

TEST(JobHelpers, StringToJobTable)
{
    // The hex flag sets the base for a text without an x. An x makes the digits behind it
    // hexadecimal even when the flag is false, so "9x1A" gives 26 as "0x1A" does. Leading blanks
    // are skipped and reading ends at the first other character. No digits, or a value too large
    // for 32 bits, give 0xFFFFFFFF.
    struct Case {
        const char* text;
        bool hex;
        unsigned int handle;
    };
    const Case cases[] = {
        {"0x1A", false, 26},      {"0X1a", true, 26},          {"26", false, 26},
        {"1A", true, 26},         {"9x1A", false, 26},         {"0000001A", true, 26},
        {"  42 rest", false, 42}, {"abc", false, 0xFFFFFFFF},  {"", false, 0xFFFFFFFF},
        {"0x", false, 0xFFFFFFFF}, {"x", true, 0xFFFFFFFF},    {"zz", true, 0xFFFFFFFF},
        {"-1", false, 0xFFFFFFFF}, {"4294967295", false, 0xFFFFFFFF},
        {"99999999999", false, 0xFFFFFFFF}, {"7FFFFFFF", true, 0x7FFFFFFF},
        {nullptr, false, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(nrStringToJob(c.text, c.hex), c.handle);
    }
}

TEST(JobHelpers, NumberedFilenameTable)
{
    // The number goes before the last dot, or at the end if there is none, padded to four
    // characters including the sign: 3 becomes 0003 and -2 becomes -002. Longer numbers such as
    // 123456 are written in full.
    struct Case {
        const char* path;
        int number;
        const char* out;
    };
    const Case cases[] = {
        {"/a/b/log.txt", 3, "/a/b/log0003.txt"},
        {"/a/b/log.txt", -2, "/a/b/log-002.txt"},
        {"/a/b/log", 12, "/a/b/log0012"},
        {"log.tar.gz", 0, "log.tar0000.gz"},
        {"/a/b/log.txt", 123456, "/a/b/log123456.txt"},
        {"x", -2147483647 - 1, "x-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The buffer is passed as an array without a size, so this form can take the size from its
        // type. The result is the length of the text written.
        char out[256];
        EXPECT_EQ(nrNumberedFilename(c.path, out, c.number), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(out, c.out);
    }
    // A long path is cut to the buffer it is given.
    std::string longPath = "/" + std::string(250, 'p') + ".log";
    // With 16 bytes there is room for 15 characters and the terminator, and the result is the
    // length after cutting.
    char small[16];
    EXPECT_EQ(nrNumberedFilename(longPath.c_str(), small, sizeof(small), 1), 15);
    // The path has 1 + 250 + 4 = 255 characters and would need 259 with the four digits. It is cut
    // to the 255 that fit.
    char full[256];
    EXPECT_EQ(nrNumberedFilename(longPath.c_str(), full, 1), 255);
}

TEST(JobHelpers, FileTransferErrorUsesTheMessageOfItsStatus)
{
    const std::string english = std::string(nrDefaultResourceBase()) + "/lan/ENG/nrres_ENG.dat";
    // Just the address of this variable matters: it names the owner when attaching, and the same
    // address has to be given when detaching at the end.
    int owner = 0;
    nrResAttach(reinterpret_cast<const nrSystemPath*>(&owner), [](const char*) { return std::string(); });
    ASSERT_NE(nrResManager(), nullptr);
    ASSERT_TRUE(nrResManager()->Init(english.c_str(), 0));

    for (int status = 1; status <= 5; ++status) {
        SCOPED_TRACE(status);
        QVString::CStr want;
        // Status 1 to 5 select the messages 1041 to 1045, into which the file name is put.
        want.Printf(nrResManager()->GetString(1040 + status), "job.zip");
        QVString::CStr message("old");
        EXPECT_EQ(&nrFileTransferError(status, "job.zip", message), &message);
        EXPECT_STREQ(message.Data(), want.Data());
        // Comparing with the expected text is not enough, because a message absent from the
        // resource file would give the same replacement on both sides. These two checks show that
        // a real message was found and that it contains the name.
        EXPECT_NE(std::string(message.Data()).find("job.zip"), std::string::npos);
        EXPECT_EQ(std::string(message.Data()).find("missing message"), std::string::npos);
    }
    // Statuses on either side of 1 to 5 leave the caller's message as it was, so a caller that
    // reuses a string keeps the old text.
    for (int status : {0, 6, -1, 1040}) {
        SCOPED_TRACE(status);
        QVString::CStr message("old");
        nrFileTransferError(status, "job.zip", message);
        EXPECT_STREQ(message.Data(), "old");
    }
    QVString::CStr noName;
    nrFileTransferError(2, nullptr, noName);
    EXPECT_GT(noName.Length(), 0);
    // The resource manager is shared by the process, so it is detached to keep later tests from
    // depending on it.
    nrResDetach(reinterpret_cast<const nrSystemPath*>(&owner));
}

}  // namespace
