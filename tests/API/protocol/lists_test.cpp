// Tests of the protocol lists: every document list through its text and
// back, the reading rules (required and optional values, foreign nodes,
// skipped plug-in items), lookups, and the two in-process lists.
#include "nr_lists.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Takes the protocol lists through Save, Print, Parse and Load and checks the rows that come out.
// The Fill overloads give each record type its test values, and RoundTrip uses them to run one
// sequence over every document list type. LoadText feeds hand-written XML to the tests of
// required, optional and foreign elements. The remaining tests cover lookups, texts as wide as
// their fields, and two lists that are used here without any XML, one of which owns memory through
// its rows.
std::string Print(const nrXml& xml)
{
    CSimpleStream stream;
    EXPECT_GT(xml.WriteBuffer(stream), 0);
    return stream.Data();
}

// Needs xmllint on the machine: a shell that cannot find the command reports failure, and the text
// then counts as refused. The scratch directory stays in scope until the command has run.
bool XmllintAccepts(const std::string& text)
{
    qvtest::ScratchDir dir("lint");
    std::string path = dir.file("doc.xml");
    EXPECT_TRUE(qvtest::WriteFile(path, text));
    return qvtest::RunCommand("xmllint --noout '" + path + "' 2>&1") == 0;
}

// N is deduced from the array, so this works on real array fields and not on pointers. Clearing
// the field first and copying at most N - 1 bytes gives a terminator and zeros behind the text,
// which the byte comparison in RoundTrip depends on.
template <size_t N>
void SetText(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text.c_str(), N - 1);
}

// Only the last byte varies, so two tags differ in one place. Tag(0) is written in the XML as
// 001A2B3C4D5EA100.
tag_GMAC Tag(unsigned char last)
{
    tag_GMAC m{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, last}};
    return m;
}

// Time(5) holds the same numbers that the archive test below spells as
// 2016/03/05-14:07:09:0045-06, where the weekday comes last.
tag_GTIME Time(uint32_t day)
{
    return tag_GTIME{2016, 3, 6, day, 14, 7, 9, 45};
}

// Fills row i of a list with distinct values in every carried field.
void Fill(tag_QvlClientInfo& r, int i)
{
    r.Version = 300 + i;
    // Row 0 has port 0, the later ones 3236 and 3237, so zero is carried as a value too.
    r.UdpPort = i ? 3235 + i : 0;
    r.Controler = i == 1;
    r.SystemInfo.TotalMemory = 1000u * i;
    r.SystemInfo.NumCpus = i + 1;
    SetText(r.SystemInfo.ComputerName, "client-" + std::to_string(i));
    // The ampersand and angle brackets must be escaped, or the text would not parse again.
    SetText(r.SystemInfo.User, "user & <" + std::to_string(i) + ">");
    r.SystemInfo.Mac = Tag(static_cast<unsigned char>(i));
}
void Fill(tag_QvlMgrPlugList& r, int i)
{
    // Counts down from the largest 32-bit number, which a signed conversion on the way would
    // spoil.
    r.Version = 0xFFFFFFFFu - i;
    SetText(r.Name, "plug" + std::to_string(i));
    SetText(r.Description, "a \"plug-in\" number " + std::to_string(i));
}
void Fill(tag_QvlJobList& r, int i)
{
    r.Handle = 0x1000u + i;
    r.State = static_cast<uint16_t>(i % 5);
    SetText(r.Name, "job " + std::to_string(i));
    // Row 0 has an empty text here and version 0 below, the same values a missing element would
    // leave.
    SetText(r.PlugName, i ? "Command" : "");
    r.PlugVersion = i * 100;
}
void Fill(tag_QvlJobhList& r, int i)
{
    r.Handle = 0xFFFFFFFFu - i;
    r.State = static_cast<uint16_t>(4 - i);
}
void Fill(tag_QvlSrvList& r, int i)
{
    // Last bytes from 0xF0 up have their top bit set, so a sign extended while writing hex digits
    // would show.
    r.Handle = Tag(static_cast<unsigned char>(0xF0 + i));
    r.State = static_cast<uint32_t>(i);
    SetText(r.Name, "render-" + std::to_string(i));
}
void Fill(tag_QvlArchJobList& r, int i)
{
    r.Handle = 77u + i;
    SetText(r.Name, "archived " + std::to_string(i));
    // RoundTrip compares whole records, so loading has to fill this copy as well as Name.
    std::memcpy(r.NameCopy, r.Name, sizeof(r.Name));
    SetText(r.User, "owner");
    SetText(r.Description, i ? "finished <ok>" : "");
    // Days 1 to 3 here and 10 to 12 below cover numbers of one and two digits.
    r.Submission = Time(1 + i);
    r.EndJob = Time(10 + i);
    SetText(r.PlugName, "Command");
    r.PlugVersion = 300;
}
void Fill(tag_nrModuleInfo& r, int i)
{
    r.Type = 1 + i;
    r.VersionMajor = 2016;
    r.VersionMinor = i;
    r.VersionPoint = 2;
    r.VersionBuild = 1727;
    r.ServerHandle = Tag(static_cast<unsigned char>(i));
    SetText(r.Name, "module" + std::to_string(i));
    SetText(r.Description, "desc");
    SetText(r.ModulePath, "/opt/q/lib" + std::to_string(i) + ".so");
    SetText(r.Platform, "Linux");
}
void Fill(tag_nrSrvMsgList& r, int i)
{
    r.Handle = Tag(static_cast<unsigned char>(i));
    SetText(r.Msg, "Task 4 failed: exit status " + std::to_string(i));
}

// Saves a list of three rows, checks the text, parses it into a new list
// and loads it; the rows must come back byte for byte.
template <class List>
void RoundTrip(const char* root, const char* item, bool keepsDocument)
{
    SCOPED_TRACE(root);
    List out;
    for (int i = 0; i < 3; ++i) {
        // Indexing the list gives a reference; without it the type is that of the row, which then
        // picks the matching Fill.
        typename std::remove_reference<decltype(out[0])>::type row;
        // Padding is cleared as well, since the rows are later compared over their full size. The
        // cast to void* states that overwriting the raw bytes is intended.
        std::memset(static_cast<void*>(&row), 0, sizeof(row));
        Fill(row, i);
        // Add returns the new number of rows, so the first call gives 1.
        ASSERT_EQ(out.Add(&row, 1), i + 1);
    }
    ASSERT_TRUE(out.Save());
    std::string text = Print(out);
    EXPECT_TRUE(XmllintAccepts(text)) << text;

    List in;
    ASSERT_TRUE(in.Parse(text.c_str()));
    // For the job list this makes "/JobList/Job". The lookup has to come before Load, because some
    // lists no longer have their tree afterwards.
    std::string first = std::string("/") + root + "/" + item;
    EXPECT_NE(in.FindPath(first.c_str()), nullptr) << text;
    nrXml& asDocument = in;          // loading through the document part loads the list
    ASSERT_TRUE(asDocument.Load());
    ASSERT_EQ(in.ListCount(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Compares the loaded row with the one held by the list that was saved, padding included.
        EXPECT_EQ(0, std::memcmp(&out[i], &in[i], sizeof(out[i])));
    }
    // Lists called with keepsDocument false must have dropped their tree once the rows are loaded;
    // the others must still have it.
    EXPECT_EQ(in.NoChildren(), !keepsDocument);

    // An empty list writes the root alone and reads back empty.
    List none;
    ASSERT_TRUE(none.Save());
    List back;
    ASSERT_TRUE(back.Parse(Print(none).c_str()));
    ASSERT_NE(back.FindPath((std::string("/") + root).c_str()), nullptr);
    // The root was found just above, so null here means that it has no child, not that the path is
    // wrong.
    EXPECT_EQ(back.GetFirstChild(back.FindPath((std::string("/") + root).c_str())), nullptr);
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(back.ListCount(), 0);
}

// A text that does not parse fails the test at once. The result is that of Load alone, so an
// expected false means well-formed XML that the list does not accept.
template <class List>
bool LoadText(List& list, const std::string& text)
{
    EXPECT_TRUE(list.Parse(text.c_str())) << text;
    return list.Load();
}

}  // namespace

TEST(ProtocolLists, EveryListRoundTripsThroughItsText)
{
    // The last argument is false for the two lists that give up their tree on loading, JobhList
    // and ServerErrorList.
    RoundTrip<nrCClientList>("ClientList", "ClientInfo", true);
    RoundTrip<nrCMgrPlugList>("MgrPlugList", "Plugin", true);
    RoundTrip<nrCJobList>("JobList", "Job", true);
    RoundTrip<nrCJobhList>("JobhList", "Job", false);
    RoundTrip<nrCServerList>("ServerList", "Server", true);
    RoundTrip<nrCArchJobList>("ArchivedJobList", "Job", true);
    RoundTrip<nrCModuleInfoList>("ModuleIDList", "Module", true);
    RoundTrip<nrCServerErrorList>("ServerErrorList", "ServerMessage", false);
}

TEST(ProtocolLists, ValueOrderOfTheModuleList)
{
    nrCModuleInfoList list;
    tag_nrModuleInfo row{};
    Fill(row, 0);
    list.Add(&row, 1);
    ASSERT_TRUE(list.Save());
    std::string names;
    // Walks the children in document order and adds a blank after each name, hence the blank at
    // the end of the expected text.
    for (TiXmlNode* c = list.FindPath("/ModuleIDList/Module")->FirstChild(); c; c = c->NextSibling())
        names += std::string(c->Value()) + " ";
    EXPECT_EQ(names, "Name Description ModulePath Platform Type VersionMajor VersionMinor VersionPoint "
                     "VersionBuild ServerHandle ");
    EXPECT_NE(Print(list).find("<ServerHandle>001A2B3C4D5EA100</ServerHandle>"), std::string::npos);
}

TEST(ProtocolLists, RequiredAndOptionalValues)
{
    nrCJobList jobs;
    // The first job lacks both plug-in values and the second only the version. Missing ones load
    // as an empty text and 0.
    ASSERT_TRUE(LoadText(jobs, "<JobList><Job><Handle>5</Handle><State>2</State><Name>a</Name></Job>"
                               "<Job><Handle>6</Handle><State>3</State><Name>b</Name>"
                               "<PlugName>Command</PlugName></Job></JobList>"));
    ASSERT_EQ(jobs.ListCount(), 2);
    EXPECT_STREQ(jobs[0].PlugName, "");
    EXPECT_EQ(jobs[0].PlugVersion, 0u);
    EXPECT_STREQ(jobs[1].PlugName, "Command");

    // A missing required value fails at once; earlier rows stay.
    struct Case {
        const char* name;
        std::string text;
        int rows;
    };
    // In the first case the third job is complete, but loading stops at the second, so one row
    // remains. In this list a comment or foreign element between jobs stops loading in the same
    // way.
    const Case cases[] = {
        {"job without State",
         "<JobList><Job><Handle>1</Handle><State>0</State><Name>a</Name></Job>"
         "<Job><Handle>2</Handle><Name>b</Name></Job><Job><Handle>3</Handle><State>0</State>"
         "<Name>c</Name></Job></JobList>", 1},
        {"comment after the first job",
         "<JobList><Job><Handle>1</Handle><State>0</State><Name>a</Name></Job><!-- x -->"
         "<Job><Handle>2</Handle><State>0</State><Name>b</Name></Job></JobList>", 1},
        {"foreign element after the first job",
         "<JobList><Job><Handle>1</Handle><State>0</State><Name>a</Name></Job><Note>n</Note></JobList>", 1},
        {"no JobList element", "<ServerList/>", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrCJobList list;
        EXPECT_FALSE(LoadText(list, c.text));
        EXPECT_EQ(list.ListCount(), c.rows);
    }

    nrCArchJobList arch;
    // The job ends after Submission, and what is missing behind it makes the load fail.
    EXPECT_FALSE(LoadText(arch, "<ArchivedJobList><Job><Handle>1</Handle><Name>a</Name><User>u</User>"
                                "<Submission>2016/03/05-14:07:09:0045-06</Submission></Job></ArchivedJobList>"));
    nrCClientList clients;
    // This text and the next differ only in the empty SystemInfo element. The element must be
    // there, while the values inside it may be absent.
    EXPECT_FALSE(LoadText(clients, "<ClientList><ClientInfo><Version>300</Version><UdpPort>0</UdpPort>"
                                   "<Controler>0</Controler></ClientInfo></ClientList>"));
    ASSERT_TRUE(LoadText(clients, "<ClientList><ClientInfo><Version>300</Version><UdpPort>0</UdpPort>"
                                  "<Controler>0</Controler><SystemInfo/></ClientInfo></ClientList>"));
    EXPECT_EQ(clients.ListCount(), 1);

    nrCModuleInfoList modules;
    // Nine of the ten values of a module are given; without ServerHandle the load fails.
    EXPECT_FALSE(LoadText(modules, "<ModuleIDList><Module><Name>n</Name><Description/><ModulePath/>"
                                   "<Platform/><Type>1</Type><VersionMajor>1</VersionMajor>"
                                   "<VersionMinor>0</VersionMinor><VersionPoint>0</VersionPoint>"
                                   "<VersionBuild>0</VersionBuild></Module></ModuleIDList>"));
}

TEST(ProtocolLists, PluginListSkipsIncompleteItems)
{
    nrCMgrPlugList plugs;
    // Plug-in b lacks its description and is passed over, as are the comment and the foreign
    // element. An empty Description counts as present, so c is kept.
    ASSERT_TRUE(LoadText(plugs, "<MgrPlugList>"
                                "<Plugin><Version>1</Version><Name>a</Name><Description>x</Description></Plugin>"
                                "<Plugin><Version>2</Version><Name>b</Name></Plugin><!-- note -->"
                                "<Other/>"
                                "<Plugin><Version>3</Version><Name>c</Name><Description/></Plugin>"
                                "</MgrPlugList>"));
    ASSERT_EQ(plugs.ListCount(), 2);
    EXPECT_STREQ(plugs[0].Name, "a");
    EXPECT_STREQ(plugs[1].Name, "c");
    EXPECT_STREQ(plugs[1].Description, "");
}

TEST(ProtocolLists, EmptyListsAndReloading)
{
    nrCServerList servers;
    EXPECT_TRUE(LoadText(servers, "<ServerList/>"));
    EXPECT_EQ(servers.ListCount(), 0);
    // The list of another type has a different root, which fails, whereas an empty root of the
    // right name loads as no rows.
    EXPECT_FALSE(LoadText(servers, "<JobList/>"));

    ASSERT_TRUE(LoadText(servers, "<ServerList><Server><Handle>001A2B3C4D5EA101</Handle><State>1</State>"
                                  "<Name>one</Name></Server></ServerList>"));
    ASSERT_EQ(servers.ListCount(), 1);
    // Loading again replaces the rows: the count stays at 1 and the name becomes that of the
    // second text.
    ASSERT_TRUE(LoadText(servers, "<ServerList><Server><Handle>001A2B3C4D5EA102</Handle><State>2</State>"
                                  "<Name>two</Name></Server></ServerList>"));
    ASSERT_EQ(servers.ListCount(), 1);
    EXPECT_STREQ(servers[0].Name, "two");
}

TEST(ProtocolLists, LookupsFindTheFirstExactMatch)
{
    nrCJobList jobs;
    nrCJobhList jobh;
    nrCArchJobList arch;
    // Handle 9 occurs at index 0 and 2, so a search that ran from the end or kept the last match
    // would give 2.
    for (uint32_t h : {9u, 4u, 9u}) {
        tag_QvlJobList j{};
        j.Handle = h;
        jobs.Add(&j, 1);
        tag_QvlJobhList s{};
        s.Handle = h;
        jobh.Add(&s, 1);
        tag_QvlArchJobList a{};
        a.Handle = h;
        arch.Add(&a, 1);
    }
    EXPECT_EQ(jobs.FindJob(9), 0);
    EXPECT_EQ(jobs.FindJob(4), 1);
    EXPECT_EQ(jobs.FindJob(5), -1);
    EXPECT_EQ(jobh.FindJob(4), 1);
    EXPECT_EQ(arch.FindJob(9), 0);
    EXPECT_EQ(arch.FindJob(0), -1);

    nrCServerList servers;
    nrCServerErrorList errors;
    // The names differ in case alone at first, so "render" must pass over index 0 and stop at 1,
    // before its duplicate at 2.
    const char* names[] = {"Render", "render", "render"};
    for (int i = 0; i < 3; ++i) {
        tag_QvlSrvList s{};
        // Fill gives the handles Tag(0xF0) to Tag(0xF2); the name it sets is replaced on the next
        // line.
        Fill(s, i);
        SetText(s.Name, names[i]);
        servers.Add(&s, 1);
        tag_nrSrvMsgList e{};
        Fill(e, i);
        errors.Add(&e, 1);
    }
    EXPECT_EQ(servers.FindServer("render"), 1);
    EXPECT_EQ(servers.FindServer("RENDER"), -1);
    // The cast selects the lookup by name, as FindServer also takes a tag. A null name finds
    // nothing.
    EXPECT_EQ(servers.FindServer(static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(servers.FindServer(Tag(0xF2)), 2);
    // Agrees with row 2 in the last byte but not in the first, so a match on part of the tag would
    // be noticed.
    tag_GMAC almost = Tag(0xF2);
    almost.mac[0] = 1;
    EXPECT_EQ(servers.FindServer(almost), -1);
    EXPECT_EQ(errors.FindServer(Tag(1)), 1);
    EXPECT_EQ(errors.FindServer(Tag(7)), -1);
}

TEST(ProtocolLists, TextsAreCutToTheirFields)
{
    // 300 letters are cut to 255, which leaves one byte of the field for the terminator. The
    // version after the long texts must still be read as 7.
    std::string longName(300, 'j');
    nrCJobList jobs;
    ASSERT_TRUE(LoadText(jobs, "<JobList><Job><Handle>1</Handle><State>1</State><Name>" + longName +
                               "</Name><PlugName>" + longName + "</PlugName><PlugVersion>7</PlugVersion>"
                               "</Job></JobList>"));
    ASSERT_EQ(jobs.ListCount(), 1);
    EXPECT_EQ(std::string(jobs[0].Name), std::string(255, 'j'));
    EXPECT_EQ(std::string(jobs[0].PlugName), std::string(255, 'j'));
    EXPECT_EQ(jobs[0].PlugVersion, 7u);

    // A row whose text fills its field without a terminator is written to the
    // field's width, not beyond.
    nrCServerErrorList errors;
    // Both rows lie side by side in one array, so there is other text in memory behind the
    // unterminated one.
    tag_nrSrvMsgList e[2]{};
    std::memset(e[0].Msg, 'M', sizeof(e[0].Msg));
    SetText(e[1].Msg, "second");
    errors.Add(e, 2);
    ASSERT_TRUE(errors.Save());
    nrCServerErrorList back;
    ASSERT_TRUE(back.Parse(Print(errors).c_str()));
    std::string msg;
    // Read from the tree and not from a loaded row, because a row with a terminator could show
    // only 255 of the 256 characters.
    ASSERT_TRUE(back.GetValue(back.FindPath("/ServerErrorList/ServerMessage"), "Msg", msg));
    EXPECT_EQ(msg, std::string(256, 'M'));
}

TEST(InProcessLists, WideServerListOwnsItsPluginTexts)
{
    // Made with new because the end of the test deletes it through a pointer to its base.
    nrCSrvWList* list = new nrCSrvWList;
    for (int i = 0; i < 120; ++i) {
        // A fresh row each time starts with no plug-in text. A reused one would still point to the
        // text that the list has taken over, and SetPlugins would free it.
        tag_QvlSrvWList row{};
        row.Handle = Tag(static_cast<unsigned char>(i));
        row.State = 1;
        SetText(row.Name, "srv" + std::to_string(i));
        row.CurrentJob = 0x100u + i;
        row.PerfIndex = 1.5f;
        // Every third row, beginning with 0, gets no text, and Plugins gives an empty string for
        // it. Row 119 has one, as 119 % 3 is 2.
        ASSERT_TRUE(nrCSrvWList::SetPlugins(row, i % 3 ? "Command,Render" : nullptr));
        ASSERT_EQ(list->Add(&row, 1), i + 1);   // the list takes the text over
    }
    EXPECT_STREQ(nrCSrvWList::Plugins((*list)[0]), "");
    EXPECT_STREQ(nrCSrvWList::Plugins((*list)[119]), "Command,Render");
    ASSERT_TRUE(nrCSrvWList::SetPlugins((*list)[1], "Other"));   // replaces, frees the old text
    EXPECT_STREQ(nrCSrvWList::Plugins((*list)[1]), "Other");
    // Rows 1 and 2 go, so 120 become 118 and the former row 3, with job 0x100 + 3, moves to index
    // 1.
    list->Delete(1, 2);
    EXPECT_EQ(list->Count(), 118);
    EXPECT_EQ((*list)[1].CurrentJob, 0x103u);
    // Deleted through the base: rows and their texts go (the leak checker
    // of the sanitizer build reports any text left behind).
    gList<tag_QvlSrvWList, true>* base = list;
    // Deleting through the base is valid in C++ only with a virtual destructor there, and the
    // texts are freed only if the whole object is torn down.
    delete base;

    // The wide job list goes through the same deletion by way of its base.
    gList<tag_QvlJobWList, false>* jobs = new nrCJobWList;
    tag_QvlJobWList w{};
    w.Handle = 0xFFFFFFFFu;
    jobs->Add(&w, 1);
    EXPECT_EQ(jobs->Count(), 1);
    delete jobs;
}
