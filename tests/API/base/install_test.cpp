// Install utility: the interface version, finding an installation, reading
// an installed edition's version (stand-in editions built for the test),
// installing a folder tree and registering applications in the install
// configuration of the test's own scratch root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nr_api_log.h"
#include "nr_install.h"
#include "test_support.h"

namespace {

bool IsDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Copy(const std::string& from, const std::string& to)
{
    std::string bytes = qvtest::ReadFile(from);
    return !bytes.empty() && qvtest::WriteFile(to, bytes);
}

// An install utility whose installation is a scratch folder.
class ScratchInstall : public nrInstallUtil {
public:
    explicit ScratchInstall(std::string folder) : m_folder(std::move(folder)) {}
    bool FindQuorvel(unsigned int version, char* folder) override
    {
        m_asked = version;
        if (folder == nullptr) return false;
        std::snprintf(folder, 256, "%s", m_folder.c_str());
        return true;
    }
    unsigned int m_asked = 0;

private:
    std::string m_folder;
};

// The install configuration this test program's system paths write.
std::string ConfigText()
{
    const char* cfg = std::getenv("NW_ROOT_CONFIG");
    if (cfg == nullptr) return "";
    std::string path = cfg;
    if (path.back() != '/') path += '/';
    return qvtest::ReadFile(path + "nrapi.conf");
}

// The values of every "key=value" line of a section of the configuration.
std::vector<std::string> Values(const std::string& text, const std::string& section,
                                const std::string& key)
{
    std::vector<std::string> values;
    bool inside = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line[0] == '[') {
            inside = line == "[" + section + "]";
            continue;
        }
        if (inside && line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
    }
    return values;
}

// Releases a utility through the library's destroy call, also when an
// assertion ends the test early.
struct UtilRelease {
    void operator()(nrInstallUtil* util) const { nrDestroyInstallUtil(util); }
};
using UtilPtr = std::unique_ptr<nrInstallUtil, UtilRelease>;

// The configuration cases write the install configuration, which must never
// be the fixed one: they run in a second run of this program whose system
// paths point into a scratch folder (the library reads the variables when it
// loads, so they are set for the new process).
bool InScratchRun()
{
    return std::getenv("QV_INSTALL_SCRATCH_RUN") != nullptr;
}

}  // namespace

TEST(InstallUtil, InterfaceVersionAndFactory)
{
    EXPECT_EQ(nrIVersion(), 201600);
    UtilPtr util(nrCreateInstallUtil());
    ASSERT_NE(util, nullptr);
    EXPECT_FALSE(util->IsQuorvel());
    EXPECT_TRUE(util->UnInstall());
    nrDestroyInstallUtil(nullptr);
}

TEST(InstallUtil, FixedInstallLocationAbsentFindsNothing)
{
    struct stat st;
    if (stat("/usr/tollis/quorvel/nrapi.conf", &st) == 0)
        GTEST_SKIP() << "this host has an installation at the fixed location";
    UtilPtr util(nrCreateInstallUtil());
    char folder[256] = "unchanged";
    EXPECT_FALSE(util->FindQuorvel(230, folder));
    EXPECT_STREQ(folder, "unchanged");
    EXPECT_FALSE(util->FindQuorvel(230, nullptr));
    EXPECT_EQ(util->GetQVIVer(230), 0u);
    EXPECT_EQ(util->GetQVIVer(100), 0u);
}

TEST(InstallUtil, InstalledEditionVersions)
{
    qvtest::ScratchDir dir("install");
    const std::string folder = dir.path() + "/";
    ASSERT_TRUE(Copy(QV_INSTALL_EDITION, folder + "nrapi23.dll"));
    ASSERT_TRUE(Copy(QV_INSTALL_PLAIN, folder + "nrapi24.dll"));
    ASSERT_TRUE(qvtest::WriteFile(folder + "nrapi25.dll", "not a shared object\n"));
    ASSERT_TRUE(Copy(QV_INSTALL_EDITION, folder + "nrapi00.dll"));

    // Loader failures are logged; keep them out of the output.
    struct Quiet : nrSysLogCB {
        int Message(unsigned int, char* text) override
        {
            if (std::strstr(text, "Unable to open ") != nullptr) ++failures;
            return 0;
        }
        void ShutDown() override {}
        int failures = 0;
    } quiet;
    struct Installed {
        explicit Installed(nrSysLogCB* cb) { QV_SetDefaultLoggerCB(cb); }
        ~Installed() { QV_SetDefaultLoggerCB(nullptr); }
    } installed(&quiet);

    struct Case {
        const char* name;
        unsigned int version;
        unsigned int expect;
    };
    const Case cases[] = {
        {"edition exporting its version", 230, 230777},
        {"digits beyond the tens are dropped", 239, 230777},
        {"loadable edition without a version", 240, 200},
        {"file that is no shared object", 250, 200},
        {"no such edition", 260, 0},
        {"single-digit edition number", 5, 230777},
        {"the first generation asks for the folder only", 100, 100},
    };
    ScratchInstall install(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(install.GetQVIVer(c.version), c.expect);
        EXPECT_EQ(install.m_asked, c.version);
    }
    EXPECT_EQ(quiet.failures, 1);

    ScratchInstall missing(dir.path() + "/gone/");
    EXPECT_EQ(missing.GetQVIVer(100), 0u);
    EXPECT_EQ(missing.GetQVIVer(230), 0u);

    // A derived utility is released through the library's destroy call.
    nrDestroyInstallUtil(new ScratchInstall(folder));
}

TEST(InstallUtil, ConfigurationCasesRunWithAScratchConfiguration)
{
    if (InScratchRun()) GTEST_SKIP() << "this is the scratch run";
    qvtest::ScratchDir dir("cfg");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ASSERT_EQ(mkdir((dir.path() + "/root").c_str(), 0775), 0);
    std::string out;
    int rc = qvtest::RunCommand("env QV_INSTALL_SCRATCH_RUN=1 NW_ROOT_CONFIG='" + dir.path() +
                                    "/' NW_ROOT_PATH='" + dir.path() + "/root/' '" + self +
                                    "' --gtest_filter='InstallScratchInner.*' 2>&1",
                                &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 2 tests."), std::string::npos) << out;
}

TEST(InstallScratchInner, InstallBuildsTheTreeAndWritesTheConfiguration)
{
    if (!InScratchRun()) GTEST_SKIP() << "runs in the scratch run";
    qvtest::ScratchDir dir("tree");
    UtilPtr util(nrCreateInstallUtil());
    char folder[256];
    std::snprintf(folder, sizeof(folder), "%s/q", dir.path().c_str());
    ASSERT_EQ(mkdir(folder, 0775), 0);
    ASSERT_TRUE(util->Install(folder));
    const std::string root = dir.path() + "/q/";
    EXPECT_EQ(std::string(folder), root);  // the caller's text gained its slash
    EXPECT_TRUE(IsDir(root + "Network/Temp"));
    const std::string cfg = ConfigText();
    EXPECT_EQ(Values(cfg, "SystemPath", "RootPath"), std::vector<std::string>{root});
    EXPECT_EQ(Values(cfg, "PluginPaths", "PlugPath"), std::vector<std::string>{root});

    char empty[4] = "";
    EXPECT_FALSE(util->Install(empty));
    EXPECT_FALSE(util->Install(nullptr));
    // A folder that already fills a path buffer cannot take its slash.
    char full[256];
    std::memset(full, 'a', 255);
    full[0] = '/';
    full[255] = '\0';
    EXPECT_FALSE(util->Install(full));
    EXPECT_EQ(std::strlen(full), 255u);
}

TEST(InstallScratchInner, AddApplicationRegistersItsFolders)
{
    if (!InScratchRun()) GTEST_SKIP() << "runs in the scratch run";
    qvtest::ScratchDir dir("apps");
    std::string plugText = dir.path() + "/plug";
    std::string appText = dir.path() + "/app";
    std::vector<char> plug(plugText.begin(), plugText.end());
    plug.push_back('\0');
    std::vector<char> app(appText.begin(), appText.end());
    app.push_back('\0');
    UtilPtr util(nrCreateInstallUtil());

    // Only the first text: it is both the application and the plug-in folder.
    ASSERT_TRUE(util->AddApplication(plug.data(), nullptr));
    std::string cfg = ConfigText();
    EXPECT_EQ(Values(cfg, "ApplicationPaths", "AppPath"), std::vector<std::string>{plugText + "/"});
    EXPECT_EQ(Values(cfg, "PluginPaths", "PlugPath"), std::vector<std::string>{plugText + "/"});
    EXPECT_TRUE(IsDir(plugText));

    // Both texts: the second is the application folder.
    ASSERT_TRUE(util->AddApplication(plug.data(), app.data()));
    cfg = ConfigText();
    EXPECT_EQ(Values(cfg, "ApplicationPaths", "AppPath"), std::vector<std::string>{appText + "/"});
    EXPECT_EQ(Values(cfg, "PluginPaths", "PlugPath"), std::vector<std::string>{plugText + "/"});

    char empty[4] = "";
    EXPECT_FALSE(util->AddApplication(nullptr, nullptr));
    EXPECT_FALSE(util->AddApplication(empty, nullptr));
    EXPECT_FALSE(util->AddApplication(plug.data(), empty));
    // An application without a plug-in folder is registered, but the call
    // fails on the missing plug-in folder.
    EXPECT_FALSE(util->AddApplication(nullptr, app.data()));
}
