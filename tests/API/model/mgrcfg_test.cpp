// Tests of the manager's configuration: the 840-byte settings record and its
// wire form, the ManagerSettings and JobList sections, the process-wide
// default mail server, and Initialize in a network folder of its own (run in
// mgrcfg_tool, since the library reads NW_ROOT_PATH when it is loaded).
#include "nr_mgrcfg.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Gives the document as text. The result is copied into a std::string, since the stream holding
// the characters ends with this function.
std::string Print(const nrXml& xml)
{
    CSimpleStream stream;
    xml.WriteBuffer(stream);
    return stream.Data();
}

// Reads four bytes with the lowest first, whatever the byte order of the machine. The last byte is
// widened to unsigned before the shift, because a value of 0x80 or more shifted by 24 would not
// fit an int.
uint32_t U32At(const unsigned char* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The reverse of U32At: 9 is stored as the bytes 9, 0, 0, 0.
void PutU32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The child element names of a section, in order.
std::vector<std::string> Children(nrXml& doc, const char* path)
{
    std::vector<std::string> names;
    // A path that does not exist gives an empty list and not an error, so a comparison with the
    // expected names fails without a null pointer being followed.
    TiXmlNode* n = doc.FindPath(path);
    for (TiXmlElement* e = n ? n->FirstChildElement() : nullptr; e; e = e->NextSiblingElement())
        names.push_back(e->Value());
    return names;
}

// A manager configuration whose document is the given text, loaded.
bool LoadText(nrXmlManagerCfg& cfg, const std::string& text)
{
    // EXPECT_TRUE is used because the ASSERT macros return without a value, which a function
    // returning bool does not allow. Load then reads the settings from the parsed document.
    EXPECT_TRUE(cfg.Parse(text.c_str()));
    return cfg.Load();
}

// Puts the elements under test at the place where the manager looks for its settings, so that a
// case has to name just the keys it is about.
std::string Section(const std::string& body)
{
    return "<SystemConfiguration><AppDetails><ManagerSettings>" + body +
           "</ManagerSettings></AppDetails></SystemConfiguration>";
}

// Runs mgrcfg_tool with NW_ROOT_PATH set to root; its "key=value" lines.
std::map<std::string, std::string> RunTool(const std::string& root)
{
    std::string out;
    // The folder is set for this one command, so every call starts a new process with its own
    // root. The single quotes keep blanks in a path together.
    std::string cmd = "NW_ROOT_PATH='" + root + "' '" + qvtest::ToolPath("mgrcfg_tool") + "'";
    EXPECT_EQ(qvtest::RunCommand(cmd, &out), 0) << cmd;
    std::map<std::string, std::string> kv;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // The last line may lack its line feed; it then ends with the output.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        size_t eq = line.find('=');
        // The line is split at its first equals sign, so a value may contain more of them. Lines
        // without one are dropped. Asking the map for a key that was not printed gives an empty
        // text, which then fails the comparison in the test.
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
        pos = end + 1;
    }
    return kv;
}

// Checks the file with a parser other than the library's own. The result is the exit status, which
// is 0 for a well-formed document.
int Xmllint(const std::string& path)
{
    return qvtest::RunCommand("xmllint --noout '" + path + "' 2>&1");
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- the record and its wire form ------------------------------------------------------

TEST(ManagerSettingsRecord, DefaultsAndWireOffsets)
{
    nrXmlManagerCfg cfg;
    const tagManagerSettings& s = cfg.Settings();
    tag_GMAC mine;
    gGetMacAddress(&mine);
    // Just the first six bytes are compared, those of the hardware address; the two that follow
    // are left out of this check.
    EXPECT_EQ(std::memcmp(s.ManagerMAC.mac, mine.mac, 6), 0);

    // The mail server belongs to the process and not to the object, but EncodeSettings puts it
    // into the record. Setting it first gives the wire form a known text to find.
    nrXmlManagerCfg::SetDefaultMailServer("smtp.example.org");
    unsigned char wire[kManagerSettingsSize];
    cfg.EncodeSettings(wire);
    struct Field {
        size_t offset;
        uint32_t value;
    };
    // Offsets in the wire record with their default values. Clients depend on these positions, so
    // a field that moves is an incompatible change even if the library still reads its own output.
    const Field words[] = {{0, 1},      {4, 3},   {8, 30000}, {12, 5000}, {16, 30000},
                           {20, 4},     {24, 10000}, {544, 4}, {548, 4},   {552, 7},
                           {560, 10},   {564, 4}};
    for (const Field& f : words) EXPECT_EQ(U32At(wire + f.offset), f.value) << "offset " << f.offset;
    // These are single bytes, so they are checked one by one and not as part of a 32-bit word.
    for (size_t bytes : {28u, 29u, 556u, 557u, 568u}) EXPECT_EQ(wire[bytes], 0) << bytes;
    // The text starts at 569 and takes 256 bytes up to 824. Seven reserved bytes lead to 832,
    // where the eight-byte tag ends the record at 840.
    EXPECT_STREQ(reinterpret_cast<const char*>(wire + 569), "smtp.example.org");
    EXPECT_EQ(std::memcmp(wire + 832, s.ManagerMAC.mac, 8), 0);
    // The configuration's own record never holds the mail server.
    EXPECT_EQ(s.DefaultMailServer[0], '\0');
    // Cleared again because the value lives on in the process and would appear in the records of
    // later tests.
    nrXmlManagerCfg::SetDefaultMailServer("");
}

TEST(ManagerSettingsRecord, UploadedBytesAreNormalised)
{
    nrXmlManagerCfg cfg;
    unsigned char wire[kManagerSettingsSize];
    // Starts from a valid record, so that every field not damaged below still holds its default.
    cfg.EncodeSettings(wire);
    // A hostile or careless client: texts without terminator, odd booleans,
    // values loading would correct, garbage in the reserved bytes.
    std::memset(wire + 286, 'U', 256);          // UnixPath
    std::memset(wire + 30, 'W', 256);           // Win32Path
    std::memset(wire + 569, 'M', 256);          // mail server
    std::memset(wire + 825, 0xEE, 7);           // reserved
    wire[542] = wire[543] = 0xEE;
    wire[28] = 7;                               // DontBlockTasks
    wire[557] = 0x80;                           // UseServerLimit
    PutU32(wire + 20, 0);                       // MaxConcurrentAssignments
    PutU32(wire + 544, 9);                      // DefJobHandling
    PutU32(wire + 560, 0xFFFFFFFFu);            // ServerLimit -1

    // An upload of the right size is accepted and corrected field by field, whereas a file with
    // values outside their ranges makes the load fail.
    ASSERT_TRUE(cfg.ApplyUploadedSettings(wire, sizeof wire));
    const tagManagerSettings& s = cfg.Settings();
    EXPECT_EQ(std::string(s.UnixPath), std::string(255, 'U'));
    EXPECT_EQ(std::string(s.Win32Path), std::string(255, 'W'));
    // The uploaded mail server goes to the process-wide setting, cut to 255 characters. The
    // object's own field stays empty, as checked below.
    EXPECT_EQ(nrXmlManagerCfg::GetDefaultMailServer(), std::string(255, 'M'));
    // Any non-zero byte counts as true: 7 and 0x80 both turn the switch on. The bool must be made
    // from a comparison, as copying such a byte into it would leave an invalid value.
    EXPECT_TRUE(s.DontBlockTasks);
    EXPECT_TRUE(s.UseServerLimit);
    EXPECT_FALSE(s.DisableContextSwitch);
    // Zero is raised to 1 and a job handling of 9 is lowered to 3, while a server limit of -1 is a
    // permitted value and stays.
    EXPECT_EQ(s.MaxConcurrentAssignments, 1);
    EXPECT_EQ(s.DefJobHandling, 3u);
    EXPECT_EQ(s.ServerLimit, -1);
    EXPECT_EQ(s.DefaultMailServer[0], '\0');
    for (uint8_t b : s.Reserved3) EXPECT_EQ(b, 0);
    EXPECT_EQ(s.Reserved1[0] | s.Reserved1[1], 0);

    // Sent back, the normalised record reads the same again.
    unsigned char again[kManagerSettingsSize];
    cfg.EncodeSettings(again);
    nrXmlManagerCfg other;
    ASSERT_TRUE(other.ApplyUploadedSettings(again, sizeof again));
    // The comparison covers the whole record, so texts have to be equal behind their terminators
    // and reserved bytes have to be zero as well.
    EXPECT_EQ(std::memcmp(&other.Settings(), &s, sizeof s), 0);
    nrXmlManagerCfg::SetDefaultMailServer("");
}

TEST(ManagerSettingsRecord, UploadsOfAnotherSizeAreRefused)
{
    nrXmlManagerCfg cfg;
    // A value other than the default shows that a refused upload changes nothing, neither the
    // record nor the mail server, not even in part.
    cfg.Settings().RetryCount = 42;
    nrXmlManagerCfg::SetDefaultMailServer("keep.example");
    // The buffer is as long as the largest size tried, so the sizes claimed below are backed by
    // real bytes. 839 and 841 lie directly around the one accepted size, 840.
    std::vector<unsigned char> bytes(1000, 0);
    for (size_t size : {size_t{0}, size_t{24}, size_t{839}, size_t{841}, size_t{1000}}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(cfg.ApplyUploadedSettings(bytes.data(), size));
        EXPECT_EQ(cfg.Settings().RetryCount, 42);
        EXPECT_EQ(nrXmlManagerCfg::GetDefaultMailServer(), "keep.example");
    }
    // The right size does not help if there are no bytes: null is refused before anything is read.
    EXPECT_FALSE(cfg.ApplyUploadedSettings(nullptr, kManagerSettingsSize));
    tagManagerSettings s;
    char mail[kMgrTextSize];
    // The decoder checks the size on its own, so a caller that does not go through
    // ApplyUploadedSettings gets the same refusal.
    EXPECT_FALSE(nrDecodeManagerSettings(bytes.data(), 839, s, mail));
    nrXmlManagerCfg::SetDefaultMailServer("");
}

// ---- the file section -------------------------------------------------------------

TEST(ManagerSection, EmptySectionGivesDefaultsAndWritesAllKeys)
{
    nrXmlManagerCfg cfg;
    ASSERT_TRUE(LoadText(cfg, Section("")));
    EXPECT_EQ(cfg.Settings().RetryCount, 3);
    EXPECT_EQ(cfg.Settings().DefJobHandling, 4u);
    ASSERT_TRUE(cfg.Save());
    // The names are listed in the order in which they are written. Keys such as AllowedClients,
    // MaxSessionsPerAddress and the document bounds are missing here because saving does not add
    // them to a file that lacks them.
    const std::vector<std::string> expected = {
        "RetryFailedServers", "RetryCount",         "TimeBetweenRetries",  "DropBoxInterval",
        "ServerCoolOffTime",  "MaxConcurrentAssignments", "ClientNotifyDelay", "DontBlockTasks",
        "EnableJobPath",      "Win32Path",          "UnixPath",            "DefJobHandling",
        "DeleteDays",         "ArchiveDays",        "DisableContextSwitch", "ServerLimit",
        "UseServerLimit",     "TaskErrorLimit",     "UseTaskErrorLimit",   "DefaultMailServer",
        "ManagerMAC"};
    EXPECT_EQ(Children(cfg, NR_MGRCFG_SECTION), expected);
}

TEST(ManagerSection, EveryValueComesBackIntoItsOwnField)
{
    // Distinct values the normalisation keeps, so that a value read into
    // another field, or written as another kind, shows in the record.
    nrXmlManagerCfg cfg;
    ASSERT_TRUE(LoadText(cfg, Section("")));
    tagManagerSettings& s = cfg.Settings();
    s.RetryFailedServers = 0;
    s.RetryCount = 5;
    // This value is larger than 2147483647, so writing or reading it as a signed number would
    // change it.
    s.TimeBetweenRetries = 4000000001u;
    s.DropBoxInterval = 1234;
    s.ServerCoolOffTime = 2345;
    s.MaxConcurrentAssignments = 6;
    s.ClientNotifyDelay = 3456;
    s.DontBlockTasks = true;
    s.EnableJobPath = false;
    std::memset(s.Win32Path, 'w', sizeof s.Win32Path);   // unterminated: cut at the field's end
    std::strcpy(s.UnixPath, "/jobs/here");
    s.DefJobHandling = 2;
    s.ArchiveDays = 11;
    s.DeleteDays = 13;
    s.DisableContextSwitch = true;
    s.UseServerLimit = false;
    s.ServerLimit = 17;
    s.TaskErrorLimit = 19;
    s.UseTaskErrorLimit = true;
    ASSERT_TRUE(cfg.Save());

    // A second object reads the printed text, so what is compared has passed through the document
    // and was not left over in memory.
    nrXmlManagerCfg back;
    ASSERT_TRUE(LoadText(back, Print(cfg)));
    const tagManagerSettings& b = back.Settings();
    EXPECT_EQ(b.RetryFailedServers, 0);
    EXPECT_EQ(b.RetryCount, 5);
    EXPECT_EQ(b.TimeBetweenRetries, 4000000001u);
    EXPECT_EQ(b.DropBoxInterval, 1234u);
    EXPECT_EQ(b.ServerCoolOffTime, 2345u);
    EXPECT_EQ(b.MaxConcurrentAssignments, 6);
    EXPECT_EQ(b.ClientNotifyDelay, 3456u);
    EXPECT_TRUE(b.DontBlockTasks);
    EXPECT_FALSE(b.EnableJobPath);
    // The 256 characters without a terminator come back as 255: the last place of the field is
    // needed for the terminator.
    EXPECT_EQ(std::string(b.Win32Path), std::string(sizeof s.Win32Path - 1, 'w'));
    EXPECT_STREQ(b.UnixPath, "/jobs/here");
    EXPECT_EQ(b.DefJobHandling, 2u);
    EXPECT_EQ(b.ArchiveDays, 11u);
    EXPECT_EQ(b.DeleteDays, 13u);
    EXPECT_TRUE(b.DisableContextSwitch);
    EXPECT_FALSE(b.UseServerLimit);
    EXPECT_EQ(b.ServerLimit, 17);
    EXPECT_EQ(b.TaskErrorLimit, 19);
    EXPECT_TRUE(b.UseTaskErrorLimit);
    EXPECT_EQ(std::memcmp(b.ManagerMAC.mac, s.ManagerMAC.mac, sizeof s.ManagerMAC.mac), 0);
}

TEST(ManagerSection, ValuesReadAndCorrected)
{
    struct Case {
        std::string body;
        // Each case brings its own check, since the cases look at different fields. The last one
        // takes longPath by reference, so that string is declared before the table and outlives
        // it.
        std::function<void(const tagManagerSettings&)> check;
    };
    const std::string longPath(300, 'p');
    const Case cases[] = {
        {"<MaxConcurrentAssignments>0</MaxConcurrentAssignments>",
         [](const tagManagerSettings& s) { EXPECT_EQ(s.MaxConcurrentAssignments, 1); }},
        {"<DefJobHandling>4</DefJobHandling>",
         [](const tagManagerSettings& s) { EXPECT_EQ(s.DefJobHandling, 4u); }},
        {"<DefJobHandling>1</DefJobHandling><DeleteDays>2</DeleteDays>",
         [](const tagManagerSettings& s) {
             // ArchiveDays is not in this body and shows its default of 4. A key that is missing
             // does not disturb the ones beside it.
             EXPECT_EQ(s.DefJobHandling, 1u);
             EXPECT_EQ(s.DeleteDays, 2u);
             EXPECT_EQ(s.ArchiveDays, 4u);
         }},
        {"<EnableJobPath>Yes</EnableJobPath><UseTaskErrorLimit>y</UseTaskErrorLimit>"
         "<DontBlockTasks>No</DontBlockTasks>",
         [](const tagManagerSettings& s) {
             EXPECT_TRUE(s.EnableJobPath);
             EXPECT_TRUE(s.UseTaskErrorLimit);
             EXPECT_FALSE(s.DontBlockTasks);
         }},
        {"<ManagerMAC>001A2B3C4D5EA107</ManagerMAC><ServerLimit>2</ServerLimit>",
         [](const tagManagerSettings& s) {
             // The sixteen hexadecimal digits are read in pairs from the left, so 001A begins the
             // tag with the bytes 0x00 and 0x1A.
             const unsigned char m[8] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07};
             EXPECT_EQ(std::memcmp(s.ManagerMAC.mac, m, 8), 0);
             EXPECT_EQ(s.ServerLimit, 2);
         }},
        {"<UnixPath>" + longPath + "</UnixPath>",
         [&](const tagManagerSettings& s) { EXPECT_EQ(std::string(s.UnixPath), longPath.substr(0, 255)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A new object for each case, so that no value from an earlier body can make a later check
        // pass.
        nrXmlManagerCfg cfg;
        ASSERT_TRUE(LoadText(cfg, Section(c.body)));
        c.check(cfg.Settings());
    }
}

// A number out of its range, what is no whole number and a switch that is
// none are refused: the load fails, nothing is corrected on a guess.
TEST(ManagerSection, ValuesOutOfTheirRangeAreRefused)
{
    // The cases mix values outside a range, texts that are not whole numbers, and empty elements.
    // 1e3 is refused although it could be read as 1 or as 1000, and 4294967296 is one more than 32
    // bits hold. ServerLimit refuses -2, while -1 is accepted in an upload.
    const char* const cases[] = {
        "<DefJobHandling>7</DefJobHandling>",
        "<DefJobHandling>-1</DefJobHandling>",
        "<MaxConcurrentAssignments>1e3</MaxConcurrentAssignments>",
        "<MaxConcurrentAssignments>-1</MaxConcurrentAssignments>",
        "<RetryCount>-5</RetryCount>",
        "<RetryFailedServers>2</RetryFailedServers>",
        "<ServerLimit>-2</ServerLimit>",
        "<TimeBetweenRetries>4294967296</TimeBetweenRetries>",
        "<ArchiveDays>four</ArchiveDays>",
        "<UseServerLimit>maybe</UseServerLimit>",
        "<DontBlockTasks></DontBlockTasks>",
        "<MaxSessionsPerAddress>1000001</MaxSessionsPerAddress>",
        "<MaxSessionsPerAddress>-3</MaxSessionsPerAddress>",
        "<MaxSessionsPerAddress>many</MaxSessionsPerAddress>",
        "<MaxSessionsPerAddress>8x</MaxSessionsPerAddress>",
        "<MaxSessionsPerAddress></MaxSessionsPerAddress>",
    };
    for (const char* body : cases) {
        SCOPED_TRACE(body);
        nrXmlManagerCfg cfg;
        // The counter runs on through the process, so its value before the load is kept and the
        // difference is checked. Each failed load adds exactly one.
        const unsigned int refusals = nrCfgRefusals();
        EXPECT_FALSE(LoadText(cfg, Section(body)));
        EXPECT_EQ(nrCfgRefusals(), refusals + 1);
    }
    // The widest values are taken.
    nrXmlManagerCfg cfg;
    // These are the largest values of an unsigned and a signed 32-bit number, followed by the
    // lowest job handling. They are the accepted neighbours of refused cases such as 4294967296
    // and -1.
    ASSERT_TRUE(LoadText(cfg, Section("<TimeBetweenRetries>4294967295</TimeBetweenRetries>"
                                      "<RetryCount>2147483647</RetryCount><DefJobHandling>0</DefJobHandling>")));
    EXPECT_EQ(cfg.Settings().TimeBetweenRetries, 4294967295u);
    EXPECT_EQ(cfg.Settings().RetryCount, 2147483647);
    EXPECT_EQ(cfg.Settings().DefJobHandling, 0u);
}

TEST(ManagerSection, MailServerIsSharedByTheProcess)
{
    nrXmlManagerCfg a;
    ASSERT_TRUE(LoadText(a, Section("<DefaultMailServer>mail.example.net</DefaultMailServer>")));
    nrXmlManagerCfg b;
    EXPECT_EQ(nrXmlManagerCfg::GetDefaultMailServer(), "mail.example.net");
    // The other object writes it into its own section.
    ASSERT_TRUE(b.Save());
    EXPECT_NE(Print(b).find("<DefaultMailServer>mail.example.net</DefaultMailServer>"),
              std::string::npos);
    // A file without the key leaves it as it is.
    ASSERT_TRUE(LoadText(b, Section("<RetryCount>5</RetryCount>")));
    EXPECT_EQ(nrXmlManagerCfg::GetDefaultMailServer(), "mail.example.net");
    nrXmlManagerCfg::SetDefaultMailServer(std::string(400, 'x').c_str());
    EXPECT_EQ(nrXmlManagerCfg::GetDefaultMailServer().size(), 255u);
    // Null clears the setting, unlike a missing key in a file. It also leaves the process without
    // a mail server for the tests that follow.
    nrXmlManagerCfg::SetDefaultMailServer(nullptr);
    EXPECT_EQ(nrXmlManagerCfg::GetDefaultMailServer(), "");
}

TEST(ManagerSection, AllowedClientsSurvivesASave)
{
    nrXmlManagerCfg cfg;
    // The list is kept as the text from the file, so it must come back character for character
    // after saving and loading.
    ASSERT_TRUE(LoadText(cfg, Section("<AllowedClients>10.0.0.0/8,192.0.2.1</AllowedClients>")));
    EXPECT_STREQ(cfg.AllowedClients(), "10.0.0.0/8,192.0.2.1");
    ASSERT_TRUE(cfg.Save());
    nrXmlManagerCfg back;
    ASSERT_TRUE(LoadText(back, Print(cfg)));
    EXPECT_STREQ(back.AllowedClients(), "10.0.0.0/8,192.0.2.1");
}

TEST(ManagerSection, DocumentBoundsAreReadCheckedAndKept)
{
    struct Case {
        const char* elements;
        int mib;
        int nodes;
    };
    // The first row gives the defaults of 200 and 4000000. The others try the ends of both ranges,
    // 1 and 200 MiB, 1000 and 100000000 nodes, and blanks around a number.
    const Case cases[] = {
        {"", 200, 4000000},
        {"<MaxJobDocumentMiB>16</MaxJobDocumentMiB><MaxJobDocumentNodes>250000</MaxJobDocumentNodes>", 16, 250000},
        {"<MaxJobDocumentMiB> 1 </MaxJobDocumentMiB><MaxJobDocumentNodes>1000</MaxJobDocumentNodes>", 1, 1000},
        {"<MaxJobDocumentMiB>200</MaxJobDocumentMiB><MaxJobDocumentNodes>100000000</MaxJobDocumentNodes>", 200,
         100000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        nrXmlManagerCfg cfg;
        // 3 and 3000 occur in none of the cases, so a load that failed to go back to the defaults
        // would show in the first row.
        cfg.SetMaxJobDocument(3, 3000);   // a load starts from the defaults
        ASSERT_TRUE(LoadText(cfg, Section(c.elements)));
        EXPECT_EQ(cfg.MaxJobDocumentMiB(), c.mib);
        EXPECT_EQ(cfg.MaxJobDocumentNodes(), c.nodes);
        ASSERT_TRUE(cfg.Save());
        const std::string saved = Print(cfg);
        // Both sides are truth values: the saved text must lack the elements exactly when the case
        // had none. Defaults are therefore not written into a file that did not name them.
        EXPECT_EQ(saved.find("MaxJobDocument") == std::string::npos, *c.elements == '\0') << saved;
        nrXmlManagerCfg back;
        ASSERT_TRUE(LoadText(back, saved));
        EXPECT_EQ(back.MaxJobDocumentMiB(), c.mib);
        EXPECT_EQ(back.MaxJobDocumentNodes(), c.nodes);
    }
}

TEST(ManagerSection, DocumentBoundsOutsideTheirRangesAreRefused)
{
    // Each value outside its range or not a number: the section is refused,
    // as every other number of the manager's settings is.
    const char* const refused[] = {
        "<MaxJobDocumentMiB>0</MaxJobDocumentMiB>",
        "<MaxJobDocumentMiB>201</MaxJobDocumentMiB>",
        "<MaxJobDocumentMiB>lots</MaxJobDocumentMiB>",
        "<MaxJobDocumentNodes>999</MaxJobDocumentNodes>",
        "<MaxJobDocumentNodes>100000001</MaxJobDocumentNodes>",
        "<MaxJobDocumentNodes>-5</MaxJobDocumentNodes>",
    };
    // The numbers lie just outside the accepted ranges: 0 and 201 for 1 to 200, 999 and 100000001
    // for 1000 to 100000000. A word and a negative number complete the cases.
    for (const char* elements : refused) {
        SCOPED_TRACE(elements);
        nrXmlManagerCfg cfg;
        EXPECT_FALSE(LoadText(cfg, Section(elements)));
    }
}

TEST(ManagerSection, SessionsPerAddressIsReadCheckedAndKept)
{
    struct Case {
        const char* element;   // "" for none
        int read;
    };
    // Without the element the limit is 64. Both ends of the range are accepted, 0 and 1000000, and
    // so are blanks around the number.
    const Case cases[] = {
        {"", 64},
        {"<MaxSessionsPerAddress>10</MaxSessionsPerAddress>", 10},
        {"<MaxSessionsPerAddress> 12 </MaxSessionsPerAddress>", 12},
        {"<MaxSessionsPerAddress>0</MaxSessionsPerAddress>", 0},
        {"<MaxSessionsPerAddress>1000000</MaxSessionsPerAddress>", 1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        nrXmlManagerCfg cfg;
        // 5 is used by none of the cases, so a value left from before the load would be noticed.
        cfg.SetMaxSessionsPerAddress(5);   // a load starts from the default
        ASSERT_TRUE(LoadText(cfg, Section(c.element)));
        EXPECT_EQ(cfg.MaxSessionsPerAddress(), c.read);
        // Saved and read back; the element stays where the file had it, with
        // the value in effect, and the default is not added.
        ASSERT_TRUE(cfg.Save());
        const std::string saved = Print(cfg);
        // True on both sides for the empty case and false on both for the others: an element is
        // saved if the file had one and not otherwise.
        EXPECT_EQ(saved.find("MaxSessionsPerAddress") == std::string::npos, *c.element == '\0') << saved;
        nrXmlManagerCfg back;
        ASSERT_TRUE(LoadText(back, saved));
        EXPECT_EQ(back.MaxSessionsPerAddress(), c.read);
    }
}

// ---- the saved job list -------------------------------------------------------------

TEST(ManagerJobList, SaveAndLoad)
{
    nrXmlManagerCfg cfg;
    nrCJobQueue queue;
    // An empty queue leaves a list saved earlier alone.
    ASSERT_TRUE(LoadText(cfg, "<SystemConfiguration><AppDetails><JobList><JobEntry>"
                              "<JobHandle>9</JobHandle><JobName>old</JobName></JobEntry>"
                              "</JobList></AppDetails></SystemConfiguration>"));
    // Saving an empty queue succeeds without touching the document, so the one entry loaded above
    // must still be counted.
    ASSERT_TRUE(cfg.SaveJobList(queue));
    EXPECT_EQ(Children(cfg, NR_MGRCFG_JOBLIST).size(), 1u);

    // The higher handle comes first, so the check of the order below fails if saving sorts the
    // entries by handle.
    tag_QvlJobList rows[2] = {};
    rows[0].Handle = 0x20;
    rows[0].State = 2;
    std::strcpy(rows[0].Name, "first");
    rows[1].Handle = 0x10;
    rows[1].State = 3;
    std::memset(rows[1].Name, 'z', sizeof rows[1].Name);   // unterminated
    ASSERT_EQ(queue.Add(rows, 2), 2);
    // With entries in the queue the old list is replaced and not extended, which is why the name
    // "old" must be gone from the text.
    ASSERT_TRUE(cfg.SaveJobList(queue));
    std::string text = Print(cfg);
    size_t first = text.find("<JobName>first</JobName>");
    // The handle 0x10 is written in decimal, as 16.
    size_t second = text.find("<JobHandle>16</JobHandle>");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(text.find("<JobStatus>3</JobStatus>"), std::string::npos);
    EXPECT_EQ(text.find("old"), std::string::npos);

    // Reading back: an entry without a name is skipped, states are not read.
    nrXmlManagerCfg back;
    ASSERT_TRUE(back.Parse(text.c_str()));
    TiXmlNode* list = back.FindPath(NR_MGRCFG_JOBLIST);
    // LinkEndChild hands each element over to its new parent, so the document deletes them and
    // this test must not.
    auto* bad = new TiXmlElement("JobEntry");
    auto* handle = new TiXmlElement("JobHandle");
    handle->LinkEndChild(new TiXmlText("77"));
    bad->LinkEndChild(handle);
    list->LinkEndChild(bad);
    nrCJobQueue loaded;
    // The list holds three entries, but the one with handle 77 has no name and is not counted.
    ASSERT_EQ(back.LoadJobList(loaded), 2);
    ASSERT_EQ(loaded.Count(), 2);
    EXPECT_EQ(loaded[0].Handle, 0x20u);
    EXPECT_STREQ(loaded[0].Name, "first");
    // The first job was saved with state 2 and comes back with 0, so a reader of the list cannot
    // learn from it how far a job had got.
    EXPECT_EQ(loaded[0].State, 0);
    // The name of 256 characters without a terminator was cut to 255 when it was saved, and did
    // not run on into the following field.
    EXPECT_EQ(std::string(loaded[1].Name), std::string(255, 'z'));

    // A document without AppDetails gets one first.
    nrXmlManagerCfg fresh;
    ASSERT_TRUE(fresh.SaveJobList(queue));
    EXPECT_EQ(Children(fresh, NR_MGRCFG_JOBLIST).size(), 2u);
}

// ---- set-up in a network folder ------------------------------------------------------

TEST(ManagerInitialize, EmptyFolderThenReload)
{
    qvtest::ScratchDir root;
    // The folder is empty, so this run has to create the network folder, the settings file and the
    // log by itself.
    auto first = RunTool(root.path());
    ASSERT_EQ(first["init"], "1");
    const std::string net = first["net"];
    EXPECT_EQ(net, root.path() + "/Network/");
    const std::string file = net + "quorvel.xml";
    ASSERT_TRUE(Exists(file));
    EXPECT_EQ(Xmllint(file), 0);
    EXPECT_EQ(first["log"], net + "quorvel.log");
    // Waits for the log to appear, as it may come later than the end of the run, unlike the
    // settings file, which is checked at once.
    EXPECT_TRUE(qvtest::WaitFor([&] { return Exists(net + "quorvel.log"); }));
    EXPECT_EQ(first["plugins"], "1");

    nrXmlManagerCfg written;
    ASSERT_TRUE(written.OpenRead(file.c_str()));
    written.Close();
    // Load comes after Close: it works on the document already taken into memory by OpenRead and
    // does not need the file any more.
    ASSERT_TRUE(written.Load());
    EXPECT_EQ(Children(written, NR_SYSCFG_ROOT),
              (std::vector<std::string>{"GeneralCfg", "TimerCfg", "LogCfg", "AppDetails"}));
    // The same 21 keys that saving an empty section writes in
    // EmptySectionGivesDefaultsAndWritesAllKeys, so a new key has to be counted in both tests.
    EXPECT_EQ(Children(written, NR_MGRCFG_SECTION).size(), 21u);

    // An administrator edits the file and adds a section of another program.
    std::string text = qvtest::ReadFile(file);
    size_t at = text.find("<RetryCount>3</RetryCount>");
    ASSERT_NE(at, std::string::npos);
    // 26 is the length of the element searched for, 12 + 1 + 13 characters; for the port below it
    // is 13 + 4 + 14 = 31. The position is searched anew for each change, since the insertion
    // between them moves the text behind it.
    text.replace(at, 26, "<RetryCount>8</RetryCount>");
    at = text.find("</AppDetails>");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "<OtherTool><Knob>1</Knob></OtherTool>");
    at = text.find("<ManagerPort>3234</ManagerPort>");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 31, "<ManagerPort>4321</ManagerPort>");
    ASSERT_TRUE(qvtest::WriteFile(file, text));

    // The second run finds the edited file. It has to take the port from it, and whatever it saves
    // must keep the changed count and the foreign section.
    auto second = RunTool(root.path());
    ASSERT_EQ(second["init"], "1");
    EXPECT_EQ(second["mport"], "4321");
    std::string after = qvtest::ReadFile(file);
    EXPECT_NE(after.find("<RetryCount>8</RetryCount>"), std::string::npos);
    EXPECT_NE(after.find("<OtherTool>"), std::string::npos);
}

TEST(ManagerInitialize, ServerOnlyFileKeepsItsSettings)
{
    qvtest::ScratchDir root;
    const std::string net = root.path() + "/Network/";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + net + "'"), 0);
    // The file has settings for the server but no ManagerSettings. The run must add that section
    // and leave the existing ports, mask and manager name as they are, not replace the file by
    // defaults.
    ASSERT_TRUE(qvtest::WriteFile(
        net + "quorvel.xml",
        "<?xml version=\"1.0\" ?>\n<SystemConfiguration><GeneralCfg><ManagerPort>4000</ManagerPort>"
        "<ServerPort>4001</ServerPort><MaxBlockSize>64000</MaxBlockSize>"
        "<NetworkMask>255.255.0.0</NetworkMask></GeneralCfg><AppDetails><ServerSettings>"
        "<ManagerName>mgr.example</ManagerName><AutoSearch>0</AutoSearch></ServerSettings>"
        "</AppDetails></SystemConfiguration>\n"));
    auto kv = RunTool(root.path());
    ASSERT_EQ(kv["init"], "1");
    EXPECT_EQ(kv["mport"], "4000");
    std::string text = qvtest::ReadFile(net + "quorvel.xml");
    EXPECT_NE(text.find("<ManagerPort>4000</ManagerPort>"), std::string::npos);
    EXPECT_NE(text.find("<NetworkMask>255.255.0.0</NetworkMask>"), std::string::npos);
    EXPECT_NE(text.find("<ManagerName>mgr.example</ManagerName>"), std::string::npos);
    EXPECT_NE(text.find("<ManagerSettings>"), std::string::npos);
    EXPECT_EQ(Xmllint(net + "quorvel.xml"), 0);
}

TEST(ManagerInitialize, JobFolderFromUnixPath)
{
    qvtest::ScratchDir root;
    const std::string net = root.path() + "/Network/";
    const std::string jobs = root.path() + "/elsewhere";
    // The job folder has to exist before the run, because a UnixPath that leads nowhere is passed
    // over, as the case with "missing" shows.
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + net + "' '" + jobs + "'"), 0);
    struct Case {
        std::string unixPath;
        std::string enable;
        std::string expectedJobs;
    };
    // An existing folder is used with or without a final slash, and the result has one in both
    // cases. If the switch is off or the folder does not exist, the Jobs folder within the network
    // folder is taken instead, and Initialize still succeeds.
    const Case cases[] = {
        {jobs + "/", "Yes", jobs + "/"},
        {jobs, "Yes", jobs + "/"},
        {jobs, "No", net + "Jobs/"},
        {root.path() + "/missing", "Yes", net + "Jobs/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unixPath + " " + c.enable);
        // The file is written anew for each case, since a run may save its own version over it.
        ASSERT_TRUE(qvtest::WriteFile(
            net + "quorvel.xml",
            Section("<EnableJobPath>" + c.enable + "</EnableJobPath><UnixPath>" + c.unixPath +
                    "</UnixPath><DefaultMailServer>mx.example</DefaultMailServer>")));
        auto kv = RunTool(root.path());
        EXPECT_EQ(kv["init"], "1");
        EXPECT_EQ(kv["jobs"], c.expectedJobs);
        // The mail server is read from the same section and must arrive even when the job folder
        // is not accepted.
        EXPECT_EQ(kv["mail"], "mx.example");
    }
}

TEST(ManagerInitialize, UnreadableFileIsRefusedAndKept)
{
    qvtest::ScratchDir root;
    const std::string net = root.path() + "/Network/";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + net + "'"), 0);
    // The elements are never closed, so the text cannot be parsed.
    const std::string broken = "<SystemConfiguration><GeneralCfg>";
    ASSERT_TRUE(qvtest::WriteFile(net + "quorvel.xml", broken));
    EXPECT_EQ(RunTool(root.path())["init"], "0");
    // A failed start must leave the file byte for byte as it was. Saving defaults over it would
    // destroy settings that an administrator could still repair by hand.
    EXPECT_EQ(qvtest::ReadFile(net + "quorvel.xml"), broken);
}
