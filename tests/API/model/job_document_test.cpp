// The job document: every version written and read back, newer documents
// read by older classes and the other way round, the flags and their
// elements, defaults and refusals on reading, cut texts, the shape of a new
// document, task state and xmllint's verdict on written files.
#include "nr_job.h"
#include "nr_task.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using JobFactory = std::function<std::unique_ptr<nrCJob>()>;

// One row of the version table. The loops build fresh objects through make in each round, so no
// state carries over from one class to the next.
struct VersionCase {
    const char* name;
    // Expected twice: in the record of an object just constructed, and as the text of the
    // "Version" element after Save.
    uint32_t version;
    JobFactory make;
};

const VersionCase kVersions[] = {
    {"nrCJob", 222, [] { return std::make_unique<nrCJob>(); }},
    {"nrCJob2", 230, [] { return std::make_unique<nrCJob2>(); }},
    {"nrCJob3", 300, [] { return std::make_unique<nrCJob3>(); }},
    {"nrCJob2010", 2010, [] { return std::make_unique<nrCJob2010>(); }},
    {"nrCJobInfo", 222, [] { return std::make_unique<nrCJobInfo>(); }},
};

// Every flag bit with a document element of its own, by version.
constexpr uint32_t kBaseFlags = 0x1FFF;
// The mask for nrCJob2 and the classes derived from it. A plain nrCJob writes no element for the
// two added bits, so a job of that class has to be filled with kBaseFlags to compare equal after
// reading.
constexpr uint32_t kVersion2Flags = kBaseFlags | NRJOB_ARCHIVEAFTERDAYS | NRJOB_DELETEAFTERDAYS;

std::string Print(const nrXml& xml)
{
    // Prints the tree held in memory; no file is involved. The result reflects the last Save, not
    // later changes to the record, and is returned as a string of its own that does not depend on
    // the local stream.
    CSimpleStream stream;
    xml.WriteBuffer(stream);
    return stream.Data();
}

tag_GMAC Mac(unsigned char last)
{
    // Two results differ in the sixth byte alone, so Mac(1) and Mac(2) count as different servers
    // although they share the other seven bytes.
    tag_GMAC m{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, last, 0x07, 0xA1}};
    return m;
}

tag_GTIME Time(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t ms)
{
    // Aggregate initialisation follows the member order of tag_GTIME, so the constants 3, 17 and
    // 42 must stay exactly in these places. The callers choose the other values to tell their
    // times apart.
    return tag_GTIME{year, month, 3, day, hour, 17, 42, ms};
}

bool SameTime(const tag_GTIME& a, const tag_GTIME& b)
{
    // Comparing the bytes takes in every member, so a member added to tag_GTIME is compared
    // without a change here.
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// A job with every value of its version set to something other than the
// default.
void Fill(nrCJob& job)
{
    // Gives the job a task table without rows. An empty table leaves the record's counts alone,
    // which is why NumberTasks 100 and TasksCompleted 40 below reach the document.
    job.InitPluginData();
    // The characters <, >, & and the double quotes must be escaped in XML, so the round trip also
    // shows that writing and reading agree on the escapes.
    job.SetName("Render <scene> & \"7\"");
    // The ASSERT macros need a function returning void. A failure here leaves Fill only; the
    // calling test is marked as failed but goes on.
    ASSERT_TRUE(job.SetDescription("frames 1-100 of 'shot' 12"));
    job.SetUser("alice");
    job.SetComputer("ws12");
    job.SetPlugin("CmdLine", 3);
    job.SetEncoding("ISO-8859-1");
    // A negative value shows that the sign survives the way through text.
    job.SetPriority(-4);
    job.SetHandle(0x1A2B);
    tag_XmlJob* j = job.Job();
    nrXml::CopyText(j->JobShare, sizeof(j->JobShare), "/srv/share/job7.dat");
    // The cast succeeds for nrCJob2 and everything derived from it. Setting the two later bits in
    // any other job would make ExpectSameJob fail, because they would be missing after reading.
    j->Flags = dynamic_cast<nrCJob2*>(&job) ? kVersion2Flags : kBaseFlags;
    j->Submitted = Time(2016, 3, 5, 14, 45);
    j->Started = Time(2016, 3, 5, 15, 46);
    // The three times differ from each other in their milliseconds, and this one in day and hour
    // as well, so a mix-up of the time elements shows up in the comparison.
    j->Ended = Time(2016, 3, 6, 1, 999);
    j->NumberTasks = 100;
    j->TasksCompleted = 40;
    j->ArchiveSize = 1234;
    j->ExtractedSize = 5678901;
    // The braces zero the text buffers. ExpectSameJob compares the alerts byte by byte, so stray
    // bytes behind the end of a string would count as a difference.
    tag_NotifyData alerts{};
    alerts.Enabled = 1;
    alerts.Flags = NRALERT_FAILURE | NRALERT_COMPLETION | NRALERT_INCLUDESUMMARY;
    alerts.NthTask = 10;
    nrXml::CopyText(alerts.EmailFrom, sizeof(alerts.EmailFrom), "queue@example.org");
    nrXml::CopyText(alerts.EmailTo, sizeof(alerts.EmailTo), "alice@example.org");
    nrXml::CopyText(alerts.EmailServer, sizeof(alerts.EmailServer), "mail.example.org");
    job.SetNotifications(alerts);

    // AddServer and AddDependency report success with 0, not with true.
    ASSERT_EQ(job.AddServer(Mac(1)), 0);
    ASSERT_EQ(job.AddServer(Mac(2)), 0);
    // Only the second server is changed. The first keeps what AddServer gave it, so default
    // entries and altered entries both make the round trip.
    tagQvlJobServer* s = job.GetServer(1);
    s->SrvActive = false;
    s->SrvRTFailed = true;
    // 1.5 has an exact binary form, so the decimal text in the document loses nothing.
    s->SrvTaskTime = 1.5f;
    s->SrvTaskTotal = 7;
    s->SrvContextSwitch = 250;
    // 0xFFFFFFFE lies above the signed 32-bit range, so it comes back intact only if handles are
    // written and read as unsigned numbers.
    for (unsigned int h : {5u, 9u, 0xFFFFFFFEu})
        ASSERT_EQ(job.AddDependency(h), 0);

    // This block and the two after it are separate tests rather than an else chain, because the
    // classes build on each other: an nrCJob2010 passes all three casts and gets the values of
    // each.
    if (auto* v2 = dynamic_cast<nrCJob2*>(&job)) {
        v2->SrvLimitCount = 4;
        v2->DeleteDays = 30;
        v2->ArchiveDays = 7;
    }
    if (auto* v3 = dynamic_cast<nrCJob3*>(&job))
        nrXml::CopyText(v3->AssignedSrvGrp, sizeof(v3->AssignedSrvGrp), "night shift");
    if (auto* v2010 = dynamic_cast<nrCJob2010*>(&job))
        nrXml::CopyText(v2010->VennicClientHostUUID, sizeof(v2010->VennicClientHostUUID),
                        "6f1c9e2a-0b7d-4c55-9a43-1d2e3f405162");
}

// The record and lists of `got` equal those of `want`, field by field.
void ExpectSameJob(nrCJob& want, nrCJob& got)
{
    // Both records must be settled before the call: `want` saved and `got` loaded. The single
    // comparisons come before the one over the whole record so that a failure names the field.
    const tag_XmlJob& a = *want.Job();
    const tag_XmlJob& b = *got.Job();
    EXPECT_EQ(a.Version, b.Version);
    EXPECT_EQ(a.Flags, b.Flags);
    EXPECT_EQ(a.JobHandle, b.JobHandle);
    EXPECT_STREQ(a.Name, b.Name);
    // The document has one "Name" element; reading it fills both name fields of the record.
    EXPECT_STREQ(b.Name, b.UnicodeName);
    EXPECT_STREQ(a.Description, b.Description);
    EXPECT_STREQ(a.User, b.User);
    EXPECT_STREQ(a.Computer, b.Computer);
    EXPECT_STREQ(a.JobShare, b.JobShare);
    EXPECT_STREQ(a.Encoding, b.Encoding);
    EXPECT_STREQ(a.PlugName, b.PlugName);
    EXPECT_EQ(a.PlugVersion, b.PlugVersion);
    EXPECT_EQ(a.JobPriority, b.JobPriority);
    // This holds because Save stamps the record as well as the document. Saving `want` again
    // between printing and comparing could break it.
    EXPECT_TRUE(SameTime(a.LastUpdated, b.LastUpdated));
    EXPECT_TRUE(SameTime(a.Submitted, b.Submitted));
    EXPECT_TRUE(SameTime(a.Started, b.Started));
    EXPECT_TRUE(SameTime(a.Ended, b.Ended));
    EXPECT_EQ(a.NumberTasks, b.NumberTasks);
    EXPECT_EQ(a.TasksCompleted, b.TasksCompleted);
    EXPECT_EQ(a.ArchiveSize, b.ArchiveSize);
    EXPECT_EQ(a.ExtractedSize, b.ExtractedSize);
    EXPECT_EQ(a.ServerCount, b.ServerCount);
    EXPECT_EQ(a.DependCount, b.DependCount);
    // Bytes behind the terminators count here too, so reading must leave the unused rest of each
    // buffer just as it is in the source.
    EXPECT_EQ(0, std::memcmp(&a.Alerts, &b.Alerts, sizeof(a.Alerts)));
    // No field is left out above: the records are equal byte for byte.
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof(a)));

    // Fatal on purpose: the loop uses the index in both lists, so the counts have to agree first.
    // The same goes for the dependencies below.
    ASSERT_EQ(want.Servers().Count(), got.Servers().Count());
    for (int i = 0; i < want.Servers().Count(); ++i) {
        SCOPED_TRACE(i);
        tagQvlJobServer* x = want.GetServer(i);
        tagQvlJobServer* y = got.GetServer(i);
        EXPECT_TRUE(nrMatchServers(x->SrvHandle, y->SrvHandle));
        EXPECT_EQ(x->SrvActive, y->SrvActive);
        EXPECT_EQ(x->SrvRTFailed, y->SrvRTFailed);
        // The time passes through decimal text, so this allows the few units of rounding that
        // EXPECT_FLOAT_EQ tolerates instead of asking for equal bits.
        EXPECT_FLOAT_EQ(x->SrvTaskTime, y->SrvTaskTime);
        EXPECT_EQ(x->SrvTaskTotal, y->SrvTaskTotal);
        EXPECT_EQ(x->SrvContextSwitch, y->SrvContextSwitch);
    }
    ASSERT_EQ(want.Dependencies().Count(), got.Dependencies().Count());
    for (int i = 0; i < want.Dependencies().Count(); ++i)
        EXPECT_EQ(want.Dependencies()[i], got.Dependencies()[i]);
}

// The text of the element `name` under the node at `path`; "(missing)" when
// either is absent.
std::string ValueAt(nrXml& doc, const char* path, const char* name)
{
    TiXmlNode* node = doc.FindPath(path);
    std::string value;
    // The node is tested first, so GetValue is not called with null. An element that exists but is
    // empty gives "", which callers tell apart from "(missing)".
    if (!node || !doc.GetValue(node, name, value))
        return "(missing)";
    return value;
}

// ---------------------------------------------------------------------------
// Round trips

TEST(JobDocument, EveryVersionWrittenAndReadBack)
{
    for (const VersionCase& vc : kVersions) {
        SCOPED_TRACE(vc.name);
        std::unique_ptr<nrCJob> job = vc.make();
        // Checked before Fill, while the version can only come from the constructor.
        EXPECT_EQ(job->Job()->Version, vc.version);
        Fill(*job);
        ASSERT_TRUE(job->Save());
        std::string text = Print(*job);
        EXPECT_NE(text.find("<Version>" + std::to_string(vc.version) + "</Version>"), std::string::npos);

        std::unique_ptr<nrCJob> back = vc.make();
        // Gives the reading side an empty task table as well, matching what Fill did for the
        // source.
        back->InitPluginData();
        ASSERT_TRUE(back->Parse(text.c_str()));
        ASSERT_TRUE(back->Load());
        ExpectSameJob(*job, *back);

        // These values are members of the classes and not part of tag_XmlJob, so ExpectSameJob
        // cannot see them and they are checked here by hand.
        if (auto* v2 = dynamic_cast<nrCJob2*>(back.get())) {
            EXPECT_EQ(v2->SrvLimitCount, 4);
            EXPECT_EQ(v2->DeleteDays, 30u);
            EXPECT_EQ(v2->ArchiveDays, 7u);
        }
        if (auto* v3 = dynamic_cast<nrCJob3*>(back.get())) {
            EXPECT_STREQ(v3->AssignedSrvGrp, "night shift");
        }
        if (auto* v2010 = dynamic_cast<nrCJob2010*>(back.get())) {
            EXPECT_STREQ(v2010->VennicClientHostUUID, "6f1c9e2a-0b7d-4c55-9a43-1d2e3f405162");
        }

        // Saved again unchanged, the document prints the same.
        ASSERT_TRUE(back->Save());
        std::string again = Print(*back);
        // LastUpdated is the time of each save; compare without it.
        auto withoutStamp = [](std::string s) {
            size_t a = s.find("<LastUpdated>");
            size_t b = s.find("</LastUpdated>");
            // Erases from the opening tag up to the closing tag, which stays:
            // "<LastUpdated>x</LastUpdated>" becomes "</LastUpdated>" in both texts. A text
            // without the element is returned unchanged.
            return a == std::string::npos ? s : s.erase(a, b - a);
        };
        EXPECT_EQ(withoutStamp(text), withoutStamp(again));
    }
}

// An older class must pass over elements it does not know instead of refusing the document, and
// must still read everything it shares with the newer ones.
TEST(JobDocument, NewestDocumentReloadsAsEveryOlderType)
{
    nrCJob2010 newest;
    Fill(newest);
    ASSERT_TRUE(newest.Save());
    std::string text = Print(newest);

    for (const VersionCase& vc : kVersions) {
        SCOPED_TRACE(vc.name);
        std::unique_ptr<nrCJob> older = vc.make();
        older->InitPluginData();
        ASSERT_TRUE(older->Parse(text.c_str()));
        ASSERT_TRUE(older->Load());
        EXPECT_EQ(older->Job()->Version, 2010u);   // the document's version, not the class's
        // A copy, because the flags are masked for each class in turn. Masking the record of
        // `newest` itself would spoil the expectation for the rounds that follow.
        tag_XmlJob want = *newest.Job();
        if (!dynamic_cast<nrCJob2*>(older.get()))
            want.Flags &= ~(NRJOB_ARCHIVEAFTERDAYS | NRJOB_DELETEAFTERDAYS);
        EXPECT_EQ(older->Job()->Flags, want.Flags);
        EXPECT_STREQ(older->Name(), newest.Name());
        EXPECT_EQ(older->Servers().Count(), 2);
        EXPECT_EQ(older->Dependencies().Count(), 3);
        if (auto* v2 = dynamic_cast<nrCJob2*>(older.get())) {
            EXPECT_EQ(v2->SrvLimitCount, 4);
        }
        if (auto* v3 = dynamic_cast<nrCJob3*>(older.get())) {
            EXPECT_STREQ(v3->AssignedSrvGrp, "night shift");
        }
    }

    // The first version saves only what it knows: the later values are gone.
    nrCJob plain;
    // The element names are searched in the whole text, so a later value written in any section
    // would be found, and so would the comment that heads the later values.
    ASSERT_TRUE(plain.Parse(text.c_str()));
    ASSERT_TRUE(plain.Load());
    ASSERT_TRUE(plain.Save());
    std::string resaved = Print(plain);
    for (const char* later : {"SrvLimitCount", "ArchiveAfterDays", "DeleteDays", "AssignedSrvGrp",
                              "VennicClientHostUUID", "Version 2016 Data"}) {
        SCOPED_TRACE(later);
        EXPECT_EQ(resaved.find(later), std::string::npos);
    }
    // Version stays that of the document even after the oldest class has dropped the later values.
    // A reader therefore cannot conclude from 2010 that the later elements are present.
    EXPECT_NE(resaved.find("<Version>2010</Version>"), std::string::npos);
}

TEST(JobDocument, OldDocumentReadByNewestClassKeepsItsVersion)
{
    nrCJob old;
    Fill(old);
    ASSERT_TRUE(old.Save());

    // There is no Parse before the Load below, so this constructor has to bring along the document
    // tree that `old` built in Save.
    nrCJob2010 newest(old);
    // Values put in on purpose: the old document has no such elements, so Load must reset them. 9
    // has to become 0 and "stale" has to become an empty text.
    newest.SrvLimitCount = 9;
    nrXml::CopyText(newest.AssignedSrvGrp, sizeof(newest.AssignedSrvGrp), "stale");
    ASSERT_TRUE(newest.Load());
    EXPECT_EQ(newest.Job()->Version, 222u);
    EXPECT_EQ(newest.SrvLimitCount, 0);
    EXPECT_EQ(newest.DeleteDays, 0u);
    EXPECT_STREQ(newest.AssignedSrvGrp, "");
    EXPECT_STREQ(newest.VennicClientHostUUID, "");

    // Saved by the newest class: Version 222 with the later elements.
    ASSERT_TRUE(newest.Save());
    EXPECT_EQ(ValueAt(newest, "/Job/JobInfo", "Version"), "222");
    EXPECT_EQ(ValueAt(newest, "/Job/JobInfo", "SrvLimitCount"), "0");
    // Expecting "" and not "(missing)" shows that the element is written even when its value is
    // empty.
    EXPECT_EQ(ValueAt(newest, "/Job/JobInfo", "VennicClientHostUUID"), "");
    EXPECT_EQ(ValueAt(newest, "/Job/JobInfo", "AssignedSrvGrp"), "");
}

// ---------------------------------------------------------------------------
// Flags

struct FlagCase {
    uint32_t bit;
    const char* path;
    const char* element;   // null: the attribute "All" of the path's node
    // True where the element states the opposite of the bit. With NRJOB_SUSPENDED set, "Active"
    // reads "No"; with it clear, "Yes".
    bool inverted;
};

// The rows cover the thirteen bits of kBaseFlags and the two later ones. A new stored flag needs a
// row here and its bit in the matching mask, otherwise the test below neither checks it nor sets
// it beside the others.
const FlagCase kFlags[] = {
    {NRJOB_NONCONCURRENT, "/Job/JobFlags", "NonConcurrent", false},
    {NRJOB_NONSTOPPABLE, "/Job/JobFlags", "NonStoppable", false},
    {NRJOB_ALLSERVERS, "/Job/Servers", nullptr, false},
    {NRJOB_SUSPENDED, "/Job/JobFlags", "Active", true},
    {NRJOB_COMPLETE, "/Job/JobFlags", "Complete", false},
    {NRJOB_IGNOREJOBSHARE, "/Job/JobFlags", "IgnoreJobShare", false},
    {NRJOB_HASDEPENDENCIES, "/Job/JobFlags", "JobHasDependencies", false},
    {NRJOB_ZIPARCHIVE, "/Job/JobFlags", "ZipArchive", false},
    {NRJOB_LEAVEINQUEUE, "/Job/JobFlags", "LeaveInQueue", false},
    {NRJOB_ARCHIVEWHENDONE, "/Job/JobFlags", "ArchiveWhenDone", false},
    {NRJOB_DELETEWHENDONE, "/Job/JobFlags", "DeleteWhenDone", false},
    {NRJOB_OVERRIDEBLOCKING, "/Job/JobFlags", "OverrideBlockingTasks", false},
    {NRJOB_ENABLEBLOCKING, "/Job/JobFlags", "EnableBlockingTasks", false},
    {NRJOB_ARCHIVEAFTERDAYS, "/Job/JobInfo", "ArchiveAfterDays", false},
    {NRJOB_DELETEAFTERDAYS, "/Job/JobInfo", "DeleteAfterDays", false},
};

std::string FlagText(nrXml& doc, const FlagCase& f)
{
    if (f.element)
        return ValueAt(doc, f.path, f.element);
    TiXmlNode* node = doc.FindPath(f.path);
    const char* all = node ? doc.GetAttribute(node, "All") : nullptr;
    // An absent node and an absent attribute give the same marker, which can match neither "Yes"
    // nor "No", so both fail the comparison.
    return all ? all : "(missing)";
}

TEST(JobDocument, EachFlagHasItsElementAndSurvivesAlone)
{
    for (const FlagCase& f : kFlags) {
        SCOPED_TRACE(f.element ? f.element : "All");
        // The first round catches a bit that switches on others; the second catches one that is
        // lost among the others or read from the wrong element.
        for (bool set : {true, false}) {
            SCOPED_TRACE(set);
            nrCJob2 job;
            // Save refuses a job without a name or a plugin, so even a test about flags has to set
            // both.
            job.SetName("flags");
            job.SetPlugin("p", 1);
            // Only this bit set, or every bit but this one.
            job.Job()->Flags = set ? f.bit : (kVersion2Flags & ~f.bit);
            ASSERT_TRUE(job.Save());
            // A set bit gives "Yes" for an ordinary flag, since true != false. For "Active" the
            // comparison is true != true, which gives "No".
            EXPECT_EQ(FlagText(job, f), (set != f.inverted) ? "Yes" : "No");

            nrCJob2 back;
            // The temporary string lives until the end of the full expression, so the pointer
            // stays valid throughout the call to Parse.
            ASSERT_TRUE(back.Parse(Print(job).c_str()));
            ASSERT_TRUE(back.Load());
            // Compares the whole flag word, so a neighbouring bit set or lost by mistake fails as
            // well.
            EXPECT_EQ(back.Flags(), job.Flags());
        }
    }
}

TEST(JobDocument, MemoryOnlyFlagsAndLaterFlagsInTheFirstVersionAreNotWritten)
{
    nrCJob job;
    job.SetName("flags");
    job.SetPlugin("p", 1);
    // Bits without a document element. They are meant to vanish on saving, so a job read back must
    // not show them.
    const uint32_t memoryOnly = 0x2000 | 0x4000 | 0x20000 | 0x80000000u;
    job.Job()->Flags = memoryOnly | NRJOB_ARCHIVEAFTERDAYS | NRJOB_DELETEAFTERDAYS | NRJOB_ZIPARCHIVE;
    ASSERT_TRUE(job.Save());
    std::string text = Print(job);
    EXPECT_EQ(text.find("ArchiveAfterDays"), std::string::npos);

    // Read with nrCJob2, which knows the two later flags. An nrCJob would ignore such elements,
    // and the check would pass even if they had been written.
    nrCJob2 back;
    ASSERT_TRUE(back.Parse(text.c_str()));
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(back.Flags(), NRJOB_ZIPARCHIVE);
    EXPECT_TRUE(job.Suspended() == false && back.Suspended() == false);
}

TEST(JobDocument, SuspendedAndCompleteAccessorsFollowTheirBits)
{
    nrCJob job;
    // The assignment replaces the whole word, so each half of the test has exactly one bit set and
    // the other accessor must answer false.
    job.Job()->Flags = NRJOB_SUSPENDED;
    EXPECT_TRUE(job.Suspended());
    EXPECT_FALSE(job.Complete());
    job.Job()->Flags = NRJOB_COMPLETE;
    EXPECT_FALSE(job.Suspended());
    EXPECT_TRUE(job.Complete());
}

// ---------------------------------------------------------------------------
// Reading hand-written documents

const char kMinimal[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Job>\n"
    " <JobInfo><Version>222</Version><JobHandle>7</JobHandle><Name>n</Name>"
    "<Description>d</Description><JobPriority>5</JobPriority><User>u</User>"
    "<Computer>c</Computer><Started>2016/01/02-03:04:05:0006-06</Started>"
    "<Ended>0000/00/00-00:00:00:0000-00</Ended><NumberTasks>3</NumberTasks>"
    "<TasksCompleted>1</TasksCompleted></JobInfo>\n"
    " <JobFlags><Active>Yes</Active><Complete>No</Complete><NonConcurrent>No</NonConcurrent>"
    "<NonStoppable>No</NonStoppable><IgnoreJobShare>No</IgnoreJobShare></JobFlags>\n"
    " <Plugin><PlugName>p</PlugName><PlugVersion>1</PlugVersion></Plugin>\n"
    "</Job>\n";

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // Only the first match is replaced. A missing `from` fails the test, so that a case cannot
    // pass on a document that was never altered.
    size_t at = text.find(from);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // text then goes back unchanged.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Inserts text before "</Job>".
std::string WithSection(const std::string& section)
{
    // The first "</Job>" is the closing tag of the root: "</JobInfo>", "</JobHandle>" and the like
    // do not match because of the ">" in the search text.
    return Replace(kMinimal, "</Job>", section + "</Job>");
}

bool LoadText(nrCJob& job, const std::string& text)
{
    // Load runs only after a successful Parse. No task table is created here, so a test that needs
    // one calls InitPluginData first.
    return job.Parse(text.c_str()) && job.Load();
}

TEST(JobDocument, MinimalDocumentTakesTheDefaults)
{
    tag_GTIME before;
    // Taken before loading, so the year filled in by Load cannot be smaller, even if the year
    // changes in between.
    gGetLocalTime(&before);
    nrCJob job;
    ASSERT_TRUE(LoadText(job, kMinimal));
    const tag_XmlJob& j = *job.Job();
    EXPECT_EQ(j.JobHandle, 7u);
    EXPECT_STREQ(j.UnicodeName, "n");
    EXPECT_EQ(j.Flags, 0u);   // no "Servers": all-servers stays clear
    EXPECT_STREQ(j.JobShare, "");
    EXPECT_STREQ(j.Encoding, "");
    EXPECT_EQ(j.Alerts.Enabled, 0);
    EXPECT_EQ(j.ArchiveSize, 0u);
    EXPECT_EQ(j.ServerCount, 0);
    EXPECT_EQ(j.DependCount, 0);
    // Missing Submitted and LastUpdated read as the current local time.
    EXPECT_GE(j.Submitted.year, before.year);
    EXPECT_GE(j.LastUpdated.year, before.year);
    EXPECT_EQ(j.Started.year, 2016u);
    // A year of zero is kept for Ended, unlike Submitted, where the next test expects the current
    // time in its place.
    EXPECT_EQ(j.Ended.year, 0u);
}

TEST(JobDocument, SubmittedOfYearZeroReadsAsNow)
{
    nrCJob job;
    ASSERT_TRUE(LoadText(job, Replace(kMinimal, "<Started>",
                                      "<Submitted>0000/00/00-00:00:00:0000-00</Submitted><Started>")));
    // The document supplies year 0, so any year this high can only come from the clock.
    EXPECT_GE(job.Job()->Submitted.year, 2024u);
}

TEST(JobDocument, MissingRequiredValueFailsLoad)
{
    // Each entry must stand in kMinimal letter for letter, or Replace reports a failure. What
    // kMinimal leaves out, such as "Submitted", "JobShare" or "Encoding", is optional on reading.
    const char* removed[] = {
        "<Version>222</Version>", "<JobHandle>7</JobHandle>", "<Name>n</Name>",
        "<Description>d</Description>", "<JobPriority>5</JobPriority>", "<User>u</User>",
        "<Computer>c</Computer>", "<Started>2016/01/02-03:04:05:0006-06</Started>",
        "<Ended>0000/00/00-00:00:00:0000-00</Ended>", "<NumberTasks>3</NumberTasks>",
        "<TasksCompleted>1</TasksCompleted>", "<Active>Yes</Active>", "<Complete>No</Complete>",
        "<NonConcurrent>No</NonConcurrent>", "<NonStoppable>No</NonStoppable>",
        "<IgnoreJobShare>No</IgnoreJobShare>", "<PlugName>p</PlugName>",
        "<PlugVersion>1</PlugVersion>",
    };
    for (const char* r : removed) {
        SCOPED_TRACE(r);
        // A new job for each case, so that a value read earlier cannot stand in for the one
        // removed.
        nrCJob job;
        EXPECT_FALSE(LoadText(job, Replace(kMinimal, r, "")));
    }
    for (const char* section : {"JobInfo", "JobFlags", "Plugin"}) {
        SCOPED_TRACE(section);
        std::string text = kMinimal;
        size_t a = text.find(std::string("<") + section + ">");
        std::string close = std::string("</") + section + ">";
        size_t b = text.find(close);
        // The length runs from the opening tag through the end of the closing tag. For "Plugin"
        // the closing tag has 9 characters, so b + 9 - a are erased.
        text.erase(a, b + close.size() - a);
        nrCJob job;
        EXPECT_FALSE(LoadText(job, text));
    }
    nrCJob job;
    // Well-formed XML with another root element: the refusal has to come from Load, as there is no
    // "/Job" to read.
    EXPECT_FALSE(LoadText(job, "<?xml version=\"1.0\"?><Other/>"));
}

TEST(JobDocument, ServersAttributeAllTable)
{
    struct Case {
        const char* section;
        bool all;
    };
    // The flag is set when the section exists and "All" does not say no. A missing or empty
    // attribute therefore counts as all servers, while a missing section does not.
    const Case cases[] = {
        {"", false},   // no "Servers" at all
        {"<Servers/>", true},
        {"<Servers All=\"\"/>", true},
        {"<Servers All=\"No\"/>", false},
        {"<Servers All=\"no\"/>", false},
        {"<Servers All=\"Yes\"/>", true},
        {"<Servers All=\"Y\"/>", true},
        {"<Servers All=\"1\"/>", true},
        {"<Servers All=\"0\"/>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        nrCJob job;
        ASSERT_TRUE(LoadText(job, WithSection(c.section)));
        EXPECT_EQ((job.Flags() & NRJOB_ALLSERVERS) != 0, c.all);
    }
}

TEST(JobDocument, AlertsReadElementByElement)
{
    nrCJob job;
    // "y" is accepted for "Yes", just as "Y" and "1" are for the attribute "All" above.
    ASSERT_TRUE(LoadText(job, WithSection("<Alerts><Enabled>1</Enabled><Failure>Yes</Failure>"
                                          "<Progress>No</Progress><NthTask>4</NthTask>"
                                          "<IncludeSummary>y</IncludeSummary>"
                                          "<EmailTo>ops@example.org</EmailTo></Alerts>")));
    const tag_NotifyData& a = job.Job()->Alerts;
    EXPECT_EQ(a.Enabled, 1);
    // SendEmail and Completion are missing: their bits stay clear.
    EXPECT_EQ(a.Flags, NRALERT_FAILURE | NRALERT_INCLUDESUMMARY);
    EXPECT_EQ(a.NthTask, 4);
    EXPECT_STREQ(a.EmailTo, "ops@example.org");
    EXPECT_STREQ(a.EmailFrom, "");
}

TEST(JobDocument, ServerEntriesNeedTheirFourValues)
{
    const std::string full =
        "<Servers All=\"No\"><Server><SrvHandle>001A2B3C4D5E07A1</SrvHandle><SrvActive>Yes</SrvActive>"
        "<SrvTaskTime>2.250000</SrvTaskTime><SrvTaskTotal>12</SrvTaskTotal></Server></Servers>";
    nrCJob job;
    ASSERT_TRUE(LoadText(job, WithSection(full)));
    ASSERT_EQ(job.Servers().Count(), 1);
    // The count in the record is kept apart from the list, so it is checked separately.
    EXPECT_EQ(job.Job()->ServerCount, 1);
    tagQvlJobServer* s = job.GetServer(0);
    EXPECT_TRUE(s->SrvActive);
    // "SrvRTFailed" and "SrvContextSwitch" are absent from the text. They are optional and read as
    // false and 0, while the loop below shows values whose absence makes the load fail.
    EXPECT_FALSE(s->SrvRTFailed);
    EXPECT_EQ(s->SrvContextSwitch, 0u);
    EXPECT_EQ(s->SrvTaskTotal, 12);
    EXPECT_FLOAT_EQ(s->SrvTaskTime, 2.25f);
    char text[kMacCondensedSize];
    // The eight bytes of the handle print as sixteen hex digits without separators, which is the
    // form the document uses.
    EXPECT_STREQ(gMac2StringCondensed(&s->SrvHandle, text), "001A2B3C4D5E07A1");

    for (const char* r : {"<SrvActive>Yes</SrvActive>", "<SrvTaskTime>2.250000</SrvTaskTime>",
                          "<SrvTaskTotal>12</SrvTaskTotal>"}) {
        SCOPED_TRACE(r);
        nrCJob broken;
        EXPECT_FALSE(LoadText(broken, WithSection(Replace(full, r, ""))));
        // A refused entry must not stay in the list half read.
        EXPECT_EQ(broken.Servers().Count(), 0);
    }
}

TEST(JobDocument, DependentsAreCleanedAndCounted)
{
    nrCJob job;
    // Blanks and quotes around a number are stripped, and the comment node in front is not taken
    // for an entry.
    ASSERT_TRUE(LoadText(job, WithSection("<DependsOn><!--Dependency List--><Dependent> 12 </Dependent>"
                                          "<Dependent>\"34\"</Dependent><Dependent>56</Dependent>"
                                          "</DependsOn>")));
    ASSERT_EQ(job.Dependencies().Count(), 3);
    EXPECT_EQ(job.Job()->DependCount, 3);
    EXPECT_EQ(job.Dependencies()[0], 12u);
    EXPECT_EQ(job.Dependencies()[1], 34u);
    EXPECT_EQ(job.Dependencies()[2], 56u);
}

TEST(JobDocument, OversizedTextsAreCutAndTerminated)
{
    const std::string longAscii(400, 'n');
    // Needed to hit a character at the cut: 200 characters of two bytes are 400 bytes, and the
    // limit of 255 falls in the middle of the 128th.
    std::string longUtf8;
    for (int i = 0; i < 200; ++i)
        longUtf8 += "\xC3\xA9";   // two bytes each
    std::string text = Replace(kMinimal, "<Name>n</Name>", "<Name>" + longAscii + "</Name>");
    text = Replace(text, "<User>u</User>", "<User>" + longUtf8 + "</User>");
    text = Replace(text, "<Started>", "<JobShare>/" + std::string(300, 's') + "</JobShare><Started>");
    text = Replace(text, "</Job>",
                   "<Alerts><EmailTo>" + std::string(300, 't') + "</EmailTo></Alerts>"
                   "</Job>");
    text = Replace(text, "<PlugName>p</PlugName>", "<PlugName>" + std::string(500, 'p') + "</PlugName>");

    nrCJob2010 job;
    ASSERT_TRUE(LoadText(job, Replace(text, "<Started>", "<Encoding>" + std::string(270, 'e') +
                                                             "</Encoding><Started>")));
    const tag_XmlJob& j = *job.Job();
    EXPECT_EQ(std::string(j.Name), longAscii.substr(0, 255));
    EXPECT_EQ(std::string(j.UnicodeName), longAscii.substr(0, 255));
    EXPECT_EQ(std::strlen(j.User), 254u);   // cut between characters, not inside one
    // 127 whole characters make 254 bytes. Filling the last free byte would leave half a character
    // and make the text invalid UTF-8.
    EXPECT_EQ(std::string(j.User), longUtf8.substr(0, 254));
    // Each limit is the size of the buffer less its terminator, and it differs by field: 259 here,
    // 255 for most of the others and 127 for the mail address.
    EXPECT_EQ(std::strlen(j.JobShare), 259u);
    EXPECT_EQ(std::strlen(j.Encoding), 255u);
    EXPECT_EQ(std::strlen(j.PlugName), 255u);
    EXPECT_EQ(std::strlen(j.Alerts.EmailTo), 127u);
}

TEST(JobDocument, VersionValuesTooLongAreCut)
{
    nrCJob2010 source;
    source.SetName("v");
    source.SetPlugin("p", 1);
    ASSERT_TRUE(source.Save());
    std::string text = Print(source);
    // Relies on the printer writing an empty element with a blank before the slash. If that form
    // changes, Replace fails here rather than letting the test pass unnoticed.
    text = Replace(text, "<AssignedSrvGrp />", "<AssignedSrvGrp>" + std::string(300, 'g') + "</AssignedSrvGrp>");
    nrCJob2010 job;
    // The source set no user, computer or description. The document still loads because Save
    // writes "*" for empty texts, so the required elements are there.
    ASSERT_TRUE(LoadText(job, text));
    EXPECT_EQ(std::strlen(job.AssignedSrvGrp), 255u);
}

// ---------------------------------------------------------------------------
// Writing

TEST(JobDocument, FirstSaveBuildsTheWholeDocumentOnce)
{
    nrCJob job;
    job.SetName("shape");
    job.SetPlugin("p", 1);
    ASSERT_TRUE(job.Save());
    // The first round looks at the document made by the first Save. The Save at the end of that
    // round works on the existing tree, and the second round shows that it doubled and moved
    // nothing.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TiXmlNode* first = job.GetFirstChild();
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first->ToDeclaration(), nullptr);
        TiXmlNode* root = job.FindPath("/Job");
        ASSERT_NE(root, nullptr);
        // Comments go into the list with a leading "#", so their place among the sections is
        // checked along with the order.
        std::vector<std::string> shape;
        for (TiXmlNode* n = root->FirstChild(); n; n = n->NextSibling())
            shape.push_back((n->ToComment() ? "#" : "") + std::string(n->Value()));
        const std::vector<std::string> want = {
            "#quorvel Job Description File", "JobInfo", "JobFlags", "Archive", "Plugin", "Alerts",
            "Servers", "DependsOn", "#Task Specific Data", "JobDetails"};
        EXPECT_EQ(shape, want);
        ASSERT_TRUE(job.Save());
    }
    // Empty texts are written and kept as "*"; no archive gives an empty section.
    EXPECT_STREQ(job.Description(), "*");
    EXPECT_STREQ(job.User(), "*");
    EXPECT_EQ(ValueAt(job, "/Job/JobInfo", "Computer"), "*");
    // The section itself is present and only its content is missing, so FindPath gives a node
    // here.
    EXPECT_TRUE(job.FindPath("/Job/Archive")->NoChildren());
    EXPECT_TRUE(job.FindPath("/Job/DependsOn")->NoChildren());
    // An empty JobShare is left out altogether, unlike the texts above that are written as "*".
    EXPECT_EQ(ValueAt(job, "/Job/JobInfo", "JobShare"), "(missing)");
}

TEST(JobDocument, VersionCommentAndOrderOfLaterValues)
{
    nrCJob2010 job;
    job.SetName("later");
    job.SetPlugin("p", 1);
    ASSERT_TRUE(job.Save());
    std::vector<std::string> tail;
    TiXmlNode* info = job.FindPath("/Job/JobInfo");
    ASSERT_NE(info, nullptr);
    bool after = false;
    for (TiXmlNode* n = info->FirstChild(); n; n = n->NextSibling()) {
        if (n->ToComment()) {
            // Every comment inside "JobInfo" is compared, so a second one with other words would
            // fail here.
            EXPECT_STREQ(n->Value(), "Version 2016 Data");
            after = true;
        } else if (after) {
            tail.push_back(n->Value());
        }
    }
    // The order follows the classes: the values of nrCJob2 come first, then the one nrCJob3 adds,
    // then that of nrCJob2010.
    const std::vector<std::string> want = {"SrvLimitCount", "ArchiveAfterDays", "DeleteAfterDays",
                                           "DeleteDays", "ArchiveDays", "AssignedSrvGrp",
                                           "VennicClientHostUUID"};
    EXPECT_EQ(tail, want);
}

TEST(JobDocument, SaveRefusesJobWithoutNameOrPlugin)
{
    // Each of the two jobs lacks just one of the required values, so neither refusal can hide the
    // absence of the other.
    nrCJob noName;
    noName.SetPlugin("p", 1);
    EXPECT_FALSE(noName.Save());
    nrCJob noPlugin;
    noPlugin.SetName("x");
    EXPECT_FALSE(noPlugin.Save());
}

TEST(JobDocument, ArchiveSizesWrittenOnlyWithAnArchive)
{
    nrCJob job;
    job.SetName("a");
    job.SetPlugin("p", 1);
    job.Job()->ArchiveSize = 2048;   // KiB
    job.Job()->ExtractedSize = 3000000;
    ASSERT_TRUE(job.Save());
    EXPECT_EQ(ValueAt(job, "/Job/Archive", "ArchiveSize"), "2048");
    EXPECT_EQ(ValueAt(job, "/Job/Archive", "ExtractedSize"), "3000000");
    // ExtractedSize still holds 3000000. ArchiveSize alone decides, and saving again must remove
    // both elements written before.
    job.Job()->ArchiveSize = 0;
    ASSERT_TRUE(job.Save());
    EXPECT_TRUE(job.FindPath("/Job/Archive")->NoChildren());
}

TEST(JobDocument, TaskCountsComeFromTheTaskTable)
{
    // No task table (a client's record fetched without one): the record's
    // counts are written, so that sending it back does not announce a job
    // without tasks.
    nrCJob none;
    none.SetName("t");
    none.SetPlugin("p", 1);
    none.Job()->NumberTasks = 9;
    none.Job()->TasksCompleted = 3;
    ASSERT_TRUE(none.Save());
    EXPECT_EQ(ValueAt(none, "/Job/JobInfo", "NumberTasks"), "9");
    EXPECT_EQ(ValueAt(none, "/Job/JobInfo", "TasksCompleted"), "3");
    nrCJob read;
    // Neither object has a task table, so the counts travel from record to document and back
    // without a table to correct them.
    ASSERT_TRUE(read.Parse(Print(none).c_str()) && read.Load());
    ASSERT_TRUE(read.Save());
    EXPECT_EQ(ValueAt(read, "/Job/JobInfo", "NumberTasks"), "9");

    // An empty task table keeps the counts the record had.
    nrCJob empty;
    empty.InitPluginData();
    empty.SetName("t");
    empty.SetPlugin("p", 1);
    empty.Job()->NumberTasks = 9;
    empty.Job()->TasksCompleted = 3;
    ASSERT_TRUE(empty.Save());
    EXPECT_EQ(ValueAt(empty, "/Job/JobInfo", "NumberTasks"), "9");
    EXPECT_EQ(ValueAt(empty, "/Job/JobInfo", "TasksCompleted"), "3");

    // A filled table gives its own counts; the summary job keeps the record's.
    nrCJob filled;
    nrCJobInfo info;
    // The cast gives both elements of the list the type nrCJob*, without which the type of the
    // list could not be deduced.
    for (nrCJob* job : {&filled, static_cast<nrCJob*>(&info)}) {
        job->InitPluginData();
        job->SetName("t");
        job->SetPlugin("p", 1);
        job->Job()->NumberTasks = 9;
        job->Job()->TasksCompleted = 3;
        for (uint32_t n = 1; n <= 4; ++n) {
            tagJOBTASKS task{};
            task.Task = n;
            // Of the four rows only the first is complete, so the table says 4 and 1 where the
            // record says 9 and 3.
            task.State = n <= 1 ? NR_TASK_COMPLETE : NR_TASK_WAITING;
            ASSERT_TRUE(job->Tasks()->AddTask(&task));
        }
        ASSERT_TRUE(job->Save());
    }
    EXPECT_EQ(ValueAt(filled, "/Job/JobInfo", "NumberTasks"), "4");
    EXPECT_EQ(ValueAt(filled, "/Job/JobInfo", "TasksCompleted"), "1");
    // The summary job has the same four rows, yet the record's 9 is written.
    EXPECT_EQ(ValueAt(info, "/Job/JobInfo", "NumberTasks"), "9");
}

// A document carrying a task state whose tasks are all complete, or not.
std::string DocumentWithTasks(bool allComplete, bool completeFlag)
{
    nrCJob2010 job;
    job.InitPluginData();
    job.SetName("tasks");
    job.SetPlugin("p", 1);
    if (completeFlag)
        job.Job()->Flags |= NRJOB_COMPLETE;
    for (uint32_t n = 1; n <= 3; ++n) {
        tagJOBTASKS task{};
        task.Task = n;
        // With allComplete false, tasks 1 and 2 are complete and task 3 waits, which gives two of
        // three.
        task.State = (allComplete || n < 3) ? NR_TASK_COMPLETE : NR_TASK_WAITING;
        task.Elapsed = 100 * n;
        EXPECT_TRUE(job.Tasks()->AddTask(&task));
    }
    EXPECT_TRUE(job.Save());
    // Save writes no "JobTasks" section, so the task table is added after it. ResetPath supplies
    // the node that SaveTaskState fills, and printing has to come last.
    TiXmlNode* node = job.ResetPath("/Job/JobTasks");
    EXPECT_TRUE(job.Tasks()->SaveTaskState(node, job));
    return Print(job);
}

TEST(JobDocument, JobTasksLoadIntoTheTaskTableAndDecideComplete)
{
    {
        nrCJob2010 job;
        // Without this call there is no table to load the rows into, as the last block of this
        // test shows.
        job.InitPluginData();
        ASSERT_TRUE(LoadText(job, DocumentWithTasks(true, false)));
        EXPECT_EQ(job.Tasks()->TaskCount(), 3);
        EXPECT_TRUE(job.Complete());   // the table says so, whatever "Complete" read
    }
    {
        nrCJob2010 job;
        job.InitPluginData();
        ASSERT_TRUE(LoadText(job, DocumentWithTasks(false, true)));
        EXPECT_EQ(job.Tasks()->CompletedCount(), 2);
        // The document says "Complete" is "Yes", but one row is waiting, so loading must clear the
        // bit as well as being able to set it.
        EXPECT_FALSE(job.Complete());
    }
    {
        // Without a task table, or as a summary job, "JobTasks" is not read.
        nrCJob2010 bare;
        ASSERT_TRUE(LoadText(bare, DocumentWithTasks(false, true)));
        // With no rows read there is nothing to contradict the document, so its own "Complete"
        // stands.
        EXPECT_TRUE(bare.Complete());
        nrCJobInfo info;
        info.InitPluginData();
        ASSERT_TRUE(LoadText(info, DocumentWithTasks(false, true)));
        EXPECT_EQ(info.Tasks()->TaskCount(), 0);
        EXPECT_TRUE(info.Complete());
    }
}

TEST(JobDocument, LoadStartsFromAnEmptyRecord)
{
    // One object is used for both documents; a new one would be empty anyway and prove nothing.
    nrCJob job;
    Fill(job);
    ASSERT_TRUE(job.Save());
    // Reading a smaller document leaves nothing of the earlier values.
    ASSERT_TRUE(LoadText(job, kMinimal));
    EXPECT_EQ(job.Servers().Count(), 0);
    EXPECT_EQ(job.Dependencies().Count(), 0);
    EXPECT_STREQ(job.Job()->Encoding, "");
    EXPECT_EQ(job.Job()->Alerts.Enabled, 0);
    EXPECT_EQ(job.Job()->ArchiveSize, 0u);
}

// ---------------------------------------------------------------------------
// Files

TEST(JobDocument, WrittenFilesPassXmllintAndLoadAgain)
{
    qvtest::ScratchDir dir("job");
    for (const VersionCase& vc : kVersions) {
        SCOPED_TRACE(vc.name);
        std::unique_ptr<nrCJob> job = vc.make();
        Fill(*job);
        std::string path = dir.file(std::string(vc.name) + ".xml");
        // The order matters: OpenWrite names the file, Save builds the document, Write puts it
        // into the file and Close finishes it before xmllint opens it.
        ASSERT_TRUE(job->OpenWrite(path.c_str()));
        ASSERT_TRUE(job->Save());
        ASSERT_TRUE(job->Write());
        ASSERT_TRUE(job->Close());
        // The quotes keep the path one argument for the shell, and --noout stops xmllint from
        // printing the document. Exit status 0 means it parsed the file without errors.
        EXPECT_EQ(qvtest::RunCommand("xmllint --noout '" + path + "' 2>&1"), 0);

        std::unique_ptr<nrCJob> back = vc.make();
        back->InitPluginData();
        ASSERT_TRUE(back->LoadJob(path.c_str()));
        ExpectSameJob(*job, *back);
    }
    nrCJob missing;
    EXPECT_FALSE(missing.LoadJob(dir.file("none.xml").c_str()));
    // The text breaks off with both elements open, so the file exists but cannot be parsed. It
    // must be refused just like the missing file above.
    ASSERT_TRUE(qvtest::WriteFile(dir.file("bad.xml"), "<Job><JobInfo>"));
    EXPECT_FALSE(missing.LoadJob(dir.file("bad.xml").c_str()));
}

TEST(JobDocument, SummaryJobDiscardsItsDocumentOnly)
{
    nrCJobInfo info;
    Fill(info);
    // Builds the tree first, so that DiscardXml has something to drop. The record and the server
    // list live outside the tree and must remain.
    ASSERT_TRUE(info.Save());
    EXPECT_TRUE(info.DiscardXml());
    EXPECT_TRUE(info.NoChildren());
    EXPECT_EQ(info.Servers().Count(), 2);
    EXPECT_STREQ(info.User(), "alice");
}

}  // namespace

// A document that replaces a live job's record never sets its task table:
// neither rows as they were submitted nor an empty "JobTasks".
TEST(JobDocument, LoadKeepingTasksLeavesTheTableAsItIs)
{
    // Adds tasks 1 to `count`, the first `complete` of them done with 40 elapsed and the rest
    // waiting with 0. The ASSERT inside is possible because the lambda returns nothing.
    const auto rows = [](nrCJob& job, int count, int complete) {
        for (int n = 1; n <= count; ++n) {
            tagJOBTASKS task{};
            task.Task = static_cast<uint32_t>(n);
            task.State = n <= complete ? NR_TASK_COMPLETE : NR_TASK_WAITING;
            task.Elapsed = n <= complete ? 40u : 0u;
            ASSERT_TRUE(job.Tasks()->AddTask(&task));
        }
    };
    // The client's documents: rows all waiting as submitted, and no rows.
    nrCJob submitted;
    submitted.InitPluginData();
    submitted.SetName("live");
    submitted.SetPlugin("p", 1);
    // Serves as a marker: a live job that shows 7 after loading must have taken its record from
    // this document.
    submitted.SetPriority(7);
    rows(submitted, 3, 0);
    ASSERT_TRUE(submitted.Save());
    ASSERT_TRUE(submitted.Tasks()->SaveTaskState(submitted.ResetPath("/Job/JobTasks"), submitted));
    std::string emptyRows = Print(submitted);
    const size_t at = emptyRows.find("<JobTasks>");
    ASSERT_NE(at, std::string::npos);
    // The 11 is the length of "</JobTasks>". The replaced stretch runs from the opening tag
    // through the end of the closing one, leaving a section that is present but has no rows.
    emptyRows.replace(at, emptyRows.find("</JobTasks>") + 11 - at, "<JobTasks />");

    for (const std::string& text : {Print(submitted), emptyRows}) {
        nrCJob live;
        live.InitPluginData();
        // The table is filled before the document is read, as in a job already running: two of
        // three tasks are done, while the document has all three waiting or none at all.
        rows(live, 3, 2);
        ASSERT_TRUE(live.Parse(text.c_str()));
        ASSERT_TRUE(live.LoadKeepingTasks());
        EXPECT_EQ(live.Priority(), 7);
        ASSERT_EQ(live.Tasks()->TaskCount(), 3);
        // The index counts from 0, so this is task 1. Had the submitted rows been loaded, it would
        // be waiting with no elapsed time.
        EXPECT_EQ(live.Tasks()->At(0).State, NR_TASK_COMPLETE);
        EXPECT_EQ(live.Tasks()->At(1).Elapsed, 40u);
        EXPECT_EQ(live.Tasks()->At(2).State, NR_TASK_WAITING);
        // The count is taken from the kept table, not from the document, where no task was
        // complete.
        EXPECT_EQ(live.Job()->TasksCompleted, 2);
        EXPECT_FALSE(live.Complete());
    }
    // Every task done: the record is complete whatever the document says.
    nrCJob done;
    done.InitPluginData();
    rows(done, 3, 3);
    // The same document, with all its rows waiting, is read into a job whose three tasks are done.
    // The table has to win for the flag and for its own rows.
    ASSERT_TRUE(done.Parse(Print(submitted).c_str()));
    ASSERT_TRUE(done.LoadKeepingTasks());
    EXPECT_TRUE(done.Complete());
    EXPECT_EQ(done.Tasks()->CompletedCount(), 3);
}
