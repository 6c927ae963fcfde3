// Tests of the server record: the "Server" document read and written, the
// weekly schedule, plug-in entries with their server handlers, CanAssign and
// the server collection.
#include "nr_job.h"
#include "nr_server.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

// The stream is local, so its text is copied into the returned string before it goes. The tests
// use that text both as input for a second parse and for exact comparison.
std::string Print(const nrXml& xml)
{
    CSimpleStream stream;
    xml.WriteBuffer(stream);
    return stream.Data();
}

// Bytes not listed stay zero because the structure is value-initialised. The index is not checked
// against the array, so a caller must not list more bytes than mac holds.
tag_GMAC Mac(std::initializer_list<unsigned char> bytes)
{
    tag_GMAC m{};
    size_t i = 0;
    for (unsigned char b : bytes) m.mac[i++] = b;
    return m;
}

// The arguments follow the member order of tag_GTIME, with the weekday between month and day and
// Sunday as 0. Time(2016, 3, 6, 5, 14, 7, 9, 45) is Saturday 5 March 2016, 14:07:09.045.
tag_GTIME Time(unsigned year, unsigned month, unsigned wday, unsigned day, unsigned hour,
               unsigned minute, unsigned second, unsigned ms)
{
    return tag_GTIME{year, month, wday, day, hour, minute, second, ms};
}

// A record with a distinct value in every field the document carries.
void Fill(nrCServer& s)
{
    // Most values go straight into the record through this pointer. Name and handle go through
    // their setters, because SetHandle also has to bring SysInfo.Mac and the handle text into
    // line.
    tag_nrServer* r = s.Server();
    r->TotalTasks = 1234;
    r->TotalTime = 56.25f;
    r->PerfIndex = 1.5f;
    s.SetName("render-07");
    std::strcpy(r->SysInfo.User, "qv");
    std::strcpy(r->SysInfo.IPAddress, "192.0.2.17");
    std::strcpy(r->SysInfo.Platform, "Debian GNU/Linux 12");
    // Larger than a signed 32-bit integer can hold (2147483647), so a signed conversion on the way
    // to or from text would show. The float below exceeds even the unsigned 32-bit range.
    r->SysInfo.TotalMemory = 4000000000u;
    r->SysInfo.TotalMemoryF = 8.5e9f;
    r->SysInfo.NumCpus = 16;
    r->SysInfo.WorkDiskSPace = 987654;
    r->NetworkStatus = tag_QvlNetStatus{1, 2, 3, 4, Time(2016, 3, 6, 5, 14, 7, 9, 45)};
    // Flipping bit d gives each day its own mask: day 0 becomes 0xABCDEE and day 6 becomes
    // 0xABCDAF. Two days swapped in writing or reading therefore cannot compare equal.
    for (int d = 0; d < kScheduleDays; ++d) r->ServerSchedule.Days[d] = 0x00ABCDEFu ^ (1u << d);
    // A negative value checks that the sign survives the document.
    r->ServerSchedule.AttPriority = -3;
    r->ServerSchedule.UnaPriority = 7;
    r->CurStatus = 2;
    r->CurrentJob = 0x42;
    r->CurrentTask = 17;
    r->TaskStarted = Time(2017, 12, 0, 31, 23, 59, 58, 999);
    s.SetHandle(Mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07}));
}

// The order of the arguments matters: a is the source and b the record read back. Version and the
// match between Mac and Handle are checked on b alone.
void ExpectSameRecord(nrCServer& a, nrCServer& b)
{
    const tag_nrServer& x = *a.Server();
    const tag_nrServer& y = *b.Server();
    EXPECT_EQ(y.Version, 300u);
    EXPECT_EQ(x.TotalTasks, y.TotalTasks);
    // Floats pass through decimal text, so they are compared with a tolerance of a few units in
    // the last place instead of bit for bit.
    EXPECT_FLOAT_EQ(x.TotalTime, y.TotalTime);
    EXPECT_FLOAT_EQ(x.PerfIndex, y.PerfIndex);
    EXPECT_STREQ(x.SysInfo.ComputerName, y.SysInfo.ComputerName);
    EXPECT_STREQ(x.SysInfo.User, y.SysInfo.User);
    EXPECT_STREQ(x.SysInfo.IPAddress, y.SysInfo.IPAddress);
    EXPECT_STREQ(x.SysInfo.Platform, y.SysInfo.Platform);
    EXPECT_EQ(x.SysInfo.TotalMemory, y.SysInfo.TotalMemory);
    EXPECT_FLOAT_EQ(x.SysInfo.TotalMemoryF, y.SysInfo.TotalMemoryF);
    EXPECT_EQ(x.SysInfo.NumCpus, y.SysInfo.NumCpus);
    EXPECT_EQ(x.SysInfo.WorkDiskSPace, y.SysInfo.WorkDiskSPace);
    // Comparing raw bytes covers the nested boot time as well, and would take in a member added to
    // the structure later without a change here.
    EXPECT_EQ(std::memcmp(&x.NetworkStatus, &y.NetworkStatus, sizeof x.NetworkStatus), 0);
    EXPECT_EQ(std::memcmp(&x.ServerSchedule, &y.ServerSchedule, sizeof x.ServerSchedule), 0);
    EXPECT_EQ(x.Handle, y.Handle);
    EXPECT_EQ(y.SysInfo.Mac, y.Handle);
    EXPECT_EQ(x.CurStatus, y.CurStatus);
    EXPECT_EQ(x.CurrentJob, y.CurrentJob);
    EXPECT_EQ(x.CurrentTask, y.CurrentTask);
    EXPECT_EQ(std::memcmp(&x.TaskStarted, &y.TaskStarted, sizeof x.TaskStarted), 0);
}

// ---- a plug-in manager whose plug-ins are chosen by name ----------------------------

// What the handlers and plug-ins made by TestPlugMgr did.
struct Counters {
    int plugins = 0;           // plug-in objects alive
    int handlers = 0;          // handlers alive
    int inits = 0;
    std::string loadedNote;    // what a handler's Load found
};

// Plug-in names and what their handler does.
//   "Accept"    handler accepts every job, keeps a note in PlugSpecific
//   "Decline"   handler declines every job
//   "Thrower"   handler throws from CanAssign and Save
//   "Refuser"   handler refuses its data on Load
//   "Plain"     the plug-in has no handler
// Any other name: the manager has no such plug-in.
class TestHandler : public nrCSrvPlug {
public:
    // The counters are held by reference, so they must outlive each handler. The tests declare
    // them before the manager and the server for that reason.
    TestHandler(Counters& c, std::string kind) : m_c(c), m_kind(std::move(kind)) { ++m_c.handlers; }
    ~TestHandler() override { --m_c.handlers; }
    void Init() override { ++m_c.inits; }
    bool Load(TiXmlNode* node, nrCServer&) override
    {
        // Refusing by return value, not by exception, lets a test check that a false result from
        // one handler fails the load of the whole record.
        if (m_kind == "Refuser") return false;
        // Both a missing Note and an empty one give an empty string; GetText returns null for an
        // element without text, which must not be assigned to a std::string.
        TiXmlElement* note = node->FirstChildElement("Note");
        m_c.loadedNote = note && note->GetText() ? note->GetText() : "";
        return true;
    }
    bool Save(TiXmlNode* node, nrCServer& s) override
    {
        if (m_kind == "Thrower") throw std::runtime_error("save");
        // LinkEndChild hands each new node to its parent, which deletes it later, so nothing is
        // freed here. The server's name goes into the text to prove that the handler was given the
        // right record.
        auto* note = new TiXmlElement("Note");
        note->LinkEndChild(new TiXmlText(std::string("kept by ") + s.Name()));
        node->LinkEndChild(note);
        return true;
    }
    // The job manager is ignored: the answer depends on the kind alone, which leaves the version
    // and presence checks to the server's own CanAssign.
    bool CanAssign(nrCJobManager*) override
    {
        if (m_kind == "Thrower") throw std::runtime_error("assign");
        return m_kind != "Decline";
    }

private:
    Counters& m_c;
    std::string m_kind;
};

// Counts itself separately from its handler, so a test can tell a plug-in that was given back from
// a handler that was released.
class TestPlugin : public nrPlugin {
public:
    TestPlugin(Counters& c, std::string kind) : m_c(c), m_kind(std::move(kind)) { ++m_c.plugins; }
    ~TestPlugin() override { --m_c.plugins; }
    nrCSrvPlug* CreateServerPlugHandler() override
    {
        return m_kind == "Plain" ? nullptr : new TestHandler(m_c, m_kind);
    }

private:
    Counters& m_c;
    std::string m_kind;
};

// Stands in for the real manager without loading any library. CreateInstance hands out a new
// object on each call and DestroyInstance deletes it, so the counters show whether the server
// gives back what it took.
class TestPlugMgr : public nrPluginManager {
public:
    explicit TestPlugMgr(Counters& c) : m_c(c) {}
    bool Init(nrSystemPath*) override { return true; }
    int Enum(int, NRAPI_DESCRIPTOR*) override { return -1; }
    int Count() override { return 0; }
    nrPlugin* CreateInstance(NRAPI_DESCRIPTOR* d) override
    {
        return d ? CreateInstance(d->Name, d->Version) : nullptr;
    }
    nrPlugin* CreateInstance(const char* name, unsigned int) override
    {
        static const char* const kKnown[] = {"Accept", "Decline", "Thrower", "Refuser", "Plain"};
        // The comparison is exact and case-sensitive, and the version is ignored. Version matching
        // is thus left to the server's entries, where the tests look for it.
        for (const char* k : kKnown)
            if (name && std::strcmp(name, k) == 0) return new TestPlugin(m_c, name);
        return nullptr;
    }
    // Forms by job document; this manager answers only by name (declared
    // without override so the fixture builds with either form of the
    // interface).
    nrPlugin* CreateInstance(nrXml&) { return nullptr; }
    nrPlugin* CreateInstance(const char*) { return nullptr; }
    void DestroyInstance(nrPlugin* p) override { delete p; }
    void SetServerType(int) override {}

private:
    Counters& m_c;
};

NRAPI_DESCRIPTOR Desc(const char* name, uint32_t version, const char* description = "")
{
    NRAPI_DESCRIPTOR d;
    nrSetDescriptor(d, name, version, description);
    return d;
}

// Parses the text, removes the element at path, and reads a record from it.
bool LoadWithout(const std::string& text, const char* path, nrCServer& out)
{
    // EXPECT is used throughout because gtest's ASSERT macros need a function returning void. A
    // parse failure is therefore reported, but the function goes on to its result.
    nrXml doc;
    EXPECT_TRUE(doc.Parse(text.c_str()));
    if (path) {
        TiXmlNode* n = doc.FindPath(path);
        EXPECT_NE(n, nullptr) << path;
        // RemoveChild deletes the node with everything below it, so n must not be used afterwards.
        // A null path skips this step and loads the text unchanged.
        if (n) n->Parent()->RemoveChild(n);
    }
    // Copy supplies the document and Load then fills the record from it, so they must run in this
    // order. The result of Load is returned for the caller to judge.
    out.Copy(doc);
    return out.Load();
}

}  // namespace

// ---- record and document ------------------------------------------------------------

TEST(ServerRecord, NewRecordAllowsEveryHourAndHasNoHandle)
{
    nrCServer s(nullptr);
    EXPECT_EQ(s.Server()->Version, 300u);
    // One bit for each of the 24 hours, all set. This also makes the IsAvailable check below
    // independent of the time at which the test runs.
    for (int d = 0; d < kScheduleDays; ++d) EXPECT_EQ(s.Server()->ServerSchedule.Days[d], 0xFFFFFFu);
    EXPECT_TRUE(s.GetSchedule(3, 14));
    EXPECT_TRUE(s.IsAvailable());
    EXPECT_STREQ(s.HandleStr(), "$$$$$$$$$$$$");
    EXPECT_EQ(s.PluginCount(), 0);
    EXPECT_TRUE(s.NoChildren());
}

// Each of the eight bytes becomes two upper-case hex digits, zeros included, giving 16 characters.
// The byte 0x07 must appear as 07, or the text would no longer line up with the handle.
TEST(ServerRecord, HandleTextFollowsTheHandle)
{
    nrCServer s(nullptr);
    s.SetHandle(Mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07}));
    EXPECT_STREQ(s.HandleStr(), "001A2B3C4D5EA107");
    EXPECT_EQ(s.Server()->SysInfo.Mac, s.Handle());
    // A record reused for another server does not keep the first one's text.
    s.SetHandle(Mac({0x02, 0, 0, 0, 0, 0x01, 0, 0xFF}));
    EXPECT_STREQ(s.HandleStr(), "02000000000100FF");
}

TEST(ServerRecord, DocumentRoundTripKeepsEveryField)
{
    Counters c;
    TestPlugMgr mgr(c);
    nrCServer a(&mgr);
    Fill(a);
    // The description holds characters that XML must escape. The two private texts differ in kind:
    // one is a well-formed element with an entity inside, the other is loose text that would not
    // parse as XML.
    NRAPI_DESCRIPTOR markup = Desc("Accept", 3, "renders <scenes> & more");
    markup.Private = "<Opt a=\"1\">x &amp; y</Opt>";
    NRAPI_DESCRIPTOR plain = Desc("Plain", kPlugAnyVersion, "no handler");
    plain.Private = "a & b < c";
    a.AddPlugin(markup);
    a.AddPlugin(plain);
    // Save builds the document from the record and calls the handlers; Print only shows what is
    // already there. Without this call the text would lack the values set above.
    ASSERT_TRUE(a.Save());
    std::string text = Print(a);
    EXPECT_NE(text.find("<!--Basic Server Information-->"), std::string::npos);
    EXPECT_NE(text.find("<MacAddress>001A2B3C4D5EA107</MacAddress>"), std::string::npos);
    EXPECT_NE(text.find("<Note>kept by render-07</Note>"), std::string::npos);

    nrXml doc;
    ASSERT_TRUE(doc.Parse(text.c_str()));
    // This constructor copies nothing from a: the record, the plug-in entries and the handler's
    // note must all come from the parsed text.
    nrCServer b(doc, &mgr);
    ExpectSameRecord(a, b);
    // The note was written by the handler of a and read by a new handler of b, so this covers both
    // directions of the handler's data.
    EXPECT_EQ(c.loadedNote, "kept by render-07");
    ASSERT_EQ(b.PluginCount(), 2);
    EXPECT_EQ(b.Server()->PlugCount, 2u);
    NRAPI_DESCRIPTOR d;
    ASSERT_TRUE(b.GetPlugin(0, d));
    EXPECT_STREQ(d.Name, "Accept");
    EXPECT_EQ(d.Version, 3u);
    EXPECT_STREQ(d.Description, "renders <scenes> & more");
    ASSERT_TRUE(b.GetPlugin(1, d));
    EXPECT_EQ(d.Version, kPlugAnyVersion);
    // Valid indexes run from 0 to PluginCount() - 1, here 0 and 1. Anything outside returns false.
    EXPECT_FALSE(b.GetPlugin(2, d));
    EXPECT_FALSE(b.GetPlugin(-1, d));

    // Writing the read record again gives the same document: private data
    // does not drift from one registration to the next.
    ASSERT_TRUE(b.Save());
    // Exact text comparison also covers the private data, which is not checked field by field
    // above. Escaping it once more on each pass would make the texts differ here.
    EXPECT_EQ(Print(b), text);
}

TEST(ServerRecord, SaveWithoutPluginsWritesNoPluginList)
{
    nrCServer s(nullptr);
    Fill(s);
    ASSERT_TRUE(s.Save());
    std::string text = Print(s);
    EXPECT_EQ(text.find("Plugin List"), std::string::npos);
    EXPECT_EQ(text.find("Plugins"), std::string::npos);
    nrCServer back(nullptr);
    ASSERT_TRUE(LoadWithout(text, nullptr, back));
    EXPECT_EQ(back.Server()->PlugCount, 0u);
    EXPECT_EQ(back.PluginCount(), 0);
}

// Shows which elements a reader may miss. The text is produced once, and each case parses it
// afresh, removes one element and loads a new record, so no case affects the next.
TEST(ServerRecord, MissingElementsTable)
{
    nrCServer full(nullptr);
    Fill(full);
    NRAPI_DESCRIPTOR d = Desc("Plain", 1);
    full.AddPlugin(d);
    ASSERT_TRUE(full.Save());
    const std::string text = Print(full);

    struct Case {
        const char* removed;
        bool loads;
        std::function<void(nrCServer&)> check;
    };
    // Optional elements come first and fall back to a default: empty text, zero, or for the
    // current job and task a value with high bits set. Fill stored other values there, so a
    // default cannot be mistaken for data. Without the required elements at the end, Load returns
    // false.
    const Case cases[] = {
        {"/Server/ServerInfo/UserName", true,
         [](nrCServer& s) { EXPECT_STREQ(s.Server()->SysInfo.User, ""); }},
        {"/Server/ServerInfo/CurStatus", true,
         [](nrCServer& s) { EXPECT_EQ(s.Server()->CurStatus, 0u); }},
        {"/Server/HardwareInfo/Memory", true,
         [](nrCServer& s) { EXPECT_EQ(s.Server()->SysInfo.TotalMemory, 0u); }},
        {"/Server/HardwareInfo/MemoryF", true,
         [](nrCServer& s) { EXPECT_EQ(s.Server()->SysInfo.TotalMemoryF, 0.0f); }},
        {"/Server/Priority", true,
         [](nrCServer& s) {
             EXPECT_EQ(s.Server()->ServerSchedule.AttPriority, 0);
             EXPECT_EQ(s.Server()->ServerSchedule.UnaPriority, 0);
         }},
        {"/Server/Runtime/CurrentJob", true,
         [](nrCServer& s) { EXPECT_EQ(s.Server()->CurrentJob, 0xFFFFFFFFu); }},
        {"/Server/Runtime", true,
         [](nrCServer& s) {
             // Losing the whole Runtime section must give the same job default as losing
             // CurrentJob alone, plus the default for the task.
             EXPECT_EQ(s.Server()->CurrentJob, 0xFFFFFFFFu);
             EXPECT_EQ(s.Server()->CurrentTask, 0x0FFFFFFFu);
         }},
        {"/Server/Plugins", true, [](nrCServer& s) { EXPECT_EQ(s.PluginCount(), 0); }},
        {"/Server/Plugins/Plugin/PlugDescription", true,
         [](nrCServer& s) { EXPECT_EQ(s.PluginCount(), 1); }},
        {"/Server/ServerSchedule", false, nullptr},
        {"/Server/ServerSchedule/Wed", false, nullptr},
        {"/Server/ServerInfo/Name", false, nullptr},
        {"/Server/ServerInfo/Version", false, nullptr},
        {"/Server/ServerInfo/IPAddress", false, nullptr},
        {"/Server/HardwareInfo/NumCpu", false, nullptr},
        {"/Server/HardwareInfo/MacAddress", false, nullptr},
        {"/Server/HardwareInfo", false, nullptr},
        {"/Server/NetworkStatus/BootTime", false, nullptr},
        {"/Server/NetworkStatus", false, nullptr},
        {"/Server/Plugins/Plugin/PlugVersion", false, nullptr},
        {"/Server/Plugins/Plugin/PlugName", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        nrCServer s(nullptr);
        // The check below runs only for cases expected to load; those that must fail have no
        // function to call.
        EXPECT_EQ(LoadWithout(text, c.removed, s), c.loads);
        if (c.loads && c.check) c.check(s);
    }
}

// A constructor has no return value, so a failed load has to surface as an exception. Catching
// nrApiError by reference fails to match if a pointer is thrown, and the exception then ends the
// test as a failure.
TEST(ServerRecord, ConstructorsThrowTheLoadErrorByValue)
{
    qvtest::ScratchDir dir;
    try {
        nrCServer s(dir.file("missing.xml").c_str(), nullptr);
        ADD_FAILURE() << "no exception for a missing file";
    } catch (const nrApiError& e) {
        EXPECT_EQ(e.Code(), NRAPI_ERR_LOAD);
    }

    nrXml noSchedule;
    // Well-formed and with a version, but without the required name, address, hardware and
    // schedule. The parse succeeds, so the error can come only from reading the record.
    ASSERT_TRUE(noSchedule.Parse("<Server><ServerInfo><Version>300</Version></ServerInfo></Server>"));
    try {
        nrCServer s(noSchedule, nullptr);
        ADD_FAILURE() << "no exception for an incomplete record";
    } catch (const nrApiError& e) {
        EXPECT_EQ(e.Code(), NRAPI_ERR_LOAD);
    }

    // From a file written by the record itself.
    nrCServer a(nullptr);
    Fill(a);
    ASSERT_TRUE(a.Save());
    std::string path = dir.file("srv.xml");
    // Save has to come before writing, and Close before the file is used, so that xmllint and the
    // second record read complete contents.
    ASSERT_TRUE(a.OpenWrite(path.c_str()));
    ASSERT_TRUE(a.Write());
    ASSERT_TRUE(a.Close());
    // An independent parser confirms that the file is well-formed; exit code 0 means it found no
    // error. The program must be installed where the tests run.
    EXPECT_EQ(qvtest::RunCommand("xmllint --noout '" + path + "' 2>&1"), 0);
    nrCServer b(path.c_str(), nullptr);
    ExpectSameRecord(a, b);

    // From a plain record: the document is built at once.
    nrCServer c(*a.Server(), nullptr);
    EXPECT_NE(Print(c).find("<Name>render-07</Name>"), std::string::npos);
}

TEST(ServerRecord, LongTextsAreCutToTheirFields)
{
    nrCServer a(nullptr);
    Fill(a);
    ASSERT_TRUE(a.Save());
    nrXml doc;
    ASSERT_TRUE(doc.Parse(Print(a).c_str()));
    const std::string longName(300, 'n');
    const std::string longAddr(40, '9');
    // The first child of the element is its text node. Changing it in the parsed document gets an
    // overlong value past the record's own setters, so the cut must happen in Load.
    doc.FindPath("/Server/ServerInfo/Name")->FirstChild()->SetValue(longName.c_str());
    doc.FindPath("/Server/ServerInfo/IPAddress")->FirstChild()->SetValue(longAddr.c_str());
    nrCServer b(doc, nullptr);
    // Of 300 characters the first 255 remain, and of the 40 in the address the first 31. The cut
    // keeps the start of the text.
    EXPECT_EQ(std::string(b.Name()), longName.substr(0, 255));
    EXPECT_EQ(std::string(b.Server()->SysInfo.IPAddress), longAddr.substr(0, 31));

    // A name set in code is cut the same way, and an unterminated field
    // written by a caller is still written within its width.
    b.SetName(longName.c_str());
    EXPECT_EQ(std::strlen(b.Name()), 255u);
    // Fills the array to its last byte, leaving no terminator. Save must not read on past the
    // field, and writes 31 characters as for a text that was cut.
    std::memset(b.Server()->SysInfo.IPAddress, '7', sizeof b.Server()->SysInfo.IPAddress);
    ASSERT_TRUE(b.Save());
    EXPECT_NE(Print(b).find("<IPAddress>" + std::string(31, '7') + "</IPAddress>"), std::string::npos);
}

TEST(ServerRecord, NodesBetweenPluginsAreNotPlugins)
{
    nrCServer a(nullptr);
    Fill(a);
    NRAPI_DESCRIPTOR d = Desc("Plain", 1);
    a.AddPlugin(d);
    ASSERT_TRUE(a.Save());
    nrXml doc;
    ASSERT_TRUE(doc.Parse(Print(a).c_str()));
    TiXmlNode* plugins = doc.FindPath("/Server/Plugins");
    ASSERT_NE(plugins, nullptr);
    // The comment becomes a second child of Plugins, and the list owns it from here on. Counting
    // children instead of Plugin elements would give 2 below.
    plugins->LinkEndChild(new TiXmlComment("added by an administrator"));
    nrCServer b(doc, nullptr);
    EXPECT_EQ(b.Server()->PlugCount, 1u);
    EXPECT_EQ(b.PluginCount(), 1);
}

// ---- schedule -----------------------------------------------------------------------

TEST(ServerSchedule, HoursAreClampedToTheWeek)
{
    struct Case {
        int day, hour;
        int cellDay, cellHour;
    };
    // Each case gives the day and hour asked for, then the cell that must change. Day 9, hour 30
    // lands on day 6, hour 23, so that day's mask becomes 0x7FFFFF.
    const Case cases[] = {
        {9, 30, 6, 23}, {-2, -5, 0, 0}, {0, 24, 0, 23}, {7, 0, 6, 0}, {3, 14, 3, 14}, {6, -1, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.day << "/" << c.hour);
        nrCServer s(nullptr);
        s.SetSchedule(c.day, c.hour, false);
        tag_QvlSrvSchedule sched;
        ASSERT_TRUE(s.GetSchedule(sched));
        // Looking at the whole week shows that the other days kept their full mask, which a check
        // of the one cell would miss.
        for (int d = 0; d < kScheduleDays; ++d) {
            uint32_t expected = d == c.cellDay ? (0xFFFFFFu & ~(1u << c.cellHour)) : 0xFFFFFFu;
            EXPECT_EQ(sched.Days[d], expected) << "day " << d;
        }
        // Read with the unclamped pair, then set with it and read through the clamped one: getter
        // and setter must agree on the cell.
        EXPECT_FALSE(s.GetSchedule(c.day, c.hour));
        s.SetSchedule(c.day, c.hour, true);
        EXPECT_TRUE(s.GetSchedule(c.cellDay, c.cellHour));
    }
}

TEST(ServerSchedule, AvailabilityByDayAndHour)
{
    nrCServer s(nullptr);
    tag_QvlSrvSchedule sched{};
    // Bit n stands for the hour from n:00, so bits 8 to 16 are set here. The hour 16 is still open
    // at 16:59, and 17 is closed.
    sched.Days[1] = 0x0001FF00u;   // Monday 8:00-16:59
    sched.Days[6] = 0x00800001u;   // Saturday midnight hour and 23:00
    sched.AttPriority = 5;
    s.SetSchedule(sched);
    struct Case {
        unsigned wday, hour;
        bool available;
    };
    const Case cases[] = {
        {1, 8, true},  {1, 16, true}, {1, 7, false}, {1, 17, false}, {6, 0, true},
        {6, 23, true}, {6, 12, false}, {0, 10, false}, {3, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wday << " " << c.hour);
        // The date stays at 7 March in each case while the weekday varies, so the answer has to
        // come from dayOfWeek and hour, not from a weekday worked out from the date.
        tag_GTIME t = Time(2016, 3, c.wday, 7, c.hour, 30, 0, 0);
        EXPECT_EQ(s.IsAvailableAt(t), c.available);
    }
    tag_QvlSrvSchedule back;
    s.GetSchedule(back);
    EXPECT_EQ(back.AttPriority, 5);

    // IsAvailable is the same rule applied to the local time of now.
    tag_GTIME now;
    gGetLocalTime(&now);
    // Clearing and then setting the cell of the current hour must turn the answer each way,
    // whatever the schedule above held for it.
    s.SetSchedule(static_cast<int>(now.dayOfWeek), static_cast<int>(now.hour), false);
    EXPECT_FALSE(s.IsAvailable());
    s.SetSchedule(static_cast<int>(now.dayOfWeek), static_cast<int>(now.hour), true);
    EXPECT_TRUE(s.IsAvailable());
}

// ---- plug-ins ------------------------------------------------------------------------

TEST(ServerPlugins, EntriesHandlersAndRelease)
{
    // Counters and manager are declared outside the block so that they outlive the server. Its
    // destructor needs the manager to give plug-ins back, and the counts are read after it.
    Counters c;
    TestPlugMgr mgr(c);
    {
        nrCServer s(&mgr);
        NRAPI_DESCRIPTOR any = Desc("Accept", kPlugAnyVersion);
        NRAPI_DESCRIPTOR v5 = Desc("Accept", 5);
        NRAPI_DESCRIPTOR plain = Desc("Plain", 1);
        NRAPI_DESCRIPTOR unknown = Desc("Unknown", 1);
        s.AddPlugin(any);
        s.AddPlugin(v5);   // the stored any-version entry answers for it
        s.AddPlugin(plain);
        s.AddPlugin(unknown);
        // Four calls leave three entries: version 5 is covered by the any-version entry, while the
        // unknown plug-in keeps its entry although the manager cannot create it.
        EXPECT_EQ(s.PluginCount(), 3);
        EXPECT_EQ(c.plugins, 1);   // the plug-in without a handler went back
        EXPECT_EQ(c.handlers, 1);
        EXPECT_EQ(c.inits, 1);

        // An any-version entry matches whatever version is asked for. Other entries need the exact
        // version, and names must match in case.
        EXPECT_EQ(s.FindPlugin("Accept", 12345), 0);
        EXPECT_EQ(s.FindPlugin("accept", 5), -1);
        EXPECT_EQ(s.FindPlugin("", 1), -1);
        EXPECT_EQ(s.FindPlugin(nullptr, 1), -1);
        EXPECT_EQ(s.FindPlugin("Plain", 2), -1);
        EXPECT_NE(s.PlugHandler("Accept", 1), nullptr);
        EXPECT_EQ(s.PlugHandler("Plain", 1), nullptr);
        EXPECT_EQ(s.PlugHandler("Unknown", 1), nullptr);

        // Reading a document resets the entries and releases their objects.
        ASSERT_TRUE(s.Save());
        ASSERT_TRUE(s.Load());
        EXPECT_EQ(s.PluginCount(), 3);
        // Load creates the objects again, so a count of 2 here would mean the earlier ones were
        // not released first.
        EXPECT_EQ(c.plugins, 1);
        EXPECT_EQ(c.handlers, 1);
    }
    EXPECT_EQ(c.plugins, 0);
    EXPECT_EQ(c.handlers, 0);
}

TEST(ServerPlugins, HandlerFailuresMakeSaveAndLoadFail)
{
    Counters c;
    TestPlugMgr mgr(c);
    {
        nrCServer s(&mgr);
        Fill(s);
        NRAPI_DESCRIPTOR t = Desc("Thrower", 1);
        s.AddPlugin(t);
        // The exception from the handler must not leave Save; it is turned into a false result.
        EXPECT_FALSE(s.Save());
    }
    {
        // With no manager there is no handler to refuse, so the entry can be written. Reading it
        // with mgr creates the handler, whose refusal makes the constructor throw.
        nrCServer s(nullptr);   // written without handlers
        Fill(s);
        NRAPI_DESCRIPTOR r = Desc("Refuser", 1);
        s.AddPlugin(r);
        ASSERT_TRUE(s.Save());
        nrXml doc;
        ASSERT_TRUE(doc.Parse(Print(s).c_str()));
        EXPECT_THROW({ nrCServer reread(doc, &mgr); }, nrApiError);
    }
    // The destructor of reread does not run when its constructor throws, so zero here shows that
    // the objects made before the failure were released on that path too.
    EXPECT_EQ(c.plugins, 0);
    EXPECT_EQ(c.handlers, 0);
}

TEST(ServerPlugins, CanAssignTable)
{
    Counters c;
    TestPlugMgr mgr(c);
    nrCServer s(&mgr);
    // The entries are stored with version 2, so the case asking for Accept version 3 is turned
    // down by the version and not by the handler.
    for (const char* name : {"Accept", "Decline", "Thrower", "Plain"}) {
        NRAPI_DESCRIPTOR d = Desc(name, 2);
        s.AddPlugin(d);
    }
    struct Case {
        const char* plugin;
        unsigned version;
        bool expected;
    };
    const Case cases[] = {
        {"Accept", 2, true},    // the handler accepts
        {"Accept", 3, false},   // the server offers another version
        {"Decline", 2, false},  // the handler declines
        {"Thrower", 2, false},  // a handler that throws declines
        {"Plain", 2, true},     // no handler: accepted
        {"Missing", 2, false},  // plug-in not offered
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.plugin);
        nrCJob job;
        job.SetPlugin(k.plugin, k.version);
        // The manager is given the address of a local job, so job has to be declared first and
        // outlive it.
        nrCJobManager jm(nullptr, &job);
        EXPECT_EQ(s.CanAssign(jm), k.expected);
    }
    // Without a job there is no plug-in to look up, and the answer is false.
    nrCJobManager noJob(nullptr, nullptr);
    EXPECT_FALSE(s.CanAssign(noJob));
}

// ---- collection ----------------------------------------------------------------------

TEST(ServerCollection, FindsByAllEightBytesAndOwnsItsServers)
{
    nrCServerCollection list;
    // The two handles differ in the last byte alone, 8 against 9. A comparison that stopped after
    // six or seven bytes would find the first server for both.
    const tag_GMAC a = Mac({1, 2, 3, 4, 5, 6, 7, 8});
    const tag_GMAC b = Mac({1, 2, 3, 4, 5, 6, 7, 9});
    // The empty slot in the middle is taken in and counted, which puts the last server at index 2.
    // The search has to step over it.
    nrCServer* servers[3] = {new nrCServer(nullptr), nullptr, new nrCServer(nullptr)};
    servers[0]->SetHandle(a);
    servers[2]->SetHandle(b);
    ASSERT_EQ(list.Add(servers, 3), 3);
    EXPECT_EQ(list.FindServer(a), 0);
    EXPECT_EQ(list.FindServer(b), 2);
    EXPECT_EQ(list.FindServer(Mac({1, 2, 3, 4, 5, 6, 7, 10})), -1);
    // The arguments are the position and the number to remove. The later entries move up by one,
    // so b goes from index 2 to 1; an index kept from before a deletion is no longer valid.
    list.Delete(0, 1);   // deletes the server (the sanitizer sees any leak)
    EXPECT_EQ(list.FindServer(b), 1);
    EXPECT_EQ(list.FindServer(a), -1);
}
