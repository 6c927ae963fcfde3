// Tests of the system configuration file: defaults, reading sections,
// writing them in place, and saving "quorvel.xml" without losing what other
// programs keep in it.
#include "nr_syscfg.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

// Writes the document to memory only, so a test can compare the exact output without a file. The
// text is copied into the result before the stream goes away.
std::string Print(const nrXml& xml)
{
    CSimpleStream stream;
    xml.WriteBuffer(stream);
    return stream.Data();
}

// Returns 0 for a well-formed file, judged by a parser other than the one under test. The path
// goes between single quotes, so it must not contain one.
int Xmllint(const std::string& path)
{
    return qvtest::RunCommand("xmllint --noout '" + path + "' 2>&1");
}

// The same defaults are spelled out in kNewFile; a changed default has to be changed in both
// places.
void ExpectDefaults(const nrXmlSystemCfg& cfg)
{
    EXPECT_EQ(cfg.GetGeneralSettings().ManagerPort, 3234);
    EXPECT_EQ(cfg.GetGeneralSettings().ServerPort, 3233);
    EXPECT_EQ(cfg.GetGeneralSettings().MaxBlockSize, 128000u);
    EXPECT_EQ(cfg.GetGeneralSettings().NetworkMask, 0xFFFFFF00u);
    EXPECT_STREQ(cfg.GetGeneralSettings().HttpRedirection, "");
    EXPECT_EQ(cfg.GetTimeSettings().AckTimeout, 20000);
    EXPECT_EQ(cfg.GetTimeSettings().AckRetries, 6);
    EXPECT_EQ(cfg.GetTimeSettings().FastTimeout, 4000);
    EXPECT_EQ(cfg.GetLogSettings().LogError, 1u);
    EXPECT_EQ(cfg.GetLogSettings().LogWarning, 1u);
    EXPECT_EQ(cfg.GetLogSettings().LogInfo, 1u);
    EXPECT_EQ(cfg.GetLogSettings().LogDebug, 0u);
    EXPECT_EQ(cfg.GetLogSettings().LogDebugex, 0u);
    // 10 * 1024 * 1024 bytes.
    EXPECT_EQ(cfg.GetLogSettings().LogMaxFileSize, 10485760u);
}

// Compared byte for byte with both the in-memory output and the saved file, so indentation,
// element order and the form of empty elements such as "<HttpRedirection />" are all part of the
// expectation.
const char kNewFile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<SystemConfiguration>\n"
    "    <GeneralCfg>\n"
    "        <ManagerPort>3234</ManagerPort>\n"
    "        <ServerPort>3233</ServerPort>\n"
    "        <MaxBlockSize>128000</MaxBlockSize>\n"
    "        <NetworkMask>255.255.255.0</NetworkMask>\n"
    "        <HttpRedirection />\n"
    "    </GeneralCfg>\n"
    "    <TimerCfg>\n"
    "        <AckTimeout>20000</AckTimeout>\n"
    "        <AckRetries>6</AckRetries>\n"
    "        <FastTimeout>4000</FastTimeout>\n"
    "    </TimerCfg>\n"
    "    <LogCfg>\n"
    "        <LogError>1</LogError>\n"
    "        <LogWarning>1</LogWarning>\n"
    "        <LogInfo>1</LogInfo>\n"
    "        <LogDebug>0</LogDebug>\n"
    "        <LogDebugex>0</LogDebugex>\n"
    "        <LogMaxFileSize>10485760</LogMaxFileSize>\n"
    "    </LogCfg>\n"
    "    <AppDetails />\n"
    "</SystemConfiguration>\n";

// A complete GeneralCfg with one child left out (or none).
std::string General(const std::string& omit = "", const std::string& mask = "255.255.0.0")
{
    // With omit empty no name matches and all five children are written. They come in the order
    // the reader takes them, which is what makes the results of the partial reads below
    // predictable.
    std::string out = "<GeneralCfg>";
    auto add = [&](const char* name, const std::string& value) {
        if (omit != name)
            out += std::string("<") + name + ">" + value + "</" + name + ">";
    };
    // 40000 is chosen to be above 32767, the largest signed 16-bit value, so the tests see how
    // such a port is stored.
    add("ManagerPort", "40000");
    add("ServerPort", "4000");
    add("MaxBlockSize", "64000");
    add("NetworkMask", mask);
    add("HttpRedirection", "http://example.invalid/q");
    return out + "</GeneralCfg>";
}

std::string Doc(const std::string& sections)
{
    // The sections go in as they are, so any markup characters in their values must already be
    // escaped.
    return "<?xml version='1.0'?>\n<SystemConfiguration>" + sections + "</SystemConfiguration>";
}

// ---------------------------------------------------------------------------
// Defaults and reading

TEST(SysCfg, DefaultsAndLoadWithoutSections)
{
    // Neither Load nor a file is needed for the defaults: construction alone sets them.
    nrXmlSystemCfg cfg;
    ExpectDefaults(cfg);
    EXPECT_STREQ(cfg.GetConfigFileName(), "");

    // No SystemConfiguration at all, or one without our sections.
    for (const char* text : {"<Other/>", "<SystemConfiguration><AppDetails/></SystemConfiguration>"}) {
        SCOPED_TRACE(text);
        nrXmlSystemCfg loaded;
        // Values that differ from the defaults are planted first, so the check after Load proves
        // that Load resets the settings and does not merely leave them alone.
        loaded.GetGeneralSettings().ManagerPort = 1;
        loaded.GetLogSettings().LogMaxFileSize = 5;
        ASSERT_TRUE(loaded.Parse(text));
        // A missing section is no error. Only a section that is there but incomplete or malformed
        // makes Load fail.
        EXPECT_TRUE(loaded.Load());
        ExpectDefaults(loaded);
    }
}

// check runs for failing documents too, as a failed Load leaves behind what it had read up to that
// point.
struct LoadCase {
    const char* name;
    std::string doc;
    bool loads;
    std::function<void(const nrXmlSystemCfg&)> check;
};

// HttpRedirection and LogMaxFileSize may be missing from their sections, while the other omissions
// tried here make Load return false. Reading stops at the first missing or refused element, so
// those before it are taken and those after it keep their defaults. A mask that is no address does
// not fail; it reads as all ones.
TEST(SysCfg, LoadSectionsTable)
{
    const LoadCase cases[] = {
        {"complete general section", Doc(General()), true,
         [](const nrXmlSystemCfg& c) {
             // 40000 - 65536 = -25536. Users of the port have to cast it to uint16_t, as the next
             // check does.
             EXPECT_EQ(c.GetGeneralSettings().ManagerPort, -25536);  // 40000 in 16 bits
             EXPECT_EQ(static_cast<uint16_t>(c.GetGeneralSettings().ManagerPort), 40000);
             EXPECT_EQ(c.GetGeneralSettings().ServerPort, 4000);
             EXPECT_EQ(c.GetGeneralSettings().MaxBlockSize, 64000u);
             EXPECT_EQ(c.GetGeneralSettings().NetworkMask, 0xFFFF0000u);  // host order
             EXPECT_STREQ(c.GetGeneralSettings().HttpRedirection, "http://example.invalid/q");
         }},
        {"general without NetworkMask", Doc(General("NetworkMask")), false,
         [](const nrXmlSystemCfg& c) {
             // Read up to the missing one; the rest keeps its defaults.
             EXPECT_EQ(c.GetGeneralSettings().ServerPort, 4000);
             EXPECT_EQ(c.GetGeneralSettings().MaxBlockSize, 64000u);
             // The section stops at the missing mask, so the redirection that follows it in the
             // text is not read either.
             EXPECT_EQ(c.GetGeneralSettings().NetworkMask, 0xFFFFFF00u);
             EXPECT_STREQ(c.GetGeneralSettings().HttpRedirection, "");
         }},
        {"general without ManagerPort", Doc(General("ManagerPort")), false,
         [](const nrXmlSystemCfg& c) { EXPECT_EQ(c.GetGeneralSettings().ServerPort, 3233); }},
        {"general without HttpRedirection", Doc(General("HttpRedirection")), true,
         [](const nrXmlSystemCfg& c) { EXPECT_STREQ(c.GetGeneralSettings().HttpRedirection, ""); }},
        {"mask that is no address", Doc(General("", "not-a-mask")), true,
         [](const nrXmlSystemCfg& c) { EXPECT_EQ(c.GetGeneralSettings().NetworkMask, 0xFFFFFFFFu); }},
        {"redirection longer than its field",
         Doc("<GeneralCfg><ManagerPort>1</ManagerPort><ServerPort>2</ServerPort><MaxBlockSize>3"
             "</MaxBlockSize><NetworkMask>255.0.0.0</NetworkMask><HttpRedirection>" +
             std::string(1000, 'h') + "</HttpRedirection></GeneralCfg>"),
         true,
         [](const nrXmlSystemCfg& c) {
             // The 1000 characters are cut to 255 plus the terminator, and Load still succeeds.
             EXPECT_EQ(std::strlen(c.GetGeneralSettings().HttpRedirection), 255u);
             EXPECT_EQ(c.GetGeneralSettings().NetworkMask, 0xFF000000u);
         }},
        {"timer section",
         Doc("<TimerCfg><AckTimeout>100</AckTimeout><AckRetries>2</AckRetries>"
             "<FastTimeout>50</FastTimeout></TimerCfg>"),
         true,
         [](const nrXmlSystemCfg& c) {
             EXPECT_EQ(c.GetTimeSettings().AckTimeout, 100);
             EXPECT_EQ(c.GetTimeSettings().AckRetries, 2);
             EXPECT_EQ(c.GetTimeSettings().FastTimeout, 50);
         }},
        {"timer without FastTimeout",
         Doc("<TimerCfg><AckTimeout>100</AckTimeout><AckRetries>2</AckRetries></TimerCfg>"), false,
         [](const nrXmlSystemCfg& c) { EXPECT_EQ(c.GetTimeSettings().FastTimeout, 4000); }},
        {"log without LogMaxFileSize: rotation off",
         Doc("<LogCfg><LogError>0</LogError><LogWarning>0</LogWarning><LogInfo>0</LogInfo>"
             "<LogDebug>1</LogDebug><LogDebugex>1</LogDebugex></LogCfg>"),
         true,
         [](const nrXmlSystemCfg& c) {
             EXPECT_EQ(c.GetLogSettings().LogError, 0u);
             EXPECT_EQ(c.GetLogSettings().LogDebug, 1u);
             EXPECT_EQ(c.GetLogSettings().LogDebugex, 1u);
             // Zero, not the default of 10485760: the default holds only when the whole LogCfg
             // section is absent, as the last row shows.
             EXPECT_EQ(c.GetLogSettings().LogMaxFileSize, 0u);
         }},
        {"log without LogInfo",
         Doc("<LogCfg><LogError>0</LogError><LogWarning>0</LogWarning></LogCfg>"), false,
         [](const nrXmlSystemCfg& c) {
             EXPECT_EQ(c.GetLogSettings().LogWarning, 0u);
             // LogWarning was read before the gap; LogInfo is the missing one and keeps its
             // default of 1.
             EXPECT_EQ(c.GetLogSettings().LogInfo, 1u);
         }},
        // Switches read Yes/No, 1/0 and true/false in any case; anything
        // else (and a size that is no number) is refused.
        {"log switches in every form",
         Doc("<LogCfg><LogError>No</LogError><LogWarning>yes</LogWarning><LogInfo> FALSE </LogInfo>"
             "<LogDebug>True</LogDebug><LogDebugex>1</LogDebugex><LogMaxFileSize>4096</LogMaxFileSize></LogCfg>"),
         true,
         [](const nrXmlSystemCfg& c) {
             EXPECT_EQ(c.GetLogSettings().LogError, 0u);
             EXPECT_EQ(c.GetLogSettings().LogWarning, 1u);
             // The value in the text is " FALSE ", so blanks around a switch are ignored as well
             // as its case.
             EXPECT_EQ(c.GetLogSettings().LogInfo, 0u);
             EXPECT_EQ(c.GetLogSettings().LogDebug, 1u);
             EXPECT_EQ(c.GetLogSettings().LogDebugex, 1u);
             EXPECT_EQ(c.GetLogSettings().LogMaxFileSize, 4096u);
         }},
        {"log switch that is no switch",
         Doc("<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo>"
             "<LogDebug>2</LogDebug><LogDebugex>0</LogDebugex></LogCfg>"),
         false, [](const nrXmlSystemCfg& c) { EXPECT_EQ(c.GetLogSettings().LogDebug, 0u); }},
        {"log size that is no number",
         Doc("<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo>"
             "<LogDebug>0</LogDebug><LogDebugex>0</LogDebugex><LogMaxFileSize>10M</LogMaxFileSize></LogCfg>"),
         false, [](const nrXmlSystemCfg&) {}},
        {"no log section: default size", Doc(General()), true,
         [](const nrXmlSystemCfg& c) { EXPECT_EQ(c.GetLogSettings().LogMaxFileSize, 10485760u); }},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        nrXmlSystemCfg cfg;
        // Parse only builds the tree; the settings do not change until Load reads them from it.
        ASSERT_TRUE(cfg.Parse(c.doc.c_str())) << cfg.ErrorText();
        EXPECT_EQ(cfg.Load(), c.loads);
        c.check(cfg);
    }
}

// ---------------------------------------------------------------------------
// Writing sections

TEST(SysCfg, SaveOnEmptyDocumentBuildsTheWholeFile)
{
    // Save writes the settings into the object's own document and touches no file;
    // SaveConfiguration is the call that does. Starting from an empty document, it must create the
    // root, each section and the empty AppDetails.
    nrXmlSystemCfg cfg;
    ASSERT_TRUE(cfg.Save());
    EXPECT_EQ(Print(cfg), kNewFile);
}

TEST(SysCfg, SaveOnLoadedDocumentReplacesSectionsInPlace)
{
    // The text sets up each case Save must handle: a foreign element, a LogCfg with an unknown
    // child and no LogMaxFileSize, an AppDetails with content, sections in an unusual order, and
    // no TimerCfg.
    const std::string text = Doc(
        "<Foreign>keep</Foreign>"
        "<LogCfg><LogError>0</LogError><LogWarning>0</LogWarning><LogInfo>0</LogInfo>"
        "<LogDebug>0</LogDebug><LogDebugex>0</LogDebugex><Extra>kept</Extra></LogCfg>"
        "<AppDetails><ServerSettings><ServerName>s1</ServerName></ServerSettings></AppDetails>" +
        General());
    nrXmlSystemCfg cfg;
    ASSERT_TRUE(cfg.Parse(text.c_str()));
    // Load has to come before Save. Without it the settings would still be the defaults, and Save
    // would write those over the values in the text.
    ASSERT_TRUE(cfg.Load());
    cfg.GetGeneralSettings().ManagerPort = static_cast<int16_t>(40001);
    cfg.GetLogSettings().LogDebug = 1;
    ASSERT_TRUE(cfg.Save());

    // Element order: what was there keeps its place, the new TimerCfg goes last.
    std::string order;
    for (TiXmlNode* n = cfg.FindPath("/SystemConfiguration")->FirstChild(); n; n = n->NextSibling())
        order += std::string(n->Value()) + " ";
    // GeneralCfg stays behind AppDetails, where the text had it, so a save does not sort the
    // sections into the order of a new file.
    EXPECT_EQ(order, "Foreign LogCfg AppDetails GeneralCfg TimerCfg ");

    CStrParse value;
    TiXmlNode* general = cfg.FindPath("/SystemConfiguration/GeneralCfg");
    ASSERT_TRUE(cfg.GetValue(general, "ManagerPort", value));
    // 40001 - 65536 = -25535. The number is written with its sign, and reading it back gives the
    // same 16 bits.
    EXPECT_STREQ(value.Data(), "-25535");  // the file's signed 16-bit form
    ASSERT_TRUE(cfg.GetValue(general, "NetworkMask", value));
    EXPECT_STREQ(value.Data(), "255.255.0.0");
    TiXmlNode* log = cfg.FindPath("/SystemConfiguration/LogCfg");
    // The known elements are rewritten; one the reader does not know stays.
    ASSERT_TRUE(cfg.GetValue(log, "Extra", value));
    EXPECT_STREQ(value.Data(), "kept");
    ASSERT_TRUE(cfg.GetValue(log, "LogDebug", value));
    EXPECT_STREQ(value.Data(), "1");
    ASSERT_TRUE(cfg.GetValue(log, "LogMaxFileSize", value));
    // The text had no LogMaxFileSize, so Load set it to 0 and Save now writes that 0 out: rotation
    // stays off on the next read.
    EXPECT_STREQ(value.Data(), "0");
    EXPECT_NE(cfg.FindPath("/SystemConfiguration/AppDetails/ServerSettings/ServerName"), nullptr);
    ASSERT_TRUE(cfg.GetValue(cfg.FindPath("/SystemConfiguration"), "Foreign", value));
    EXPECT_STREQ(value.Data(), "keep");

    // No second AppDetails.
    int appDetails = 0;
    for (TiXmlNode* n = cfg.FindPath("/SystemConfiguration")->FirstChild(); n; n = n->NextSibling())
        appDetails += std::strcmp(n->Value(), "AppDetails") == 0;
    // Save adds an empty AppDetails to a document that has none, so it must notice the one already
    // there.
    EXPECT_EQ(appDetails, 1);

    // And what was written reads back the same.
    nrXmlSystemCfg again(static_cast<const nrXml&>(cfg));
    // The cast to const nrXml& selects the constructor that reads the settings from a tree.
    // Without it the copy constructor would be chosen, and the check would say nothing about the
    // written elements.
    EXPECT_EQ(again.GetGeneralSettings().ManagerPort, static_cast<int16_t>(40001));
    EXPECT_EQ(again.GetGeneralSettings().NetworkMask, 0xFFFF0000u);
    EXPECT_EQ(again.GetLogSettings().LogDebug, 1u);
}

// ---------------------------------------------------------------------------
// The settings file

class SysCfgFile : public ::testing::Test {
protected:
    // Must stay declared before path: members are initialised in the order of declaration, and
    // path is built from dir.
    qvtest::ScratchDir dir{"cfg"};
    std::string path = dir.file("quorvel.xml");

    // Uses a fresh object on each call, so what it writes depends only on the defaults and on what
    // the file already holds.
    bool SaveDefaults()
    {
        nrXmlSystemCfg cfg;
        cfg.SetConfigFileName(path.c_str());
        return cfg.SaveConfiguration();
    }
};

TEST_F(SysCfgFile, CreatedWithDefaultsReadBackAndLinted)
{
    ASSERT_TRUE(SaveDefaults());
    EXPECT_EQ(qvtest::ReadFile(path), kNewFile);
    EXPECT_EQ(Xmllint(path), 0);

    // This constructor reads the file and loads the settings at once; it throws if either fails,
    // so no result needs checking here.
    nrXmlSystemCfg loaded(path.c_str());
    ExpectDefaults(loaded);

    // Changed values survive a save and a fresh load.
    nrXmlSystemCfg cfg;
    cfg.SetConfigFileName(path.c_str());
    cfg.GetGeneralSettings().ManagerPort = static_cast<int16_t>(40000);
    cfg.GetGeneralSettings().NetworkMask = 0xFFFF0000u;
    // The & and < have to be escaped in the file and restored on reading. The lint below catches a
    // missing escape, the comparison after loading a wrong one.
    std::strcpy(cfg.GetGeneralSettings().HttpRedirection, "http://host.invalid/a?b=1&c=<2>");
    cfg.GetTimeSettings().AckRetries = 9;
    cfg.GetLogSettings().LogMaxFileSize = 0;
    ASSERT_TRUE(cfg.SaveConfiguration());
    EXPECT_EQ(Xmllint(path), 0) << qvtest::ReadFile(path);

    nrXmlSystemCfg back(path.c_str());
    EXPECT_EQ(back.GetGeneralSettings().ManagerPort, -25536);
    EXPECT_EQ(back.GetGeneralSettings().NetworkMask, 0xFFFF0000u);
    EXPECT_STREQ(back.GetGeneralSettings().HttpRedirection, "http://host.invalid/a?b=1&c=<2>");
    EXPECT_EQ(back.GetTimeSettings().AckRetries, 9);
    // A stored 0 must come back as 0 and not be taken for "not set" and replaced by the default.
    EXPECT_EQ(back.GetLogSettings().LogMaxFileSize, 0u);
}

TEST_F(SysCfgFile, SectionsOfOtherProgramsSurviveASave)
{
    ASSERT_TRUE(SaveDefaults());

    // Another program adds its own section under AppDetails and one this
    // class does not know at the top.
    {
        // Works through the plain nrXml class, which knows nothing of the settings, to play the
        // part of the other program.
        nrXml other(path.c_str());
        TiXmlNode* app = other.FindPath("/SystemConfiguration/AppDetails");
        ASSERT_NE(app, nullptr);
        TiXmlElement* settings = other.AddItem(app, "ServerSettings");
        other.AddValue(settings, "ServerName", "node-7");
        other.AddValue(settings, "AutoSearch", true);
        other.AddValue(other.FindPath("/SystemConfiguration"), "Unknown", 5);
        // Write needs the file opened by OpenWrite first, and the file must be closed before the
        // configuration object below reads it.
        ASSERT_TRUE(other.OpenWrite(path.c_str()));
        ASSERT_TRUE(other.Write());
        ASSERT_TRUE(other.Close());
    }

    // This program saves with its in-memory document knowing nothing of it.
    nrXmlSystemCfg cfg;
    // Only sets the name and reads nothing. The other program's sections can therefore survive
    // only if SaveConfiguration itself takes in the file's present content before it writes.
    cfg.SetConfigFileName(path.c_str());
    cfg.GetTimeSettings().AckTimeout = 1234;
    ASSERT_TRUE(cfg.SaveConfiguration());
    ASSERT_TRUE(cfg.SaveConfiguration());  // twice: still one of each
    EXPECT_EQ(Xmllint(path), 0) << qvtest::ReadFile(path);

    nrXmlSystemCfg back(path.c_str());
    EXPECT_EQ(back.GetTimeSettings().AckTimeout, 1234);
    TiXmlNode* settings = back.FindPath("/SystemConfiguration/AppDetails/ServerSettings");
    ASSERT_NE(settings, nullptr);
    char name[64];
    ASSERT_TRUE(back.GetValue(settings, "ServerName", name, sizeof(name)));
    EXPECT_STREQ(name, "node-7");
    // A second ServerSettings, such as the second save might append, would follow the first as its
    // sibling.
    EXPECT_EQ(settings->NextSibling(), nullptr);
    int unknown = 0;
    ASSERT_TRUE(back.GetValue(back.FindPath("/SystemConfiguration"), "Unknown", &unknown));
    EXPECT_EQ(unknown, 5);
}

TEST_F(SysCfgFile, AProgramThatReadsWhileAnotherSavesSeesAWholeFile)
{
    // The manager and a server of one host share this file and may start
    // at once: a save must never leave a part of a file for the other to
    // read. A file that was there keeps its mode.
    ASSERT_TRUE(SaveDefaults());
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The saver writes the same defaults over and over, so each complete file is identical to this
    // text and any difference seen by the reader is a file caught half-written.
    const std::string whole = qvtest::ReadFile(path);
    std::atomic<bool> done{false};
    // The lambda uses path and done by reference, so the thread must be joined before they go out
    // of scope. No ASSERT may stand between here and the join: it would return early and destroy a
    // joinable thread, which ends the process.
    std::thread saver([&] {
        nrXmlSystemCfg cfg;
        cfg.SetConfigFileName(path.c_str());
        for (int i = 0; i < 300; ++i)
            EXPECT_TRUE(cfg.SaveConfiguration());
        // Set after the last save, so the reads go on for as long as files are being replaced.
        done = true;
    });
    int reads = 0;
    int partial = 0;
    while (!done) {
        // The comparison yields 0 or 1, so this counts the bad reads; the total number of reads
        // only goes into the failure message.
        partial += qvtest::ReadFile(path) != whole;
        ++reads;
    }
    saver.join();
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. A save that puts a newly created file in
    // place of the old one has to carry the mode over, or the file would get the default one.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(SysCfgFile, AFileThatCannotBeReadIsNotOverwritten)
{
    // In turn: an unfinished file, an end tag that does not match, text after the root element,
    // and a well-formed document with another root. The last shows that being parseable is not
    // enough.
    const std::string cases[] = {
        // cut off in the middle of a write
        "<?xml version=\"1.0\" ?>\n<SystemConfiguration>\n    <AppDetails>\n        <ManagerSettings>",
        "<SystemConfiguration><AppDetails></SystemConfiguration>",
        "<SystemConfiguration/>garbage<AppDetails/>",
        "<SomethingElse><AppDetails/></SomethingElse>",  // not a configuration
    };
    for (const std::string& content : cases) {
        SCOPED_TRACE(content);
        ASSERT_TRUE(qvtest::WriteFile(path, content));
        nrXmlSystemCfg cfg;
        cfg.SetConfigFileName(path.c_str());
        // A changed setting makes sure that a save which did go through would alter the file and
        // be noticed.
        cfg.GetGeneralSettings().ManagerPort = 1;
        EXPECT_FALSE(cfg.SaveConfiguration());
        // The refusal has to come before the file is opened for writing, as opening alone could
        // already empty it.
        EXPECT_EQ(qvtest::ReadFile(path), content);
        // The object's own document was not replaced by the partial read.
        EXPECT_TRUE(cfg.NoChildren());
    }
}

TEST_F(SysCfgFile, EmptyFileMissingNameAndUnwritableFolder)
{
    // A zero-length file holds nothing to lose: it is written.
    ASSERT_TRUE(qvtest::WriteFile(path, ""));
    // An empty file is no well-formed XML either, yet it is treated like a missing one and not
    // refused like the contents in the test above.
    ASSERT_TRUE(SaveDefaults());
    EXPECT_EQ(qvtest::ReadFile(path), kNewFile);

    nrXmlSystemCfg unnamed;
    // Without a file name there is nothing to write to, which is reported by the return value and
    // not by an exception.
    EXPECT_FALSE(unnamed.SaveConfiguration());

    nrXmlSystemCfg nowhere;
    std::string missingDir = dir.file("no/such/quorvel.xml");
    nowhere.SetConfigFileName(missingDir.c_str());
    // The folders are not created on the way; the save fails and leaves nothing behind under that
    // name.
    EXPECT_FALSE(nowhere.SaveConfiguration());
    struct stat info {};
    EXPECT_NE(::stat(missingDir.c_str(), &info), 0);
}

TEST_F(SysCfgFile, ConstructionFromAnIncompleteFileThrows)
{
    ASSERT_TRUE(qvtest::WriteFile(path, Doc(General("ServerPort"))));
    // Written out as a try block because EXPECT_THROW would not let the test look at the error
    // code.
    try {
        nrXmlSystemCfg cfg(path.c_str());
        ADD_FAILURE() << "no exception";
    } catch (const nrApiError& e) {
        EXPECT_EQ(e.Code(), NRAPI_ERR_LOAD);
    }
    // The same file opens without trouble as a plain document, so the exceptions come from the
    // missing ServerPort and not from the XML.
    nrXml doc(path.c_str());
    // Building from a tree follows the same rule as building from a file: an incomplete section
    // throws.
    EXPECT_THROW(nrXmlSystemCfg fromTree(doc), nrApiError);
    EXPECT_THROW(nrXmlSystemCfg missing(dir.file("missing.xml").c_str()), nrApiError);
}

// A derived configuration adds its own section through the virtual hooks.
class AppCfg : public nrXmlSystemCfg {
public:
    // The initialiser is needed besides SetDefaults: while the base constructor runs, a virtual
    // call does not reach this class, so the override cannot set the member then.
    int level = 3;
    void SetDefaults() override
    {
        // Calls the base first so its settings are reset too; leaving it out would keep old values
        // in the general, timer and log sections.
        nrXmlSystemCfg::SetDefaults();
        level = 3;
    }
    bool Save() override
    {
        // The base goes first because it writes the sections of its own and provides AppDetails,
        // under which this one is placed. If it fails, nothing more is added and the failure is
        // passed on.
        if (!nrXmlSystemCfg::Save())
            return false;
        // Hands back the section ready to be filled, so saving again leaves one Level and not a
        // growing list. A null result makes Save return false.
        TiXmlNode* section = ResetPath("/SystemConfiguration/AppDetails/AppSettings");
        return section && AddValue(section, "Level", level);
    }
};

TEST_F(SysCfgFile, DerivedSectionsAreWrittenBesideOthers)
{
    ASSERT_TRUE(SaveDefaults());
    AppCfg app;
    app.SetConfigFileName(path.c_str());
    // Any value but the default of 3 will do, so that a save which fell back to the defaults would
    // show.
    app.level = 8;
    // Called on the base class's method, which must reach the override of Save through the virtual
    // call for AppSettings to get into the file.
    ASSERT_TRUE(app.SaveConfiguration());
    EXPECT_EQ(Xmllint(path), 0);

    // Read back with plain nrXml, so the check depends on what is in the file and not on the class
    // that wrote it.
    nrXml doc(path.c_str());
    int level = 0;
    ASSERT_TRUE(doc.GetValue(doc.FindPath("/SystemConfiguration/AppDetails/AppSettings"), "Level", &level));
    EXPECT_EQ(level, 8);
}

}  // namespace
