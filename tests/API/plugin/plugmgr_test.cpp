// Tests of the plug-in manager: the folder scan that registers adapters
// ("*.adp.exe" in plug-in folders, every file of "Adapters[-N]", "*.task"
// reported), the global object numbering, making instances by name and
// version or for a job, job servers, and the defaults of the plug-in
// interfaces.
#include "nr_plugmgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adapter_scripts.h"
#include "nr_api_adp.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_netserver.h"
#include "nr_path.h"
#include "qv_parse.h"
#include "test_support.h"

using adptest::Info;
using adptest::LogCapture;
using adptest::Script;
using adptest::WriteAdapter;

namespace {

// A system path object over folders of a test's own: the root and the
// plug-in folders.
class FolderPath : public nrSystemPath {
public:
    // Takes the folders by value and moves them in, so the object owns the strings. The getters
    // hand out pointers into them, which are good as long as this object lives.
    FolderPath(std::string root, std::vector<std::string> plugs) : m_Root(std::move(root)), m_Plugs(std::move(plugs))
    {
    }
    bool Install(const char*, int) override { return false; }
    bool UnInstall() override { return false; }
    bool Init(int, int) override { return true; }
    bool AddAppPath(const char*) override { return false; }
    bool AddPlugPath(const char*) override { return false; }
    // The folder getters share one answer, the root; only PlugPath tells folders apart. data()
    // gives a writable pointer, as the char* return types need.
    char* RootDir() override { return m_Root.data(); }
    char* NetDir() override { return m_Root.data(); }
    char* Regdir() override { return m_Root.data(); }
    char* JobDir() override { return m_Root.data(); }
    char* ServerWork() override { return m_Root.data(); }
    char* DropBox() override { return m_Root.data(); }
    char* TempDir() override { return m_Root.data(); }
    char* TempFile(const char*) override { return m_Root.data(); }
    void CleanTempDir() override {}
    char* LanAlias() override { return m_Empty.data(); }
    int LanCode(const char*) override { return 0; }
    int LanCodePage() override { return 0; }
    char* PlugPath(int i) override
    {
        // An index outside the list gives null: the two folders of the fixture answer to 0 and 1,
        // and index 2 is past the end.
        return i >= 0 && static_cast<size_t>(i) < m_Plugs.size() ? m_Plugs[static_cast<size_t>(i)].data() : nullptr;
    }
    char* AppPath(int) override { return nullptr; }
    char* FindApp(const char*) override { return nullptr; }

private:
    std::string m_Root;
    std::vector<std::string> m_Plugs;
    std::string m_Empty;
};

// A scratch installation: root (with a trailing slash) and two plug-in
// folders, one written without its trailing slash.
class PlugFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/";
        // No slash at the end here, while plugB has one: the scan must cope with both, and tests
        // that put files into plugA add the slash themselves.
        plugA = root + "plugA";
        plugB = root + "plugB/";
        // Both adapter folders exist in each test of the fixture, so which one a manager scans
        // depends on its server type and not on what is there.
        for (const std::string& d : {plugA, plugB, root + "Adapters", root + "Adapters-2"})
            ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
        path = std::make_unique<FolderPath>(root, std::vector<std::string>{plugA, plugB});
    }

    void Adapter(const std::string& file, const std::string& out, const std::string& marker = "")
    {
        // Writes a script that prints out as its adapter information. With a marker, running the
        // script leaves a file of that name, which later shows whether the scan started it.
        Script s;
        s.out = out;
        s.marker = marker;
        ASSERT_TRUE(WriteAdapter(file, s)) << file;
    }

    // Names of the registered objects in numbering order.
    static std::vector<std::string> Names(nrPluginManager& mgr)
    {
        std::vector<std::string> names;
        NRAPI_DESCRIPTOR d;
        // Enum returns the next index for a valid one and -1 past the end. With two objects it
        // gives 1, 2 and then -1, where 3 was due, and the loop stops.
        for (int i = 0; mgr.Enum(i, &d) == i + 1; ++i) names.push_back(d.Name);
        return names;
    }

    qvtest::ScratchDir dir{"plug"};
    std::string root, plugA, plugB;
    std::unique_ptr<FolderPath> path;
};

bool Exists(const std::string& file)
{
    return ::access(file.c_str(), F_OK) == 0;
}

}  // namespace

TEST_F(PlugFolders, ScanRegistersAdaptersByFolderRules)
{
    // Prefix of the marker files: the script other.exe leaves ran-other in the root if it is ever
    // run. The marked files must be passed over, because of their name or their folder.
    const std::string marks = root + "ran-";
    Adapter(plugA + "/one.adp.exe", Info("One", 1));
    Adapter(plugA + "/other.exe", Info("Other", 1), marks + "other");
    Adapter(plugA + "/old.task", Info("Old", 1), marks + "task");
    // A directory with a fitting name; it must not be taken for an adapter, nor must the folder
    // sub in Adapters, where any file counts.
    ASSERT_EQ(::mkdir((plugA + "/folder.adp.exe").c_str(), 0755), 0);
    Adapter(plugB + "two.adp.exe", Info("Two", 1));
    Adapter(root + "Adapters/three", Info("Three", 1));
    Adapter(root + "Adapters/four.sh", Info("Four", 1));
    ASSERT_EQ(::mkdir((root + "Adapters/sub").c_str(), 0755), 0);
    Adapter(root + "Adapters-2/five", Info("Five", 1), marks + "five");
    Adapter(root + "six.adp.exe", Info("Six", 1), marks + "root");   // the root is no plug-in folder here

    LogCapture log;
    nrPlugMgrImp mgr;
    ASSERT_TRUE(mgr.Init(path.get()));
    EXPECT_EQ(mgr.SystemPath(), path.get());

    // Plug-in folders in index order, then the adapter folder (whose files
    // come in the order the folder lists them).
    std::vector<std::string> names = Names(mgr);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(mgr.Count(), 4);
    EXPECT_EQ(names[0], "One");
    EXPECT_EQ(names[1], "Two");
    EXPECT_EQ(std::set<std::string>(names.begin() + 2, names.end()), (std::set<std::string>{"Three", "Four"}));
    // The marked files are the plain .exe, the .task, the adapter of instance 2 and the one in the
    // root. Leaving them out of the list is not enough: none may even have been started.
    for (const char* m : {"other", "task", "five", "root"}) EXPECT_FALSE(Exists(marks + m)) << m << " was run";

    EXPECT_EQ(log.Count("Obsolete plugin " + plugA + "/old.task found. Not loaded.", NRLOG_WARNING), 1);
    EXPECT_EQ(log.Count("Obsolete plugin"), 1);
    // The slash is added for plugA, which lacks it, and not doubled for plugB, which has it.
    EXPECT_EQ(log.Count("Looking for plugins in " + plugA + "/*.task.", NRLOG_DEBUG), 1);
    EXPECT_EQ(log.Count("Looking for plugins in " + plugB + "*.task.", NRLOG_DEBUG), 1);
    EXPECT_EQ(log.Count("Looking for Adapters in " + plugA + "/*.adp.exe.", NRLOG_DEBUG), 1);
    EXPECT_EQ(log.Count("Looking for Adapters in " + root + "Adapters/*.", NRLOG_DEBUG), 1);
    EXPECT_EQ(log.Count("Incompatible Adapter"), 0);

    // One module holds every adapter.
    nrCModuleInfoList modules;
    mgr.GetModules(modules);
    ASSERT_EQ(modules.ListCount(), 1);
    EXPECT_STREQ(modules[0].Name, "Quorvel Adapter Plugin");
    EXPECT_EQ(modules[0].Type, 4u);
    // Object numbers run across the whole manager, so the first and the last of the four, one from
    // a plug-in folder and one from the adapter folder, lead to the same module.
    for (int i : {0, 3}) {
        ASSERT_NE(mgr.GetModuleInfo(i), nullptr);
        EXPECT_STREQ(mgr.GetModuleInfo(i)->Name, "Quorvel Adapter Plugin");
    }
    EXPECT_EQ(mgr.GetModuleInfo(4), nullptr);
    EXPECT_EQ(mgr.GetModuleInfo(-1), nullptr);
    NRAPI_DESCRIPTOR d;
    // 3 is the last of four objects, and the answer is one more; from 4 on, below 0 or without a
    // descriptor to fill, the answer is -1.
    EXPECT_EQ(mgr.Enum(3, &d), 4);
    EXPECT_EQ(mgr.Enum(4, &d), -1);
    EXPECT_EQ(mgr.Enum(-1, &d), -1);
    EXPECT_EQ(mgr.Enum(0, nullptr), -1);
}

TEST_F(PlugFolders, InstanceScansItsOwnAdapterFolder)
{
    Adapter(root + "Adapters/base", Info("Base", 1));
    Adapter(root + "Adapters-2/second", Info("Second", 1));
    LogCapture log;
    nrPlugMgrImp mgr;
    // Must come before Init, which does the scan and picks the folder by this number. Server type
    // 2 gives Adapters-2 in place of Adapters, not in addition to it, so Base is not registered.
    mgr.SetServerType(2);
    ASSERT_TRUE(mgr.Init(path.get()));
    EXPECT_EQ(mgr.AdapterDir(), root + "Adapters-2/");
    EXPECT_EQ(Names(mgr), std::vector<std::string>{"Second"});
    EXPECT_EQ(log.Count("Looking for Adapters in " + root + "Adapters-2/*."), 1);
}

TEST_F(PlugFolders, NothingFoundAndNoPath)
{
    LogCapture log;
    nrPlugMgrImp mgr;
    EXPECT_FALSE(mgr.Init(nullptr));
    // The refused Init has left the manager usable. Folders without adapters are no error: Init
    // succeeds, and neither an object nor a module is registered.
    ASSERT_TRUE(mgr.Init(path.get()));
    EXPECT_EQ(mgr.Count(), 0);
    EXPECT_EQ(mgr.CreateInstance("One", 1), nullptr);
    nrCModuleInfoList modules;
    mgr.GetModules(modules);
    EXPECT_EQ(modules.ListCount(), 0);
    EXPECT_EQ(mgr.GetModuleInfo(0), nullptr);
}

TEST_F(PlugFolders, CreateInstanceByNameAndVersion)
{
    Adapter(plugA + "/a.adp.exe", Info("Cmd", 5, "five"));
    // No Version element, so this one is registered for any version. The numbering follows the
    // scan: a is 0, b is 1, c is 2 and solo is 3.
    Adapter(plugB + "b.adp.exe", "<AdapterInfo><Name>Cmd</Name><Description>any</Description></AdapterInfo>");
    Adapter(plugB + "c.adp.exe", Info("Cmd", 5, "later five"));
    Adapter(root + "Adapters/solo", Info("Solo", 9, "solo"));
    LogCapture log;
    std::unique_ptr<nrPluginManager> mgr(nrCreatePluginManager());
    ASSERT_TRUE(mgr->Init(path.get()));
    ASSERT_EQ(mgr->Count(), 4);

    struct Case {
        const char* name;
        unsigned int version;
        const char* description;   // null: no instance
        int objectIndex;
    };
    // Cmd 6 passes over object 0, which has version 5, and lands on object 1. 0xFFFFFFFF is -1 as
    // an unsigned number, yet as a request it is no wildcard, or object 0 would answer first.
    // Object 2 is not reached, since object 0 answers the same request earlier.
    const Case cases[] = {
        {"Cmd", 5, "five", 0},             // the first match in scan order
        {"Cmd", 6, "any", 1},              // a registered version -1 takes any request
        {"Cmd", 0xFFFFFFFFu, "any", 1},
        {"Solo", 9, "solo", 3},
        {"Solo", 8, nullptr, 0},
        {"solo", 9, nullptr, 0},           // names are compared exactly
        {"", 9, nullptr, 0},
        {nullptr, 9, nullptr, 0},
        {"Missing", 1, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " " + std::to_string(c.version));
        // Each request is made twice, by name and version and by a descriptor; both must find the
        // same object.
        for (int form = 0; form < 2; ++form) {
            nrPlugin* p = nullptr;
            if (form == 0) {
                p = mgr->CreateInstance(c.name, c.version);
            } else {
                NRAPI_DESCRIPTOR wanted;
                nrSetDescriptor(wanted, c.name, c.version);
                p = mgr->CreateInstance(&wanted);
            }
            if (!c.description) {
                EXPECT_EQ(p, nullptr);
                continue;
            }
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(p->Descriptor()->Description, c.description);
            EXPECT_STREQ(p->Descriptor()->Name, c.name);
            EXPECT_EQ(p->Descriptor()->ModuleIndex, 0);
            EXPECT_EQ(p->Descriptor()->ObjectIndex, c.objectIndex);
            EXPECT_EQ(p->Manager(), mgr.get());
            mgr->DestroyInstance(p);   // released by its module (the sanitizer checks)
        }
    }
    EXPECT_EQ(mgr->CreateInstance(nullptr), nullptr);
    mgr->DestroyInstance(nullptr);
    // An object of no module of ours is released too.
    mgr->DestroyInstance(new nrPlugin());
}

TEST_F(PlugFolders, CreateInstanceForAJob)
{
    Adapter(plugA + "/a.adp.exe", Info("Cmd", 5, "five"));
    LogCapture log;
    nrPlugMgrImp mgr;
    ASSERT_TRUE(mgr.Init(path.get()));

    nrCJob2010 job;
    job.SetName("frames");
    job.SetPlugin("Cmd", 5);
    // The manager is given the job as a document and finds the plug-in's name and version in it;
    // Save comes first so that they are written there.
    ASSERT_TRUE(job.Save());
    nrPlugin* p = mgr.CreateInstance(job);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->Descriptor()->Description, "five");
    mgr.DestroyInstance(p);

    // The same job from its file.
    CSimpleStream text;
    job.WriteBuffer(text);
    const std::string file = root + "frames.xml";
    ASSERT_TRUE(qvtest::WriteFile(file, text.Data()));
    // A single string is taken as the path of a job file, unlike the string with a version, which
    // is a plug-in name. A missing file and an empty path give null.
    p = mgr.CreateInstance(file.c_str());
    ASSERT_NE(p, nullptr);
    mgr.DestroyInstance(p);
    EXPECT_EQ(mgr.CreateInstance((root + "missing.xml").c_str()), nullptr);
    EXPECT_EQ(mgr.CreateInstance(""), nullptr);

    nrCJob2010 other;
    other.SetName("frames");
    other.SetPlugin("Cmd", 6);
    ASSERT_TRUE(other.Save());
    EXPECT_EQ(mgr.CreateInstance(other), nullptr);

    // A job without plug-in name, and a document that is no job.
    nrXml noPlugin;
    ASSERT_TRUE(noPlugin.Parse("<Job><JobInfo><Name>frames</Name></JobInfo></Job>"));
    EXPECT_EQ(mgr.CreateInstance(noPlugin), nullptr);
    nrXml notAJob;
    ASSERT_TRUE(notAJob.Parse("<Server><ServerInfo/></Server>"));
    EXPECT_EQ(mgr.CreateInstance(notAJob), nullptr);
}

// ---- job servers ------------------------------------------------------------------------

namespace {

// A server whose current job file lies in the work folder of this test
// program's installation (NW_ROOT_PATH scratch).
class JobFileServer : public NetworkServer {
public:
    JobFileServer()
    {
        m_pPath = nrCreateSystemPath();
        // When the path cannot be set up it is released at once and m_JobFile stays empty. JobFile
        // then gives null, and the test stops at its ASSERT.
        if (m_pPath && !m_pPath->Init(NRPATH_SERVER, 0)) {
            nrDestroySystemPath(m_pPath);
            m_pPath = nullptr;
        }
        // The process id in the name keeps test programs that run at the same time from sharing
        // one job file.
        if (m_pPath) m_JobFile = std::string(m_pPath->ServerWork()) + "plugmgr-" + std::to_string(::getpid()) + ".xml";
    }
    ~JobFileServer() override
    {
        // Removes the job file and its .details companion; with no name there is nothing to
        // remove. unlink on a file that was never written just fails, and the result is not used.
        if (!m_JobFile.empty()) {
            ::unlink(m_JobFile.c_str());
            ::unlink((m_JobFile + ".details").c_str());
        }
    }
    bool Initialize(const char*, nrXmlSrvCfgCB*, nrSysLogCB*) override { return false; }
    void* InitResource(bool) override { return nullptr; }
    char* JobFile() override { return m_JobFile.empty() ? nullptr : m_JobFile.data(); }

    std::string m_JobFile;
};

}  // namespace

// The road the server core takes: the plug-in for the job's document, then
// its job server holding a job record read from the document.
TEST_F(PlugFolders, JobServerForAJobsPlugin)
{
    Adapter(plugA + "/a.adp.exe", Info("Cmd", 5, "five"));
    LogCapture log;
    nrPlugMgrImp mgr;
    ASSERT_TRUE(mgr.Init(path.get()));
    JobFileServer server;
    ASSERT_NE(server.JobFile(), nullptr);

    nrCJob2010 job;
    job.SetName("frames");
    job.SetPlugin("Cmd", 5);
    ASSERT_TRUE(job.Save());
    nrPlugin* plugin = mgr.CreateInstance(job);
    ASSERT_NE(plugin, nullptr);
    // The plug-in reads the document into a job record of its own, so the checks below compare
    // that record with what was set above. The job server refers to the very server passed in, not
    // to a copy.
    nrCJobServer* jobServer = plugin->JobServer(job, &server);
    ASSERT_NE(jobServer, nullptr);
    EXPECT_EQ(jobServer->Server(), &server);
    ASSERT_NE(jobServer->Job(), nullptr);
    EXPECT_STREQ(jobServer->Job()->Name(), "frames");
    EXPECT_STREQ(jobServer->Job()->PluginName(), "Cmd");
    EXPECT_EQ(jobServer->Job()->PluginVersion(), 5u);
    ASSERT_NE(jobServer->Job()->AppInfo(), nullptr);
    // Given back to the plug-in that made it, and before that plug-in is itself destroyed at the
    // end of the test.
    plugin->DestroyJobServer(jobServer);   // job and job server released (sanitizer checks)
    plugin->DestroyJobServer(nullptr);

    nrXml notAJob;
    ASSERT_TRUE(notAJob.Parse("<Server><ServerInfo/></Server>"));
    EXPECT_EQ(plugin->JobServer(notAJob, &server), nullptr);
    mgr.DestroyInstance(plugin);
}

TEST(DefaultPluginServerSide, JobServerGeneralJobAndDefaults)
{
    nrPlugin plugin;
    nrCJob2010 job;
    job.SetName("frames");
    job.SetPlugin("Default", 300);
    ASSERT_TRUE(job.Save());
    nrCJobServer* jobServer = plugin.JobServer(job, nullptr);
    ASSERT_NE(jobServer, nullptr);
    EXPECT_STREQ(jobServer->Job()->Name(), "frames");
    EXPECT_FALSE(jobServer->IsRejected());
    plugin.DestroyJobServer(jobServer);

    nrXml notAJob;
    ASSERT_TRUE(notAJob.Parse("<Server><ServerInfo/></Server>"));
    EXPECT_EQ(plugin.JobServer(notAJob, nullptr), nullptr);

    nrCJob* general = plugin.GeneralJob();
    ASSERT_NE(general, nullptr);
    ASSERT_NE(general->AppInfo(), nullptr);
    EXPECT_EQ(general->AppInfo()->AppBusyTimeout(), 3600000000u);
    plugin.DestroyGeneralJob(general);
    plugin.DestroyGeneralJob(nullptr);
    EXPECT_EQ(plugin.PrivateIface(), nullptr);

    // An application info on which nothing was loaded: it is not valid, and each question below
    // has a fixed default answer.
    nrAppInfo3 info;
    EXPECT_FALSE(info.Valid());
    EXPECT_STREQ(info.AppDisplayName(), "#$$??$$##");
    EXPECT_EQ(info.AppUpTimeout(), 1200000u);
    EXPECT_EQ(info.AppDownTimeout(), 30000u);
    EXPECT_EQ(info.GuiFlags(), 0u);
    EXPECT_EQ(info.EditJob(1), 0);
    EXPECT_EQ(info.SubmitJob(1), 0);
    EXPECT_EQ(info.GetOutputCount(0), 0);
}

// ---- modules from shared objects --------------------------------------------------------

TEST(PluginCollection, SharedObjectsThatCannotBeUsed)
{
    LogCapture log;
    nrPlugMgrImp mgr;
    nr_apiPluginCollection& collection = mgr.Collection();
    bool older = false;
    // A file that cannot be opened makes LoadPlugin return false with a message in the log; older
    // keeps the value false it had.
    EXPECT_FALSE(collection.LoadPlugin("/nonexistent/module.so", nullptr, &older));
    EXPECT_EQ(log.Count("Failed to open /nonexistent/module.so."), 1);
    // The queue library itself is a shared object without the module entry
    // points.
    const std::string library = std::string(QV_TEST_BINARY_DIR) + "/src/libqueuecore.so.1";
    if (::access(library.c_str(), R_OK) == 0) {
        EXPECT_FALSE(collection.LoadPlugin(library.c_str(), nullptr, &older));
        EXPECT_EQ(log.Count(library + " lacks the 'nrapi_Descriptor' symbol."), 1);
    }
    // One slash, 300 letters and .so make 304 characters; the path is refused and nothing is
    // added.
    const std::string longPath = "/" + std::string(300, 'm') + ".so";
    EXPECT_FALSE(collection.LoadPlugin(longPath.c_str(), nullptr, &older));
    EXPECT_EQ(collection.Count(), 0);
    EXPECT_FALSE(older);
}

// ---- the installation's folders (NW_ROOT_PATH of a tool process) -------------------

TEST(PluginManagerInstallation, FoldersOfTheSystemPath)
{
    qvtest::ScratchDir dir("inst");
    const std::string root = dir.path() + "/";
    for (const char* d : {"Adapters", "Adapters-2", "plug", "config"})
        ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0);
    Script s;
    s.out = Info("PlugAdapter", 3);
    ASSERT_TRUE(WriteAdapter(root + "plug/x.adp.exe", s));
    s.out = Info("NotInAPlugFolder", 4);
    // Lies in the root, which is no plug-in folder; the count of 2 below shows that it was not
    // registered.
    ASSERT_TRUE(WriteAdapter(root + "w.adp.exe", s));
    s.out = Info("Base", 1);
    ASSERT_TRUE(WriteAdapter(root + "Adapters/y", s));
    s.out = Info("Instance", 2);
    ASSERT_TRUE(WriteAdapter(root + "Adapters-2/z", s));

    struct Case {
        int instance;
        std::vector<std::string> objects;
    };
    const Case cases[] = {
        {0, {"object=0|PlugAdapter|3|", "object=1|Base|1|"}},
        {2, {"object=0|PlugAdapter|3|", "object=1|Instance|2|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance);
        std::string out;
        // The scan runs in a process of its own, so that NW_ROOT_PATH and NW_ROOT_CONFIG apply to
        // it alone and not to this test program. The instance number picks Adapters or Adapters-2,
        // and the plug folder is passed as the last argument.
        ASSERT_EQ(qvtest::RunCommand("NW_ROOT_PATH='" + root + "' NW_ROOT_CONFIG='" + root + "config/' '" +
                                         qvtest::ToolPath("adapter_scan_tool") + "' scan " +
                                         std::to_string(c.instance) + " '" + root + "plug/'",
                                     &out),
                  0)
            << out;
        EXPECT_NE(out.find("count=2\n"), std::string::npos) << out;
        for (const std::string& o : c.objects) EXPECT_NE(out.find(o), std::string::npos) << o << "\n" << out;
    }
}

TEST(PluginCollection, ModulesFromSharedObjects)
{
    LogCapture log;
    qvtest::ScratchDir dir("mod");
    // No plug-in folders and no adapters, so Init registers nothing and the numbering starts with
    // the modules loaded below.
    FolderPath folders(dir.path() + "/", {});
    nrPlugMgrImp mgr;
    ASSERT_TRUE(mgr.Init(&folders));
    nr_apiPluginCollection& collection = mgr.Collection();
    bool older = false;

    ASSERT_TRUE(collection.LoadPlugin(QV_PLUGMOD_GOOD, &folders, &older));
    ASSERT_EQ(collection.Count(), 1);
    // The collection counts modules and the manager counts objects: one module, with ModA as
    // object 0 and ModB as object 1.
    EXPECT_EQ(mgr.Count(), 2);
    const tag_nrModuleInfo* info = mgr.GetModuleInfo(1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Type, 4u);
    // 320 is split by its digits: 320 / 100 gives the major version 3, and the tens digit gives
    // the minor version 2.
    EXPECT_EQ(info->VersionMajor, 3u);   // from the last object's version, 320
    EXPECT_EQ(info->VersionMinor, 2u);
    EXPECT_EQ(info->VersionBuild, 77u);  // set by the module itself
    EXPECT_STREQ(info->Name, "ModA");
    EXPECT_STREQ(info->Description, "first object");
    EXPECT_STREQ(info->ModulePath, QV_PLUGMOD_GOOD);
    EXPECT_STREQ(info->Platform, "Linux");

    nrPlugin* p = mgr.CreateInstance("ModB", 320);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->PrivateIface(), p);   // made by the module
    EXPECT_EQ(p->Descriptor()->ObjectIndex, 1);
    EXPECT_STREQ(p->Descriptor()->Description, "second object");
    mgr.DestroyInstance(p);
    // The collection reports which module made the instance; the same number has to go back to
    // DestroyInstance with it.
    int module = -1;
    p = collection.CreateInstance("ModA", &module);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(module, 0);
    collection.DestroyInstance(module, p);
    EXPECT_EQ(collection.CreateInstance("Missing", &module), nullptr);
    EXPECT_EQ(collection.CreateInstance(5, 0), nullptr);

    // The same module again, one too old and one of the older edition
    // without a system path: passed over, each with its reason.
    EXPECT_TRUE(collection.LoadPlugin(QV_PLUGMOD_GOOD, &folders, &older));
    // LoadPlugin answers true for a module that it passes over with a reason, and false for a file
    // that cannot be used at all, as in the earlier test. Count shows whether something was added.
    EXPECT_EQ(log.Count(std::string(QV_PLUGMOD_GOOD) + ": Plug in already exists: ModA.", NRLOG_WARNING), 1);
    EXPECT_TRUE(collection.LoadPlugin(QV_PLUGMOD_OLD, &folders, &older));
    EXPECT_EQ(log.Count(std::string(QV_PLUGMOD_OLD) + ": OldMod is an incompatible plugin: 150.", NRLOG_WARNING), 1);
    EXPECT_TRUE(collection.LoadPlugin(QV_PLUGMOD_OLDER, nullptr, &older));
    EXPECT_EQ(log.Count("The system path is not configured to process the plugin " + std::string(QV_PLUGMOD_OLDER) +
                            ".",
                        NRLOG_ERROR),
              1);
    EXPECT_EQ(collection.Count(), 1);
    EXPECT_FALSE(older);

    // With a system path the older edition's module is taken, and the
    // manager notes that it uses the older library.
    EXPECT_FALSE(mgr.UsesOlderLibrary());
    EXPECT_TRUE(mgr.LoadModule(QV_PLUGMOD_OLDER));
    EXPECT_TRUE(mgr.UsesOlderLibrary());
    EXPECT_EQ(collection.Count(), 2);
    // Two objects of the first module and two of this one. The new ones follow on, so index 2 is
    // the first of them and Enum answers 3.
    EXPECT_EQ(mgr.Count(), 4);
    NRAPI_DESCRIPTOR d;
    EXPECT_EQ(mgr.Enum(2, &d), 3);
    EXPECT_STREQ(d.Name, "Mod2");
    EXPECT_EQ(d.Version, 250u);
}
