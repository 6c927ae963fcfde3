// Adapter plug-in objects: time limits from the environment, the job
// details file and where it may be written, the adapter's job records and
// the plug-in object.
//
// The limits are read once per process, at their first use, so this
// program sets its values before any test runs: QV_ADP_LAUNCH_TIMEOUT=600000,
// QV_ADP_SHUTDOWN_TIMEOUT=40000, QV_ADP_JOBEVAL_TIMEOUT=soon,
// QV_ADP_PING_TIMEOUT=-1, QV_ADP_PING_INTERVAL=0, QV_ADP_TASK_TIMEOUT unset.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "adp_fixture.h"

using adptest::AdapterScript;
using adptest::JobSpec;
using adptest::RecordingServer;

namespace {

// Checks how the adapter plug-in turns time limits from the environment into numbers, where it
// lets a details file go, and what its job servers, job managers and general jobs hold. This
// initializer runs before main, so the values it sets are in place when a test first reads a
// limit; later tests count on the numbers that follow from them. Limit and folder rules are tried
// on plain tables. The other tests share a fixture that writes an adapter script, makes a plug-in
// from its path and hands it job texts, and they return most objects through the plug-in that made
// them.
const bool kLimitsSet = [] {
    ::setenv("QV_ADP_LAUNCH_TIMEOUT", "600000", 1);
    ::setenv("QV_ADP_SHUTDOWN_TIMEOUT", "40000", 1);
    ::setenv("QV_ADP_JOBEVAL_TIMEOUT", "soon", 1);
    ::setenv("QV_ADP_PING_TIMEOUT", "-1", 1);
    ::setenv("QV_ADP_PING_INTERVAL", "0", 1);
    ::unsetenv("QV_ADP_TASK_TIMEOUT");
    return true;
}();

bool FileExists(const std::string& path)
{
    // A failed stat of whatever kind counts as absent, and a symbolic link is followed, so a
    // dangling link is absent too.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(AdapterLimits, TextConversion)
{
    ASSERT_TRUE(kLimitsSet);
    // The fallback passed below is 77, which no text here spells, so a result of 77 can only be
    // the fallback. Blanks around the number and a plus sign are accepted, while trailing letters
    // or a second number make the whole text unusable. Zero counts as no limit given, also when
    // written as -0. A negative or oversized number ends at the cap: -1 gives 1200000 under one
    // cap and 3600000000 under another.
    struct Case {
        const char* text;
        unsigned int cap;
        unsigned int expected;
    } cases[] = {
        {nullptr, 1200000u, 77u},
        {"", 1200000u, 77u},
        {"600000", 1200000u, 600000u},
        {"2000000", 1200000u, 1200000u},
        {"1200000", 1200000u, 1200000u},
        {"-1", 1200000u, 1200000u},
        {"-1", 3600000000u, 3600000000u},
        {"4294967295", 3600000000u, 3600000000u},
        {"99999999999999999999", 30000u, 30000u},
        {"3599999999", 3600000000u, 3599999999u},
        {" 5000 ", 30000u, 5000u},
        {"+42", 30000u, 42u},
        {"0", 30000u, 77u},
        {"-0", 30000u, 77u},
        {"abc", 30000u, 77u},
        {"5000ms", 30000u, 77u},
        {"12 34", 30000u, 77u},
        {"-", 30000u, 77u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(adp::limitFromText(c.text, 77u, c.cap), c.expected);
    }
}

TEST(AdapterLimits, DriverLimitKeepsItsMarginWithoutWrapping)
{
    // Above 10000 the driver's limit is the application's less 10000, so 30000 gives 20000 and
    // 10001 gives 1. From 10000 down it is half instead, so 5000 gives 2500; subtracting there in
    // unsigned arithmetic would wrap to 4294962296, a limit of weeks. The halving also means that
    // 10000 yields more than 10001 does.
    struct Case {
        unsigned int app;
        unsigned int driver;
    } cases[] = {
        {1200000u, 1190000u}, {2147483647u, 2147473647u}, {3600000000u, 3599990000u},
        {30000u, 20000u},     {10001u, 1u},               {10000u, 5000u},
        {5000u, 2500u},       {0u, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        EXPECT_EQ(adp::driverLimit(c.app), c.driver);
    }
}

TEST(AdapterLimits, ReadOncePerProcessFromTheEnvironment)
{
    // The name given to the object plays no part in the limits: these getters and the static ones
    // report values held for the whole process.
    AdapterAppInfo info("p");
    EXPECT_EQ(info.AppUpTimeout(), 600000u);
    EXPECT_EQ(info.AppDownTimeout(), 30000u);           // 40000 is above the cap
    EXPECT_EQ(info.AppBusyTimeout(), 2147483647u);      // unset
    EXPECT_EQ(AdapterAppInfo::JobEvalTimeout(), 300000u);   // not a number
    // The text is -1, which the conversion turns into the largest value allowed rather than into
    // the fallback.
    EXPECT_EQ(AdapterAppInfo::PingTimeout(), kAdpRunLimitMax);
    EXPECT_EQ(AdapterAppInfo::PingInterval(), 5000u);       // 0 would ping without pause

    // Both variables were already read above, so a change now must go unnoticed, by a newly made
    // object as well as by the static getter. The old texts are put back at the end of the test.
    ASSERT_EQ(::setenv("QV_ADP_LAUNCH_TIMEOUT", "1000", 1), 0);
    ASSERT_EQ(::setenv("QV_ADP_PING_INTERVAL", "50", 1), 0);
    AdapterAppInfo later("q");
    EXPECT_EQ(later.AppUpTimeout(), 600000u);
    EXPECT_EQ(AdapterAppInfo::PingInterval(), 5000u);
    ::setenv("QV_ADP_LAUNCH_TIMEOUT", "600000", 1);
    ::setenv("QV_ADP_PING_INTERVAL", "0", 1);
}

TEST(AdapterLimits, FolderContainment)
{
    // A path is inside only when it names a file directly in the folder. The folder may end in no
    // slash, one or several, but the match must stop at a slash: ServerJobX and ServerJob.details
    // share the folder's leading letters and are still outside. Parent steps, subfolders, the bare
    // folder, an empty folder and null on either side are refused. The root folder works like the
    // others.
    struct Case {
        const char* folder;
        const char* path;
        bool inside;
    } cases[] = {
        {"/w/ServerJob/", "/w/ServerJob/job.xml.details", true},
        {"/w/ServerJob", "/w/ServerJob/job.xml.details", true},
        {"/w/ServerJob//", "/w/ServerJob/job.xml.details", true},
        {"/w/ServerJob/", "/w/ServerJob/../job.xml.details", false},
        {"/w/ServerJob/", "/w/ServerJob/sub/job.xml.details", false},
        {"/w/ServerJob/", "/w/ServerJobX/job.xml.details", false},
        {"/w/ServerJob", "/w/ServerJob.details", false},
        {"/w/ServerJob/", "/w/ServerJob/", false},
        {"/w/ServerJob/", "/elsewhere/job.xml.details", false},
        {"", "/w/ServerJob/job.xml.details", false},
        {nullptr, "/w/ServerJob/job.xml.details", false},
        {"/w/ServerJob/", nullptr, false},
        {"/", "/job.details", true},
    };
    for (const Case& c : cases) {
        // Null is replaced before the std::string is built, since constructing one from a null
        // pointer is undefined.
        SCOPED_TRACE(std::string(c.folder ? c.folder : "(null)") + " " + (c.path ? c.path : "(null)"));
        EXPECT_EQ(adp::isInsideFolder(c.folder, c.path), c.inside);
    }
}

class AdapterPluginObjects : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so the tests may use plugin
    // without checking it. The order matters: the script's path goes into the entry before the
    // plug-in is made from that entry.
    void SetUp() override
    {
        // With an empty work folder the job file would become /job1.xml, in the root of the file
        // system.
        ASSERT_FALSE(server.WorkDir().empty());
        server.jobFile = server.WorkDir() + "/job1.xml";
        ::unlink((server.jobFile + ".details").c_str());
        ASSERT_TRUE(script.Write());
        // Path is a fixed array, so the copy is given its size as the bound.
        nrXml::CopyText(entry.Path, sizeof entry.Path, script.Path().c_str());
        plugin.reset(nrNewAdapterPlugin(entry));
        ASSERT_NE(plugin, nullptr);
    }

    // The job server for the job text, null when none was made.
    nrCJobServer* Make(const std::string& text)
    {
        // The document dies when this function returns, so the job server handed back must not
        // depend on it. Tests that look at the document afterwards call JobServer themselves.
        nrXml document;
        // Text that does not parse also gives null, so a caller expecting null has to supply
        // well-formed text for the result to say something about the plug-in.
        if (!document.Parse(text.c_str())) return nullptr;
        return plugin->JobServer(document, &server);
    }

    // Members are built in this order and destroyed in reverse. The script takes the folder in its
    // initializer, so dir has to come first, and plugin comes last so that it goes while the
    // script, server and entry still exist.
    qvtest::ScratchDir dir{"plug"};
    AdapterScript script{dir};
    RecordingServer server;
    ADAPTER entry;
    std::unique_ptr<nrPlugin> plugin;
};

TEST_F(AdapterPluginObjects, DetailsFileHoldsTheJobDetails)
{
    // Without a JobDetails section the file is still made, but empty; an empty section gives an
    // empty details element. Otherwise the section's children appear under a root named details,
    // indented by four spaces for each level, with comments dropped and escaped characters still
    // escaped.
    struct Case {
        const char* section;
        const char* content;
    } cases[] = {
        {"", ""},
        {"<JobDetails/>", "<details />\n"},
        {"<JobDetails><!-- note --><Flag/></JobDetails>", "<details>\n    <Flag />\n</details>\n"},
        {"<JobDetails><Command><Line>a &amp; b &lt;c&gt;</Line><Dir path=\"/x y\"/></Command>"
         "<Priority>3</Priority></JobDetails>",
         "<details>\n"
         "    <Command>\n"
         "        <Line>a &amp; b &lt;c&gt;</Line>\n"
         "        <Dir path=\"/x y\" />\n"
         "    </Command>\n"
         "    <Priority>3</Priority>\n"
         "</details>\n"},
    };
    const std::string details = server.jobFile + ".details";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        // A details file of an earlier job is replaced, not appended to,
        // and not rewritten in place either: an adapter still reading it
        // reads it whole, the new one is another file.
        ASSERT_TRUE(qvtest::WriteFile(details, "stale"));
        struct stat stale {};
        ASSERT_EQ(::stat(details.c_str(), &stale), 0);
        // Holding the old file open keeps its inode in use even after the name points elsewhere.
        // Without this the file system could give the same number to the new file, and the inode
        // comparison below would prove nothing.
        const int reader = ::open(details.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        JobSpec spec;
        spec.details = c.section;
        nrCJobServer* jobServer = Make(adptest::JobXml(spec));
        ASSERT_NE(jobServer, nullptr);
        auto* driver = dynamic_cast<AdapterJobServer*>(jobServer);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->DetailsFile(), details);
        ASSERT_TRUE(FileExists(details));
        EXPECT_EQ(qvtest::ReadFile(details), c.content);
        struct stat now {};
        ASSERT_EQ(::stat(details.c_str(), &now), 0);
        EXPECT_NE(now.st_ino, stale.st_ino);
        // The buffer is zeroed and longer than the five bytes expected, so the text read is
        // terminated and extra bytes would show up in the count.
        char held[8] = {};
        EXPECT_EQ(::pread(reader, held, sizeof held, 0), 5);
        EXPECT_STREQ(held, "stale");
        ::close(reader);
        // The server goes back to the plug-in that made it before the next row replaces the
        // details file.
        plugin->DestroyJobServer(jobServer);
    }
}

// A server keeps the job's values, not what grows with its tasks: the
// details go to their file, the task rows stay in the job file, and the
// record the driver holds has neither, while the document it was made from
// is left whole.
TEST_F(AdapterPluginObjects, DriverRecordLeavesDetailsAndTaskRowsOnDisk)
{
    JobSpec spec;
    spec.name = "big";
    // The trailer stands after both sections that get emptied, so it shows that trimming them
    // leaves their later siblings alone.
    spec.details =
        " <JobTasks><!-- rows --><Tasks>\n00000001 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0\n"
        "00000002 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0\n</Tasks></JobTasks>\n"
        " <JobDetails><TaskList><Task><Params>{a}</Params></Task><Task><Params>{b}</Params></Task></TaskList>"
        "</JobDetails>\n <Trailer>kept</Trailer>\n";
    nrXml document;
    ASSERT_TRUE(document.Parse(adptest::JobXml(spec).c_str()));
    // Called directly instead of through Make, because the source document is compared with the
    // driver's record further down.
    nrCJobServer* jobServer = plugin->JobServer(document, &server);
    ASSERT_NE(jobServer, nullptr);
    nrCJob* job = jobServer->Job();
    ASSERT_NE(job, nullptr);
    EXPECT_STREQ(job->Name(), "big");
    EXPECT_STREQ(job->User(), "alice");
    EXPECT_EQ(job->Tasks(), nullptr);
    // In the driver's record both elements remain but have no children, not even the comment in
    // JobTasks. The same paths in the given document must still have theirs, which shows that the
    // trimming was done on a separate tree.
    for (const char* path : {"/Job/JobDetails", "/Job/JobTasks"}) {
        SCOPED_TRACE(path);
        TiXmlNode* kept = job->FindPath(path);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->FirstChild(), nullptr);
        TiXmlNode* given = document.FindPath(path);
        ASSERT_NE(given, nullptr);
        EXPECT_NE(given->FirstChild(), nullptr);
    }
    TiXmlNode* trailer = job->FindPath("/Job/Trailer");
    ASSERT_NE(trailer, nullptr);
    EXPECT_STREQ(job->GetElementText(trailer), "kept");
    EXPECT_EQ(qvtest::ReadFile(server.jobFile + ".details"),
              "<details>\n"
              "    <TaskList>\n"
              "        <Task>\n"
              "            <Params>{a}</Params>\n"
              "        </Task>\n"
              "        <Task>\n"
              "            <Params>{b}</Params>\n"
              "        </Task>\n"
              "    </TaskList>\n"
              "</details>\n");
    plugin->DestroyJobServer(jobServer);
}

TEST_F(AdapterPluginObjects, DetailsFileStaysInsideTheWorkFolder)
{
    const std::string work = server.WorkDir();
    const std::string outside = dir.file("escaped.xml");
    // The rows try a file elsewhere, a parent step, a subfolder, a folder whose name merely begins
    // like the work folder's, no job file at all, and a name of over 300 characters, beyond the
    // 255 bytes common Linux file systems allow. An empty second field means that only the refusal
    // is checked.
    struct Case {
        std::string jobFile;
        std::string mustNotExist;
    } cases[] = {
        {outside, outside + ".details"},
        {work + "/../escaped.xml", work + "/../escaped.xml.details"},
        {work + "/sub/job1.xml", ""},
        {work + "Evil/job1.xml", ""},
        {"", ""},
        {work + "/" + std::string(300, 'n') + ".xml", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobFile);
        // The details path is derived from the server's job file, so changing that field is enough
        // to steer it.
        server.jobFile = c.jobFile;
        EXPECT_EQ(Make(adptest::JobXml(JobSpec())), nullptr);
        if (!c.mustNotExist.empty()) {
            EXPECT_FALSE(FileExists(c.mustNotExist));
        }
    }
}

TEST_F(AdapterPluginObjects, JobServerTakesTheLimitsOfThisProcess)
{
    nrCJobServer* jobServer = Make(adptest::JobXml(JobSpec()));
    // A cast of a null pointer gives null, so the one assertion below covers both a missing server
    // and one of another type.
    auto* driver = dynamic_cast<AdapterJobServer*>(jobServer);
    ASSERT_NE(driver, nullptr);
    const AdapterJobServer::Limits& limits = driver->GetLimits();
    // Launch, shutdown and task limits are reduced by the driver's margin: 600000 becomes 590000,
    // 40000 is first capped to 30000 and then becomes 20000, and the unset task limit of
    // 2147483647 becomes 2147473647. The evaluation and ping values are taken over unreduced.
    EXPECT_EQ(limits.launch, 590000u);
    EXPECT_EQ(limits.shutdown, 20000u);
    EXPECT_EQ(limits.task, 2147473647u);
    EXPECT_EQ(limits.evaluate, 300000u);
    EXPECT_EQ(limits.ping, kAdpRunLimitMax);
    EXPECT_EQ(limits.pingInterval, 5000u);
    // The job the driver holds is an adapter job with its plug-in's name.
    nrAppInfo* info = driver->Job()->AppInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->Valid());
    EXPECT_STREQ(info->AppDisplayName(), "shell");
    plugin->DestroyJobServer(jobServer);
}

TEST_F(AdapterPluginObjects, JobThatDoesNotLoadGetsNoServerNorManager)
{
    std::string broken = adptest::JobXml(JobSpec());
    // Both tags are renamed so that the text stays well-formed. The refusal then comes from the
    // absent PlugVersion element and not from the parser, as the successful Parse below confirms.
    broken.replace(broken.find("<PlugVersion>"), std::strlen("<PlugVersion>"), "<Other>");
    broken.replace(broken.find("</PlugVersion>"), std::strlen("</PlugVersion>"), "</Other>");
    EXPECT_EQ(Make(broken), nullptr);
    EXPECT_FALSE(FileExists(server.jobFile + ".details"));
    nrXml document;
    ASSERT_TRUE(document.Parse(broken.c_str()));
    EXPECT_EQ(plugin->JobManager(document, nullptr), nullptr);
}

// The job manager's adapter job reads a copy of the document, or, for a
// document read only to make the job, takes its tree and leaves it empty.
TEST_F(AdapterPluginObjects, JobManagerHoldsAnAdapterJob)
{
    for (const bool take : {false, true}) {
        SCOPED_TRACE(take ? "taking the document" : "reading a copy");
        nrXml document;
        ASSERT_TRUE(document.Parse(adptest::JobXml(JobSpec()).c_str()));
        const auto textOf = [](const nrXml& xml) {
            std::string text;
            EXPECT_TRUE(xml.StreamText(text));
            return text;
        };
        // Taken before the manager is made, since taking the document empties it and nothing would
        // be left to compare with.
        const std::string text = textOf(document);
        auto* adapter = dynamic_cast<AdapterPlugin*>(plugin.get());
        ASSERT_NE(adapter, nullptr);
        nrCJobManager* manager =
            take ? adapter->TakingJobManager(document, nullptr) : plugin->JobManager(document, nullptr);
        ASSERT_NE(manager, nullptr);
        ASSERT_NE(dynamic_cast<AdapterJob*>(manager->Job()), nullptr);
        EXPECT_STREQ(manager->Job()->Name(), "job1");
        // Unlike the driver's record, the manager's job keeps its task rows.
        ASSERT_NE(manager->Job()->Tasks(), nullptr);
        EXPECT_STREQ(manager->Job()->AppInfo()->AppDisplayNameShort(), "shell");
        // This is the application's own limit, without the margin that the driver's launch limit
        // has lost.
        EXPECT_EQ(manager->Job()->AppInfo()->AppUpTimeout(), 600000u);
        EXPECT_EQ(textOf(*manager->Job()), text) << "the job holds the whole document";
        EXPECT_EQ(document.NoChildren(), take);
        plugin->DestroyJobManager(manager);
    }
}

TEST_F(AdapterPluginObjects, GeneralJobIsNamedAfterTheAdapter)
{
    // No job document is involved here, so the adapter's path serves as plug-in name and as both
    // display names, where a loaded job shows the name from its text.
    nrCJob* job = plugin->GeneralJob();
    ASSERT_NE(job, nullptr);
    EXPECT_STREQ(job->PluginName(), script.Path().c_str());
    EXPECT_EQ(job->PluginVersion(), 300u);
    ASSERT_NE(job->Tasks(), nullptr);
    nrAppInfo* info = job->AppInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->Valid());
    EXPECT_STREQ(info->AppDisplayName(), script.Path().c_str());
    EXPECT_STREQ(info->AppDisplayNameShort(), script.Path().c_str());
    gList<tagNRAPI_APPINFO, false> records;
    info->GetAppInfo(records);
    ASSERT_EQ(records.Count(), 1);
    EXPECT_STREQ(records[0].Provider, "Quorvel Adapter");
    EXPECT_STREQ(records[0].Description, "Executable name");
    EXPECT_STREQ(records[0].Name, script.Path().c_str());

    // A second InitPluginData replaces the information with the current name.
    job->SetPlugin("renamed", 300);
    job->InitPluginData();
    // The information is fetched anew, because the pointer obtained earlier belongs to the record
    // that was just replaced.
    ASSERT_NE(job->AppInfo(), nullptr);
    EXPECT_STREQ(job->AppInfo()->AppDisplayName(), "renamed");
    // Closing drops the application information only; the task list stays with the job.
    job->ClosePluginData();
    EXPECT_EQ(job->AppInfo(), nullptr);
    EXPECT_NE(job->Tasks(), nullptr);
    plugin->DestroyGeneralJob(job);
}

TEST_F(AdapterPluginObjects, ServerHandlerAcceptsEveryJob)
{
    nrCSrvPlug* handler = plugin->CreateServerPlugHandler();
    ASSERT_NE(handler, nullptr);
    // Null is accepted too, so the answer cannot depend on the job's contents.
    EXPECT_TRUE(handler->CanAssign(nullptr));
    plugin->DestroyServerPlugHandler(handler);
}

TEST_F(AdapterPluginObjects, AdapterModuleMakesAdapterPlugins)
{
    // A silent GetInfo that ends with 255 registers the adapter by its file.
    script.Set("GetInfo", "exit 255");
    // SetUp has already written the script, so the changed GetInfo reply has to be written out
    // again before the module runs it.
    ASSERT_TRUE(script.Write());
    nrAdapterModule module;
    const ADAPTER* registered = module.Add(script.Path().c_str(), "adapter.sh");
    ASSERT_NE(registered, nullptr);
    nrPlugin* made = module.Create(0);
    auto* adapter = dynamic_cast<AdapterPlugin*>(made);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->AdapterPath(), registered->Path);
    module.Destroy(made);
}

}  // namespace
