// Tests of the info records of the manager protocol: record layouts, the
// four documents round tripping through their text, the reading rules of
// each document, and fixed text fields at their limits.
#include "nr_info.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a document into text through an in-memory stream. The length check is non-fatal, so a
// failed write is reported while the caller still gets a string to show. The returned std::string
// is separate from the stream, which dies here.
std::string Print(const nrXml& xml)
{
    CSimpleStream stream;
    EXPECT_GT(xml.WriteBuffer(stream), 0);
    return stream.Data();
}

// Gives the text to a second, independent XML parser, so output that only our own reader would
// accept is noticed. xmllint exits with 0 for well-formed input; 2>&1 puts its error messages in
// the same stream as its output.
bool XmllintAccepts(const std::string& text)
{
    qvtest::ScratchDir dir("lint");
    std::string path = dir.file("doc.xml");
    EXPECT_TRUE(qvtest::WriteFile(path, text));
    return qvtest::RunCommand("xmllint --noout '" + path + "' 2>&1") == 0;
}

// Names of the element children of the node at path, in document order.
std::vector<std::string> ChildNames(nrXml& xml, const char* path)
{
    std::vector<std::string> names;
    TiXmlNode* node = xml.FindPath(path);
    // A missing node gives an empty list, so the caller's comparison fails with a readable
    // difference instead of a null dereference.
    if (!node) return names;
    for (TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling())
        if (c->ToElement()) names.push_back(c->Value());
    return names;
}

// N is deduced from the array, so a pointer cannot be passed by mistake. At most N - 1 characters
// are copied and the last byte stays 0 from the memset. The zeroed tail also matters because the
// tests compare whole records with memcmp.
template <size_t N>
void SetText(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

// Builds a record whose values are awkward to carry as text: unsigned numbers above the signed
// 32-bit range, characters that XML must escape, and UTF-8. The seed changes TotalMemory, NumCpus
// and the last Mac byte; seed 1 gives NumCpus -2, for example.
tag_GSYSINFO SampleSystem(int seed)
{
    tag_GSYSINFO s{};
    s.TotalMemory = 0xFEDC0000u + static_cast<uint32_t>(seed);
    s.NumCpus = -3 + seed;
    // (A trailing blank would not survive: the XML reader condenses white space.)
    SetText(s.Platform, "Debian GNU/Linux 12 \\n \\l");
    SetText(s.ComputerName, "render-07");
    SetText(s.User, "\xc3\xa9milie & <ops>");
    SetText(s.IPAddress, "fe80::1234:5678:9abc:def0");
    // The leading zero byte would end a string-style copy early, and 0xA1 would show a sign
    // extension when bytes are turned into text.
    const unsigned char mac[8] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, static_cast<unsigned char>(seed)};
    std::memcpy(s.Mac.mac, mac, 8);
    s.WorkDiskSPace = 4000000000u;
    s.TotalMemoryF = 8589934592.0f;   // above 2^32: the float keeps what the u32 wraps
    return s;
}

// The values all differ, also within BootTime, so two swapped fields cannot cancel out in a
// comparison. BadPackets holds the largest 32-bit value, which a signed reading would not keep.
tag_QvlNetStatus SampleStatus()
{
    tag_QvlNetStatus n{};
    n.DroppedPackets = 1;
    n.BadPackets = 0xFFFFFFFFu;
    n.TcpRequests = 12345;
    n.UdpRequests = 678;
    n.BootTime = tag_GTIME{2016, 3, 6, 5, 14, 7, 9, 45};
    return n;
}

}  // namespace

// ---- layouts ----------------------------------------------------------------

TEST(InfoRecordLayout, SizesAndOffsetsOfStoredRecords)
{
    // The sizes fit together: 48 is 16 bytes of counters plus the 32-byte time, and 888 is a
    // 16-byte head plus 824 plus 48. A change to one inner record therefore shifts the outer ones
    // too.
    EXPECT_EQ(sizeof(tag_GTIME), 32u);
    EXPECT_EQ(sizeof(tag_QvlNetStatus), 48u);
    EXPECT_EQ(sizeof(tag_GSYSINFO), 824u);
    EXPECT_EQ(sizeof(tag_QvlClientInfo), 840u);
    EXPECT_EQ(sizeof(tag_QvlManagerInfo), 888u);
    EXPECT_EQ(offsetof(tag_QvlManagerInfo, Servers), 8u);
    EXPECT_EQ(offsetof(tag_QvlManagerInfo, Jobs), 12u);
    // NetworkStatus starts at 16 + 824 = 840 and BootTime lies 16 bytes into it, which gives 856.
    EXPECT_EQ(offsetof(tag_QvlManagerInfo, NetworkStatus) + offsetof(tag_QvlNetStatus, BootTime), 856u);
    EXPECT_EQ(offsetof(tag_QvlClientInfo, Controler), 12u);
    EXPECT_EQ(offsetof(tag_NotifyData, NthTask), 8u);
    EXPECT_EQ(offsetof(tag_NotifyData, EmailTo), 140u);
    // Equal sizes mean that the classes add no data members and no virtual table pointer to the
    // plain records.
    EXPECT_EQ(sizeof(nrCSystemInfo), sizeof(tag_GSYSINFO));
    EXPECT_EQ(sizeof(nrCNetworkStatus), sizeof(tag_QvlNetStatus));
}

// ---- round trips ------------------------------------------------------------

TEST(InfoRecordRoundTrip, ManagerInfoThroughItsText)
{
    tag_QvlManagerInfo in{};
    in.Version = 300;
    in.Servers = 17;
    in.Jobs = -1;
    in.SystemInfo = SampleSystem(1);
    in.NetworkStatus = SampleStatus();

    nrCManagerInfo sender(&in);
    // Save builds the document from the record; without it there would be nothing current to
    // print.
    ASSERT_TRUE(sender.Save());
    std::string text = Print(sender);
    // rfind with position 0 can only match at the start, so this checks that the text begins with
    // the XML declaration.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
    EXPECT_TRUE(XmllintAccepts(text)) << text;

    nrCManagerInfo receiver;
    ASSERT_TRUE(receiver.Parse(text.c_str()));
    // The vector comparison pins the order of the elements as well as their names. Reserved is not
    // among them, so it is not sent.
    EXPECT_EQ(ChildNames(receiver, "/QvlManagerInfo"),
              (std::vector<std::string>{"Version", "Servers", "Jobs", "SystemInfo", "NetworkStatus"}));
    EXPECT_EQ(ChildNames(receiver, "/QvlManagerInfo/SystemInfo"),
              (std::vector<std::string>{"TotalMemory", "TotalMemoryF", "NumCpus", "Platform", "User",
                                        "ComputerName", "Mac", "WorkDiskSPace", "IPAddress"}));
    EXPECT_EQ(ChildNames(receiver, "/QvlManagerInfo/NetworkStatus"),
              (std::vector<std::string>{"DroppedPackets", "BadPackets", "TcpRequests", "UdpRequests",
                                        "BootTime"}));
    // Reserved is not in the text, yet the memcmp below expects 0 as in the sent record. Load must
    // therefore clear this junk value itself.
    receiver.m_Info.Reserved = 0xABCDu;
    ASSERT_TRUE(receiver.Load());
    EXPECT_EQ(0, std::memcmp(&in, &receiver.m_Info, sizeof(in)));
}

// ClientId is left out of the text, and Load leaves the receiver's own value alone. This differs
// from Reserved in the manager record, which Load resets.
TEST(InfoRecordRoundTrip, ClientInfoKeepsTheReceiversClientNumber)
{
    nrCClientInfo fresh;
    ASSERT_TRUE(fresh.Save());
    // A document saved without a caller's record still states version 300.
    EXPECT_NE(Print(fresh).find("<Version>300</Version>"), std::string::npos) << Print(fresh);

    tag_QvlClientInfo in{};
    in.Version = 300;
    // A long, distinctive number, so that the text search below cannot match part of another field
    // by chance.
    in.ClientId = 1592594996;
    in.UdpPort = 3235;
    in.Controler = 1;
    in.SystemInfo = SampleSystem(2);
    nrCClientInfo sender(&in);
    ASSERT_TRUE(sender.Save());
    std::string text = Print(sender);
    EXPECT_TRUE(XmllintAccepts(text)) << text;
    EXPECT_EQ(text.find("1592594996"), std::string::npos) << "the client number is not carried";

    nrCClientInfo receiver;
    receiver.m_Info.ClientId = 7;
    ASSERT_TRUE(receiver.Parse(text.c_str()));
    EXPECT_EQ(ChildNames(receiver, "/ClientInfo"),
              (std::vector<std::string>{"Version", "UdpPort", "Controler", "SystemInfo"}));
    ASSERT_TRUE(receiver.Load());
    EXPECT_EQ(receiver.m_Info.ClientId, 7u);
    // ClientId is the one field expected to differ; once it is made equal, memcmp can check all
    // the rest.
    receiver.m_Info.ClientId = in.ClientId;
    EXPECT_EQ(0, std::memcmp(&in, &receiver.m_Info, sizeof(in)));
}

// These two documents take the record as an argument of Save and Load, where the manager and
// client documents use their m_Info member.
TEST(InfoRecordRoundTrip, ScheduleAndAlertsThroughTheirText)
{
    tag_QvlSrvSchedule sched{};
    // Each day gets a different mask, from 0x00FFFFFF for day 0 down to 0x0003FFFF for day 6, so
    // days stored in the wrong order are found.
    for (int d = 0; d < kScheduleDays; ++d) sched.Days[d] = 0x00FFFFFFu >> d;
    sched.Days[0] = 0xFF00FFFFu;   // bits 24-31 carried through unchanged
    sched.AttPriority = -5;
    sched.UnaPriority = 12;
    nrCServerSchedule schedOut;
    ASSERT_TRUE(schedOut.Save(sched));
    std::string schedText = Print(schedOut);
    EXPECT_TRUE(XmllintAccepts(schedText)) << schedText;
    nrCServerSchedule schedIn;
    ASSERT_TRUE(schedIn.Parse(schedText.c_str()));
    EXPECT_EQ(ChildNames(schedIn, "/ServerSchedule/Schedule"),
              (std::vector<std::string>{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}));
    tag_QvlSrvSchedule schedBack{};
    ASSERT_TRUE(schedIn.Load(schedBack));
    EXPECT_EQ(0, std::memcmp(&sched, &schedBack, sizeof(sched)));

    tag_NotifyData alerts{};
    alerts.Enabled = 1;
    alerts.NthTask = 25;
    SetText(alerts.EmailFrom, "queue@example.org");
    SetText(alerts.EmailTo, "a@example.org, b@example.org");
    SetText(alerts.EmailServer, "mail.example.org");
    // None, all, and two partial sets of the five flag bits. 0x5 is Failure with Completion, and
    // 0x12 is Progress with IncludeSummary.
    for (uint32_t flags : {0u, 0x1Fu, 0x5u, 0x12u}) {
        SCOPED_TRACE(flags);
        alerts.Flags = flags;
        nrCNotifyData out;
        ASSERT_TRUE(out.Save(alerts));
        std::string text = Print(out);
        EXPECT_TRUE(XmllintAccepts(text)) << text;
        nrCNotifyData in;
        ASSERT_TRUE(in.Parse(text.c_str()));
        // All ten elements are written for every flag set, also when the flags are 0. That matters
        // because a missing Failure, for one, makes Load fail.
        EXPECT_EQ(ChildNames(in, "/Alerts"),
                  (std::vector<std::string>{"Enabled", "Failure", "Progress", "Completion", "NthTask",
                                            "SendEmail", "IncludeSummary", "EmailFrom", "EmailTo",
                                            "EmailServer"}));
        tag_NotifyData back;
        // The filler shows up in the memcmp unless Load writes every byte, including the unused
        // tails of the text fields.
        std::memset(&back, 0x5A, sizeof(back));
        ASSERT_TRUE(in.Load(back));
        EXPECT_EQ(0, std::memcmp(&alerts, &back, sizeof(alerts)));
    }
}

// ---- reading rules ----------------------------------------------------------

TEST(InfoRecordLoad, AlertDocuments)
{
    // The flag texts are mixed on purpose: "Yes", "1" and "y" all count as set, "no" as clear. The
    // expected flags are 0x1 + 0x4 + 0x8 + 0x10 = 0x1D.
    const char* full = "<Enabled>1</Enabled><Failure>Yes</Failure><Progress>no</Progress>"
                       "<Completion>1</Completion><NthTask>4</NthTask><SendEmail>y</SendEmail>"
                       "<IncludeSummary>Yes</IncludeSummary><EmailFrom>f</EmailFrom>"
                       "<EmailTo>t</EmailTo><EmailServer>s</EmailServer>";
    struct Case {
        const char* name;
        std::string body;      // children of "Alerts"; "-" for no Alerts element
        bool ok;
        int32_t enabled;
        uint32_t flags;
    };
    // Cuts one element, tags included, out of the complete body. The name must occur in it:
    // otherwise find returns npos and erase throws std::out_of_range.
    auto without = [&](const char* element) {
        std::string b = full;
        std::string open = std::string("<") + element + ">";
        std::string close = std::string("</") + element + ">";
        size_t from = b.find(open);
        size_t to = b.find(close) + close.size();
        return b.erase(from, to - from);
    };
    // Load reads in document order and stops at the first required element that is missing,
    // keeping what it has so far. Without NthTask only Failure and Completion are in, so the flags
    // are 0x5; without EmailServer all of 0x1D is there. Only Enabled and IncludeSummary may be
    // absent.
    const Case cases[] = {
        {"complete", full, true, 1, 0x1 | 0x4 | 0x8 | 0x10},
        {"no Enabled: alerts off", without("Enabled"), true, 0, 0},
        {"no IncludeSummary", without("IncludeSummary"), true, 1, 0x1 | 0x4 | 0x8},
        {"no Failure", without("Failure"), false, 1, 0},
        {"no NthTask", without("NthTask"), false, 1, 0x5},
        {"no EmailServer", without("EmailServer"), false, 1, 0x1D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrCNotifyData doc;
        ASSERT_TRUE(doc.Parse(("<?xml version=\"1.0\"?><Alerts>" + c.body + "</Alerts>").c_str()));
        tag_NotifyData data;
        // With this filler, the expected flags of 0 in the "no Failure" case show that Load clears
        // them before it reads the first one.
        std::memset(&data, 0x33, sizeof(data));
        EXPECT_EQ(doc.Load(data), c.ok);
        EXPECT_EQ(data.Enabled, c.enabled);
        EXPECT_EQ(data.Flags, c.flags);
        // Without Enabled the other elements are ignored although they are present, and the whole
        // record becomes zero.
        if (c.enabled == 0) {
            tag_NotifyData zero{};
            EXPECT_EQ(0, std::memcmp(&zero, &data, sizeof(data)));
        }
    }

    nrCNotifyData other;
    // The text parses, but its root is not Alerts. Load then fails without touching the record,
    // unlike an Alerts element that merely lacks Enabled.
    ASSERT_TRUE(other.Parse("<Job><Enabled>1</Enabled></Job>"));
    tag_NotifyData untouched;
    std::memset(&untouched, 0x44, sizeof(untouched));
    EXPECT_FALSE(other.Load(untouched));
    EXPECT_EQ(untouched.Enabled, 0x44444444);
}

// Priority is optional as a whole. Once it is present, a missing UnaPriority is read as 0 and does
// not keep the caller's 8.
TEST(InfoRecordLoad, SchedulePriorities)
{
    // 16777215 is 0x00FFFFFF. 4294967295 is 0xFFFFFFFF, which is kept only if the days are read as
    // unsigned.
    const std::string days = "<Sun>16777215</Sun><Mon>1</Mon><Tue>2</Tue><Wed>3</Wed>"
                             "<Thu>4</Thu><Fri>5</Fri><Sat>4294967295</Sat>";
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        int32_t att, una;
    };
    const Case cases[] = {
        {"no Priority keeps the caller's", "<Schedule>" + days + "</Schedule>", true, 7, 8},
        {"Priority without UnaPriority",
         "<Schedule>" + days + "</Schedule><Priority><AttPriority>-2</AttPriority></Priority>", true, -2, 0},
        {"both", "<Schedule>" + days + "</Schedule><Priority><AttPriority>1</AttPriority>"
                 "<UnaPriority>2</UnaPriority></Priority>", true, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrCServerSchedule doc;
        ASSERT_TRUE(doc.Parse(("<ServerSchedule>" + c.body + "</ServerSchedule>").c_str()));
        tag_QvlSrvSchedule s{};
        s.AttPriority = 7;
        s.UnaPriority = 8;
        EXPECT_EQ(doc.Load(s), c.ok);
        EXPECT_EQ(s.Days[0], 0x00FFFFFFu);
        EXPECT_EQ(s.Days[6], 0xFFFFFFFFu);
        EXPECT_EQ(s.AttPriority, c.att);
        EXPECT_EQ(s.UnaPriority, c.una);
    }

    // Wed is missing, so Load stops there: Sun to Tue are stored, and Days[4] keeps 78 although
    // the text has a Thu of 12. After a failed Load the record is partly updated.
    nrCServerSchedule gap;
    ASSERT_TRUE(gap.Parse("<ServerSchedule><Schedule><Sun>9</Sun><Mon>10</Mon><Tue>11</Tue>"
                          "<Thu>12</Thu></Schedule></ServerSchedule>"));
    tag_QvlSrvSchedule s{};
    s.Days[3] = 77;
    s.Days[4] = 78;
    EXPECT_FALSE(gap.Load(s));
    EXPECT_EQ(s.Days[2], 11u);
    EXPECT_EQ(s.Days[3], 77u);
    EXPECT_EQ(s.Days[4], 78u);
}

// A missing part makes Load fail, while a branch that is present but empty is accepted and its
// fields become zero.
TEST(InfoRecordLoad, ManagerAndClientDocumentsNeedEveryPart)
{
    nrCManagerInfo noStatus;
    ASSERT_TRUE(noStatus.Parse("<QvlManagerInfo><Version>300</Version><Servers>2</Servers><Jobs>3</Jobs>"
                               "<SystemInfo><NumCpus>8</NumCpus></SystemInfo></QvlManagerInfo>"));
    // A marker value: the missing NetworkStatus must leave the receiver's status as it was, while
    // the parts before it are already loaded.
    noStatus.m_Info.NetworkStatus.TcpRequests = 5;
    EXPECT_FALSE(noStatus.Load());
    EXPECT_EQ(noStatus.m_Info.Version, 300u);
    EXPECT_EQ(noStatus.m_Info.Servers, 2);
    EXPECT_EQ(noStatus.m_Info.Jobs, 3);
    EXPECT_EQ(noStatus.m_Info.SystemInfo.NumCpus, 8);
    EXPECT_EQ(noStatus.m_Info.NetworkStatus.TcpRequests, 5u);

    nrCManagerInfo noJobs;
    ASSERT_TRUE(noJobs.Parse("<QvlManagerInfo><Version>300</Version><Servers>2</Servers>"
                             "<SystemInfo/><NetworkStatus/></QvlManagerInfo>"));
    EXPECT_FALSE(noJobs.Load());

    nrCManagerInfo emptyBranches;
    ASSERT_TRUE(emptyBranches.Parse("<QvlManagerInfo><Version>1</Version><Servers>0</Servers><Jobs>0</Jobs>"
                                    "<SystemInfo/><NetworkStatus/></QvlManagerInfo>"));
    // Filled with sample data first, so the all-zero result below can only come from Load
    // resetting the fields.
    emptyBranches.m_Info.SystemInfo = SampleSystem(3);
    emptyBranches.m_Info.NetworkStatus = SampleStatus();
    ASSERT_TRUE(emptyBranches.Load());
    tag_QvlManagerInfo expect{};
    expect.Version = 1;
    EXPECT_EQ(0, std::memcmp(&expect, &emptyBranches.m_Info, sizeof(expect)));

    nrCClientInfo noSystem;
    ASSERT_TRUE(noSystem.Parse("<ClientInfo><Version>300</Version><UdpPort>1</UdpPort>"
                               "<Controler>0</Controler></ClientInfo>"));
    EXPECT_FALSE(noSystem.Load());
    nrCClientInfo noPort;
    ASSERT_TRUE(noPort.Parse("<ClientInfo><Version>300</Version><Controler>0</Controler>"
                             "<SystemInfo/></ClientInfo>"));
    EXPECT_FALSE(noPort.Load());
    // Parse accepts any well-formed text; it is Load that checks for the right root element.
    nrCClientInfo wrongRoot;
    ASSERT_TRUE(wrongRoot.Parse("<QvlManagerInfo/>"));
    EXPECT_FALSE(wrongRoot.Load());
}

// ---- fixed text fields --------------------------------------------------------

TEST(InfoRecordText, LongTextsAreCutAndTerminated)
{
    // Both lengths exceed the fields they go into: 400 against 256 and 32 bytes, 200 against 128.
    std::string longName(400, 'n');
    std::string longMail(200, 'm');
    nrCClientInfo client;
    ASSERT_TRUE(client.Parse(("<ClientInfo><Version>300</Version><UdpPort>0</UdpPort><Controler>0</Controler>"
                              "<SystemInfo><ComputerName>" + longName + "</ComputerName><IPAddress>" +
                              longName + "</IPAddress></SystemInfo></ClientInfo>").c_str()));
    // Leaves no zero byte in the record, so a terminator found after Load was written by Load.
    // User has no element here and must still end up empty.
    std::memset(&client.m_Info.SystemInfo, 'x', sizeof(client.m_Info.SystemInfo));
    ASSERT_TRUE(client.Load());
    // The last byte is kept for the terminator: 256 - 1 = 255 characters here and 32 - 1 = 31 for
    // the address.
    EXPECT_EQ(std::string(client.m_Info.SystemInfo.ComputerName), std::string(255, 'n'));
    EXPECT_EQ(std::string(client.m_Info.SystemInfo.IPAddress), std::string(31, 'n'));
    EXPECT_EQ(client.m_Info.SystemInfo.User[0], '\0');

    nrCNotifyData alerts;
    ASSERT_TRUE(alerts.Parse(("<Alerts><Enabled>1</Enabled><Failure>No</Failure><Progress>No</Progress>"
                              "<Completion>No</Completion><NthTask>0</NthTask><SendEmail>No</SendEmail>"
                              "<EmailFrom>" + longMail + "</EmailFrom><EmailTo/><EmailServer>" + longMail +
                              "</EmailServer></Alerts>").c_str()));
    tag_NotifyData data;
    ASSERT_TRUE(alerts.Load(data));
    EXPECT_EQ(std::string(data.EmailFrom), std::string(127, 'm'));
    // An empty element counts as present, so Load succeeds and the text is empty.
    EXPECT_EQ(std::string(data.EmailTo), "");
    EXPECT_EQ(std::string(data.EmailServer), std::string(127, 'm'));
}

// Covers the writing side: a field filled to its last byte has no terminator, so Save must stop at
// the field's width. Each field gets its own character, so text taken from a neighbour would show.
TEST(InfoRecordText, UnterminatedFieldsAreWrittenToTheirWidthOnly)
{
    tag_QvlClientInfo in{};
    std::memset(in.SystemInfo.Platform, 'P', sizeof(in.SystemInfo.Platform));
    std::memset(in.SystemInfo.ComputerName, 'C', sizeof(in.SystemInfo.ComputerName));
    std::memset(in.SystemInfo.IPAddress, '9', sizeof(in.SystemInfo.IPAddress));
    nrCClientInfo sender(&in);
    ASSERT_TRUE(sender.Save());
    nrCClientInfo reader;
    ASSERT_TRUE(reader.Parse(Print(sender).c_str()));
    // The values are read straight from the document, since Load would cut them to one character
    // less and hide the full width of 256 and 32.
    std::string platform, address;
    TiXmlNode* sys = reader.FindPath("/ClientInfo/SystemInfo");
    ASSERT_TRUE(reader.GetValue(sys, "Platform", platform));
    ASSERT_TRUE(reader.GetValue(sys, "IPAddress", address));
    EXPECT_EQ(platform, std::string(256, 'P'));
    EXPECT_EQ(address, std::string(32, '9'));

    tag_NotifyData alerts{};
    std::memset(alerts.EmailFrom, 'F', sizeof(alerts.EmailFrom));
    std::memset(alerts.EmailTo, 'T', sizeof(alerts.EmailTo));
    nrCNotifyData out;
    ASSERT_TRUE(out.Save(alerts));
    nrCNotifyData in2;
    ASSERT_TRUE(in2.Parse(Print(out).c_str()));
    std::string from;
    ASSERT_TRUE(in2.GetValue(in2.FindPath("/Alerts"), "EmailFrom", from));
    // 128 characters are written, although Load would keep only 127 of them in a field of the same
    // width.
    EXPECT_EQ(from, std::string(128, 'F'));
}
