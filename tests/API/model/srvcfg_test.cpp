// Tests of a server's configuration: the ServerSettings section, the
// instance number and its port, and Initialize in a network folder of its
// own (run in srvcfg_tool, since the library reads NW_ROOT_PATH when it is
// loaded): first and second start, two instances side by side, restarts.
#include "nr_srvcfg.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>
#include <string>

namespace {

std::string Print(const nrXml& xml)
{
    // The text comes from the document held in memory, so a test can look at what Save() put there
    // without reading a file back.
    CSimpleStream stream;
    xml.WriteBuffer(stream);
    return stream.Data();
}

// Wraps a body in the elements that lead to the server's section. It adds no GeneralCfg or other
// system section, so a test using it gives the server section alone.
std::string Section(const std::string& body)
{
    return "<SystemConfiguration><AppDetails><ServerSettings>" + body +
           "</ServerSettings></AppDetails></SystemConfiguration>";
}

// Runs srvcfg_tool as a child process with its own NW_ROOT_PATH, which has to be set before the
// library is loaded and so cannot be changed from inside this test. The tool's key=value lines
// come back as a map. A key that was not printed reads as an empty string through operator[], so a
// comparison with a real value then fails instead of crashing.
std::map<std::string, std::string> RunTool(const std::string& root, int instance)
{
    std::string out;
    // The root and the tool path stand in single quotes for the shell, so spaces in them are fine
    // but a single quote would end the string early.
    std::string cmd = "NW_ROOT_PATH='" + root + "' '" + qvtest::ToolPath("srvcfg_tool") + "' " +
                      std::to_string(instance);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a map. After a failed run the function still parses whatever was
    // printed.
    EXPECT_EQ(qvtest::RunCommand(cmd, &out), 0) << cmd;
    std::map<std::string, std::string> kv;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // A last line without a newline still counts. Setting end to the size makes pos step past
        // it below, which ends the loop.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        size_t eq = line.find('=');
        // The split is at the first equals sign, so a value may hold further ones. Lines without
        // any are skipped, and a repeated key keeps its last value.
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
        pos = end + 1;
    }
    return kv;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool Contains(const std::string& text, const std::string& piece)
{
    return text.find(piece) != std::string::npos;
}

}  // namespace

// ---- the section ----------------------------------------------------------------------

TEST(ServerSection, Defaults)
{
    // Nothing is parsed or loaded here, so these are the values the constructor leaves.
    nrXmlServerCfg cfg;
    EXPECT_STREQ(cfg.Settings().ManagerName, "localhost");
    EXPECT_STREQ(cfg.Settings().ServerName, "localhost");
    EXPECT_EQ(cfg.Settings().AutoSearch, 0);
    EXPECT_STREQ(cfg.Settings().Description, "");
    tag_GMAC mine;
    gGetMacAddress(&mine);
    // Six bytes are compared because that is the hardware address. The tag itself is longer: the
    // tool prints it as 16 hexadecimal digits, that is eight bytes.
    EXPECT_EQ(std::memcmp(cfg.Settings().ServerMAC.mac, mine.mac, 6), 0);
    EXPECT_EQ(cfg.ServerType(), 0);
    EXPECT_EQ(cfg.GetGeneralSettings().ServerPort, 3233);
    EXPECT_FALSE(cfg.AllowRootJobs());
    ASSERT_TRUE(cfg.Save());
    // The saved document is printed and parsed again into a plain nrXml, so the names below are
    // those of the written text and not of the object's own tree.
    nrXml doc;
    ASSERT_TRUE(doc.Parse(Print(cfg).c_str()));
    std::vector<std::string> names;
    for (TiXmlElement* e = doc.FindPath(NR_SRVCFG_SECTION)->FirstChildElement(); e;
         e = e->NextSiblingElement())
        names.push_back(e->Value());
    // Comparing the whole vector fixes the order as well as the set. AllowRootJobs can be read
    // from a file but is not among the elements written by default.
    EXPECT_EQ(names, (std::vector<std::string>{"ManagerName", "AutoSearch", "ServerName",
                                               "ServerMAC", "Description"}));
}

TEST(ServerSection, ReadingTable)
{
    // Both strings are longer than the settings can hold, to show that long values are cut and not
    // refused: 200 characters come back as 123 for the manager's name, and 300 as 259 for the
    // description.
    const std::string name200(200, 'm');
    const std::string text300(300, 'd');
    struct Case {
        std::string body;
        bool loads;
        // Left empty (nullptr) in rows that must fail to load, where the settings are not looked
        // at.
        std::function<void(const nrXmlServerCfg&)> check;
    };
    const Case cases[] = {
        {"<ManagerName>mgr.example</ManagerName><AutoSearch>1</AutoSearch>"
         "<ServerName>node7</ServerName><ServerMAC>001A2B3C4D5EA107</ServerMAC>"
         "<Description>rack 3</Description><AllowRootJobs>Yes</AllowRootJobs>",
         true,
         [](const nrXmlServerCfg& c) {
             EXPECT_STREQ(c.Settings().ManagerName, "mgr.example");
             EXPECT_EQ(c.Settings().AutoSearch, 1);
             EXPECT_STREQ(c.Settings().ServerName, "node7");
             EXPECT_EQ(c.Settings().ServerMAC.mac[1], 0x1A);
             // The 16 digits are read as pairs: 00 1A 2B 3C 4D 5E A1 07, so index 1 is 0x1A and
             // index 7 is 0x07.
             EXPECT_EQ(c.Settings().ServerMAC.mac[7], 0x07);
             EXPECT_STREQ(c.Settings().Description, "rack 3");
             EXPECT_TRUE(c.AllowRootJobs());
         }},
        {"<ManagerName>m</ManagerName>", false, nullptr},                 // no AutoSearch
        {"<ManagerName></ManagerName><AutoSearch>0</AutoSearch>", false, nullptr},
        {"<AutoSearch>0</AutoSearch>", false, nullptr},
        {"<ManagerName>" + name200 + "</ManagerName><AutoSearch>0</AutoSearch>", true,
         [&](const nrXmlServerCfg& c) {
             EXPECT_EQ(std::string(c.Settings().ManagerName), name200.substr(0, 123));
         }},
        {"<ManagerName>m</ManagerName><AutoSearch>0</AutoSearch><ServerName></ServerName>"
         "<Description>" + text300 + "</Description>",
         true,
         [&](const nrXmlServerCfg& c) {
             // An empty ServerName falls back to the default, whereas an empty ManagerName in the
             // row further up makes the load fail.
             EXPECT_STREQ(c.Settings().ServerName, "localhost");
             EXPECT_EQ(std::string(c.Settings().Description), text300.substr(0, 259));
             EXPECT_FALSE(c.AllowRootJobs());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        // A new object for each row, so that no value from an earlier row can pass for one loaded
        // or defaulted here.
        nrXmlServerCfg cfg;
        // Parse succeeds in every row, including those with missing or empty elements. Judging the
        // content of the section is left to Load().
        ASSERT_TRUE(cfg.Parse(Section(c.body).c_str()));
        EXPECT_EQ(cfg.Load(), c.loads);
        if (c.check) c.check(cfg);
    }
    // A document without any server section loads and keeps the defaults. This differs from a
    // section that is present but lacks a required element, which fails in the table above.
    nrXmlServerCfg none;
    ASSERT_TRUE(none.Parse("<SystemConfiguration />"));
    EXPECT_TRUE(none.Load());
    EXPECT_STREQ(none.Settings().ManagerName, "localhost");
}

TEST(ServerSection, InstancePortIsNeverSaved)
{
    nrXmlServerCfg cfg;
    // The port in use is the configured port minus the instance number: 3233 - 2 = 3231. The
    // configured one stays readable through ConfiguredServerPort().
    cfg.SetServerType(2);
    EXPECT_EQ(cfg.ServerType(), 2);
    EXPECT_EQ(cfg.GetGeneralSettings().ServerPort, 3231);
    EXPECT_EQ(cfg.ConfiguredServerPort(), 3233);
    ASSERT_TRUE(cfg.Save());
    EXPECT_TRUE(Contains(Print(cfg), "<ServerPort>3233</ServerPort>"));
    // Save() writes the configured port but must leave the port in use alone, or the running
    // instance would change ports by saving.
    EXPECT_EQ(cfg.GetGeneralSettings().ServerPort, 3231);

    // Reading a file applies the instance's offset to the file's port.
    ASSERT_TRUE(cfg.Parse("<SystemConfiguration><GeneralCfg><ManagerPort>3234</ManagerPort>"
                          "<ServerPort>5000</ServerPort><MaxBlockSize>1</MaxBlockSize>"
                          "<NetworkMask>255.0.0.0</NetworkMask></GeneralCfg></SystemConfiguration>"));
    ASSERT_TRUE(cfg.Load());
    // 5000 from the file minus instance 2 gives 4998, and saving again must write 5000. If 4998
    // were written, each load and save would lower the port by two more.
    EXPECT_EQ(cfg.GetGeneralSettings().ServerPort, 4998);
    ASSERT_TRUE(cfg.Save());
    EXPECT_TRUE(Contains(Print(cfg), "<ServerPort>5000</ServerPort>"));

    // Changing the number again starts from the configured port.
    cfg.SetServerType(5);
    // 5000 - 5 = 4995. Subtracting from the port in use would have given 4998 - 5 = 4993.
    EXPECT_EQ(cfg.GetGeneralSettings().ServerPort, 4995);
    EXPECT_EQ(cfg.ConfiguredServerPort(), 5000);
}

// ---- set-up in a network folder --------------------------------------------------------

TEST(ServerInitialize, FirstStartWritesDefaultsSecondStartLoads)
{
    qvtest::ScratchDir root;
    auto first = RunTool(root.path(), 0);
    // Initialize returns false on the first start although it writes a complete file. A result of
    // 0 therefore does not by itself mean that nothing was set up.
    EXPECT_EQ(first["init"], "0");
    const std::string file = root.path() + "/Network/quorvel.xml";
    ASSERT_TRUE(Exists(file));
    // Needs xmllint on the PATH. Its exit status 0 shows that the file is well-formed to a parser
    // other than the library's own.
    EXPECT_EQ(qvtest::RunCommand("xmllint --noout '" + file + "' 2>&1"), 0);
    std::string text = qvtest::ReadFile(file);
    for (const char* piece : {"<GeneralCfg>", "<TimerCfg>", "<LogCfg>", "<ServerPort>3233</ServerPort>",
                              "<ManagerName>localhost</ManagerName>", "<AutoSearch>0</AutoSearch>",
                              "<ServerName>localhost</ServerName>", "<ServerMAC>"})
        EXPECT_TRUE(Contains(text, piece)) << piece;

    // Edited by the administrator, with a section of another program.
    size_t at = text.find("<ManagerName>localhost</ManagerName>");
    // 36 is the length of the element being replaced: 13 for the start tag, 9 for localhost and 14
    // for the end tag. It has to change along with the searched text.
    text.replace(at, 36, "<ManagerName>mgr.example</ManagerName>");
    // Searched for again because the new name is two characters longer and moves everything after
    // it. Inserting before the end tag makes OtherTool a sibling of ServerSettings.
    at = text.find("</AppDetails>");
    text.insert(at, "<OtherTool><Knob>1</Knob></OtherTool>");
    ASSERT_TRUE(qvtest::WriteFile(file, text));

    auto second = RunTool(root.path(), 0);
    EXPECT_EQ(second["init"], "1");
    EXPECT_EQ(second["manager"], "mgr.example");
    EXPECT_EQ(second["record"], "1");
    EXPECT_EQ(second["port"], "3233");
    EXPECT_EQ(second["adapters"], root.path() + "/Adapters/");
    // Polled instead of checked once, so a log file that appears a little late still counts.
    EXPECT_TRUE(qvtest::WaitFor([&] { return Exists(root.path() + "/Network/quorvelServer.log"); }));
    std::string after = qvtest::ReadFile(file);
    EXPECT_TRUE(Contains(after, "<OtherTool>"));
    EXPECT_TRUE(Contains(after, "<ManagerName>mgr.example</ManagerName>"));
}

// A section the server cannot use (here: no manager) is refused and left
// as the operator wrote it; mended, it loads.
TEST(ServerInitialize, UnloadableSectionIsRefusedAndKept)
{
    qvtest::ScratchDir root;
    const std::string net = root.path() + "/Network/";
    // The folder is made by hand here, so that a file can be in place before the tool's first run.
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + net + "'"), 0);
    const std::string unusable = Section("<ManagerName></ManagerName><AutoSearch>0</AutoSearch>");
    ASSERT_TRUE(qvtest::WriteFile(net + "quorvel.xml", unusable));
    EXPECT_EQ(RunTool(root.path(), 0)["init"], "0");
    // The result 0 looks the same as on a first start, where defaults are written. Comparing the
    // whole file is what tells a refusal from that case.
    EXPECT_EQ(qvtest::ReadFile(net + "quorvel.xml"), unusable);
    ASSERT_TRUE(qvtest::WriteFile(net + "quorvel.xml",
                                  Section("<ManagerName>localhost</ManagerName><AutoSearch>0</AutoSearch>")));
    // The first run after mending already gives 1, since a usable section is there to load and
    // none has to be made.
    EXPECT_EQ(RunTool(root.path(), 0)["init"], "1");
}

TEST(ServerInitialize, ManagerFileKeepsItsGeneralSettings)
{
    qvtest::ScratchDir root;
    const std::string net = root.path() + "/Network/";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + net + "'"), 0);
    // The ports 4000 and 4001 differ from the default server port 3233, so defaults written over
    // the existing section would show up below.
    ASSERT_TRUE(qvtest::WriteFile(
        net + "quorvel.xml",
        "<SystemConfiguration><GeneralCfg><ManagerPort>4000</ManagerPort><ServerPort>4001</ServerPort>"
        "<MaxBlockSize>64000</MaxBlockSize><NetworkMask>255.255.0.0</NetworkMask></GeneralCfg>"
        "<AppDetails><ManagerSettings><RetryCount>9</RetryCount></ManagerSettings></AppDetails>"
        "</SystemConfiguration>"));
    EXPECT_EQ(RunTool(root.path(), 0)["init"], "0");   // no server section yet
    std::string text = qvtest::ReadFile(net + "quorvel.xml");
    EXPECT_TRUE(Contains(text, "<ManagerPort>4000</ManagerPort>"));
    EXPECT_TRUE(Contains(text, "<ServerPort>4001</ServerPort>"));
    EXPECT_TRUE(Contains(text, "<RetryCount>9</RetryCount>"));
    EXPECT_TRUE(Contains(text, "<ServerSettings>"));
    auto kv = RunTool(root.path(), 0);
    EXPECT_EQ(kv["init"], "1");
    // Instance 0 has no offset, so the port in use equals the 4001 of the file.
    EXPECT_EQ(kv["port"], "4001");
}

TEST(ServerInitialize, TwoInstancesOnOneHostAndRestartsDoNotDrift)
{
    qvtest::ScratchDir root;
    struct Instance {
        int number;
        std::string port;
    };
    // Expected ports with the default 3233: 3233 - 1 = 3232 and 3233 - 2 = 3231.
    const Instance instances[] = {{1, "3232"}, {2, "3231"}};
    for (const Instance& in : instances) {
        SCOPED_TRACE(in.number);
        const std::string suffix = "-" + std::to_string(in.number);
        EXPECT_EQ(RunTool(root.path(), in.number)["init"], "0");   // first start
        // Several restarts, because drift shows from one start to the next: if instance 2 saved
        // its 3231, the following start would use 3229.
        for (int start = 0; start < 3; ++start) {
            auto kv = RunTool(root.path(), in.number);
            EXPECT_EQ(kv["init"], "1");
            EXPECT_EQ(kv["type"], std::to_string(in.number));
            EXPECT_EQ(kv["port"], in.port);
            EXPECT_EQ(kv["cfgport"], "3233");
            EXPECT_EQ(kv["net"], root.path() + "/Network" + suffix + "/");
            EXPECT_EQ(kv["adapters"], root.path() + "/Adapters" + suffix + "/");
        }
        const std::string file = root.path() + "/Network" + suffix + "/quorvel.xml";
        EXPECT_TRUE(Contains(qvtest::ReadFile(file), "<ServerPort>3233</ServerPort>"));
        EXPECT_TRUE(Exists(root.path() + "/Network" + suffix + "/quorvelServer.log") ||
                    qvtest::WaitFor([&] {
                        return Exists(root.path() + "/Network" + suffix + "/quorvelServer.log");
                    }));
    }
    // Numbered instances use folders with a suffix, so neither of them may have made the file that
    // belongs to instance 0.
    EXPECT_FALSE(Exists(root.path() + "/Network/quorvel.xml"));
}

// Instances started on one host without roots of their own got the host's
// tag and were taken for one server by the manager. Each instance N > 0 now
// makes its tag from the host's (locally-administered bit, N at the end)
// when its file is made; a tag the file holds stays.
TEST(ServerInitialize, EachInstanceMakesATagOfItsOwnOnceAndKeepsASavedOne)
{
    qvtest::ScratchDir root;
    tag_GMAC host;
    gGetMacAddress(&host);
    // Twelve hexadecimal digits and the terminating null. Each snprintf below writes two digits
    // and a null, which the next one overwrites. The last null lands at index 12.
    char hostText[13];
    for (int i = 0; i < 6; ++i) std::snprintf(hostText + 2 * i, 3, "%02X", host.mac[i]);
    std::map<int, std::string> tags;
    // 300 is 0x012C and does not fit in one byte, so it checks that both final bytes of the tag
    // carry the instance number.
    for (int n : {1, 2, 300}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(RunTool(root.path(), n)["init"], "0");   // the file is made
        const std::string mac = RunTool(root.path(), n)["mac"];
        ASSERT_EQ(mac.size(), 16u);
        char expected[17];
        // The first byte gets the locally-administered bit, the next five are copied as ten
        // digits, and the number fills the last two bytes. With a host address of 001A2B3C4D5E,
        // instance 300 gets 021A2B3C4D5E012C.
        std::snprintf(expected, sizeof expected, "%02X%.10s%02X%02X", host.mac[0] | 0x02, hostText + 2, (n >> 8) & 0xFF,
                      n & 0xFF);
        EXPECT_EQ(mac, expected);
        EXPECT_EQ(RunTool(root.path(), n)["mac"], mac);   // stays across starts
        const std::string file = root.path() + "/Network-" + std::to_string(n) + "/quorvel.xml";
        EXPECT_TRUE(Contains(qvtest::ReadFile(file), "<ServerMAC>")) << qvtest::ReadFile(file);
        tags[n] = mac;
    }
    EXPECT_NE(tags[1], tags[2]);
    // Instance 0 keeps the host's own tag.
    EXPECT_EQ(RunTool(root.path(), 0)["init"], "0");
    // Compares the six address bytes and leaves the last two bytes of the tag open.
    EXPECT_EQ(RunTool(root.path(), 0)["mac"].substr(0, 12), hostText);

    // A tag already saved in an instance's file is kept as it is.
    const std::string file = root.path() + "/Network-1/quorvel.xml";
    std::string text = qvtest::ReadFile(file);
    const size_t at = text.find("<ServerMAC>");
    ASSERT_NE(at, std::string::npos);
    const size_t end = text.find("</ServerMAC>", at);
    // The replaced range stops before the end tag, which stays in place, so the new text has a
    // start tag but no end tag.
    text.replace(at, end - at, "<ServerMAC>0A0B0C0D0E0F0102");
    ASSERT_TRUE(qvtest::WriteFile(file, text));
    // The saved tag ends in 0102, while one made for instance 1 would end in 0001, so a tag made
    // anew could not pass for the kept one.
    EXPECT_EQ(RunTool(root.path(), 1)["mac"], "0A0B0C0D0E0F0102");
}

// The server's start reads its file and writes nothing into it but the
// machine tag it makes from this host's hardware address, once, into a
// section without one: one line, indented like its siblings, after the
// section's last child; every other byte stays, and the next start writes
// nothing. An element that is no misspelling of a known one (a note, a
// setting of a later version) is warned about once, with the file, its line
// and the nearest known name, and stays; a misspelt one (a few letters off,
// or another letter case), or a known one twice, refuses the start with the
// line(s) and leaves the file as it was. The system sections are checked
// the same way.
TEST(ServerInitialize, OnlyTheMadeTagIsWrittenAndMisspeltOrDoubledElementsAreRefused)
{
    qvtest::ScratchDir root;
    const std::string net = root.path() + "/Network/";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + net + "'"), 0);
    const std::string file = net + "quorvel.xml";
    const std::string written = "<SystemConfiguration>\n"
                                "<GeneralCfg><ManagerPort>4000</ManagerPort><ServerPort>4001</ServerPort>"
                                "<MaxBlockSize>64000</MaxBlockSize><NetworkMask>255.255.0.0</NetworkMask>\n"
                                "<HttpRedirection></HttpRedirection><RackOfThisHost>3</RackOfThisHost></GeneralCfg>\n"
                                "<AppDetails>\n"
                                "    <ServerSettings>\n"
                                "        <AutoSearch>0</AutoSearch>\n"
                                "        <!-- the manager of rack 3 -->\n"
                                "        <ManagerName>localhost</ManagerName>\n"
                                "        <AllowRootJobs>No</AllowRootJobs>\n"
                                "    </ServerSettings>\n"
                                "</AppDetails>\n"
                                "</SystemConfiguration>\n";
    ASSERT_TRUE(qvtest::WriteFile(file, written));
    // Used in place of RunTool because the warnings and refusals are needed as raw text. Standard
    // error is merged into the output, and the string is cleared so that messages of an earlier
    // run cannot match.
    const auto run = [&](std::string& out) {
        out.clear();
        return qvtest::RunCommand("NW_ROOT_PATH='" + root.path() + "' '" + qvtest::ToolPath("srvcfg_tool") +
                                      "' 0 2>&1",
                                  &out);
    };
    std::string out;
    ASSERT_EQ(run(out), 0);
    EXPECT_TRUE(Contains(out, "init=1")) << out;
    const size_t mac = out.find("mac=");
    ASSERT_NE(mac, std::string::npos);
    const std::string tag = out.substr(mac + 4, 16);
    // Builds the expected file from the original text and the tag the tool printed. Comparing
    // whole files then proves that the one new line is the only change.
    const std::string withTag = [&] {
        std::string text = written;
        const std::string last = "        <AllowRootJobs>No</AllowRootJobs>\n";
        return text.insert(text.find(last) + last.size(), "        <ServerMAC>" + tag + "</ServerMAC>\n");
    }();
    EXPECT_EQ(qvtest::ReadFile(file), withTag);
    // Ends before the name of the nearest known element, so the test does not depend on which one
    // is suggested.
    const std::string warning = "Settings: " + file + " line 3: the element RackOfThisHost in "
                                "/SystemConfiguration/GeneralCfg is not known (the nearest known one is ";
    EXPECT_TRUE(Contains(out, warning)) << out;
    // The first and last match being at the same place means the warning came once. The check
    // before it is needed, as two failed searches would also compare equal.
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
    ASSERT_EQ(run(out), 0);
    EXPECT_TRUE(Contains(out, "init=1")) << out;
    EXPECT_TRUE(Contains(out, "mac=" + tag)) << out;
    EXPECT_EQ(qvtest::ReadFile(file), withTag);

    struct Case {
        const char* title;
        std::string from, to;
        std::string refusal;
    } cases[] = {
        {"misspelt", "<AllowRootJobs>No</AllowRootJobs>", "<AllowRootJob>1</AllowRootJob>",
         "line 9: the element AllowRootJob in /SystemConfiguration/AppDetails/ServerSettings is not known (did you "
         "mean AllowRootJobs?)"},
        {"another letter case", "<ManagerName>localhost</ManagerName>", "<managername>render01</managername>",
         "line 8: the element managername in /SystemConfiguration/AppDetails/ServerSettings is not known (did you "
         "mean ManagerName?)"},
        {"misspelt in a system section", "<HttpRedirection></HttpRedirection>", "<HttpRedirect>web</HttpRedirect>",
         "line 3: the element HttpRedirect in /SystemConfiguration/GeneralCfg is not known (did you mean "
         "HttpRedirection?)"},
        {"twice", "<AutoSearch>0</AutoSearch>", "<AutoSearch>0</AutoSearch>\n        <AutoSearch>1</AutoSearch>",
         "lines 6 and 7 both hold the element AutoSearch in /SystemConfiguration/AppDetails/ServerSettings"},
        {"a section twice", "</AppDetails>", "    <ServerSettings><AutoSearch>1</AutoSearch></ServerSettings>\n"
                                             "</AppDetails>",
         "lines 5 and 12 both hold the section ServerSettings of /SystemConfiguration/AppDetails"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Every row starts again from the good text, so the refusal can be put down to that row's
        // single change.
        std::string text = withTag;
        text.replace(text.find(c.from), c.from.size(), c.to);
        ASSERT_TRUE(qvtest::WriteFile(file, text));
        // The tool exits with 0 even when Initialize fails. The refusal shows in the init line and
        // the message, not in the exit status.
        ASSERT_EQ(run(out), 0);
        EXPECT_TRUE(Contains(out, "init=0")) << out;
        EXPECT_TRUE(Contains(out, "Settings: " + file + " " + c.refusal)) << out;
        EXPECT_EQ(qvtest::ReadFile(file), text);
    }
}
