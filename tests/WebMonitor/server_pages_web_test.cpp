// The server pages as users meet them: lighttpd runs the web monitor beside
// a running manager whose node tree names "admin" an administrator. Servers
// come two ways: real `server` instances, each in a UTS namespace of its own
// so that it registers under its own host name (one is stopped and stays
// registered as absent), and registrations the test makes with a record of
// its choosing (memory, disk, texts, modules, plug-ins).
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/job_client.h"
#include "../vennic/vennic_netns.h"
#include "browser_driver.h"
#include "group_fields.h"
#include "handle_text.h"
#include "html_text.h"
#include "md5_digest.h"
#include "monitor_web_fixture.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_server.h"
#include "nr_srvgroup.h"
#include "server_digest.h"
#include "server_ids.h"
#include "server_registration.h"
#include "server_rows.h"
#include "test_support.h"
#include "web_server.h"
#include "webmonitor_page_check.h"

namespace {

using qvweb::Count;
using qvweb::Response;

constexpr const char* kRefused = "Error: Authentication needed for requested operation.";
constexpr const char* kConflict =
    "Error: Server settings have been modified by another session and reloaded in the current session.";

// ---- the edit form's pure parts ------------------------------------------------------

TEST(ServerDigestTest, EveryCoveredFieldChangesItAndNothingElseDoes)
{
    tag_nrServer record{};
    record.Version = 300;
    record.SysInfo.TotalMemory = 0x80000000u;
    record.SysInfo.NumCpus = 8;
    std::snprintf(record.SysInfo.IPAddress, sizeof record.SysInfo.IPAddress, "10.1.2.3");
    for (std::uint32_t& day : record.ServerSchedule.Days)
        day = kScheduleAllHours;
    record.ServerSchedule.Days[6] = 0xFFFFFFFFu;  // printed signed
    EXPECT_EQ(serverDigestText(record), "167772151677721516777215167772151677721516777215-1");
    // The digest is the MD5 of that text, lower-case.
    Md5Digest md5;
    const std::string text = serverDigestText(record);
    md5.DigestUpdate(text.data(), static_cast<std::uint32_t>(text.size()));
    const std::string digest = serverDigest(record);
    EXPECT_EQ(digest, md5.GetDigestString());

    std::vector<std::string> seen{digest};
    const auto changes = [&](const char* what, auto change) {
        tag_nrServer copy = record;
        change(copy);
        const std::string other = serverDigest(copy);
        for (const std::string& before : seen)
            EXPECT_NE(other, before) << what;
        seen.push_back(other);
    };
    for (int d = 0; d < 7; ++d)
        changes("one hour of a day", [d](tag_nrServer& r) { r.ServerSchedule.Days[d] &= ~(1u << (d * 3)); });

    const auto same = [&](const char* what, auto change) {
        tag_nrServer copy = record;
        change(copy);
        EXPECT_TRUE(verifyServerDigest(copy, digest)) << what;
    };
    // What the server reports about itself changes when it registers.
    same("version", [](tag_nrServer& r) { r.Version = 301; });
    same("memory", [](tag_nrServer& r) { r.SysInfo.TotalMemory = 1; });
    same("processors", [](tag_nrServer& r) { r.SysInfo.NumCpus = 2; });
    same("address", [](tag_nrServer& r) { r.SysInfo.IPAddress[0] = '9'; });
    same("attended priority", [](tag_nrServer& r) { r.ServerSchedule.AttPriority = 9; });
    same("unattended priority", [](tag_nrServer& r) { r.ServerSchedule.UnaPriority = 9; });
    same("performance index", [](tag_nrServer& r) { r.PerfIndex = 3.5f; });
    same("state", [](tag_nrServer& r) { r.CurStatus = 2; });

    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& posted : {std::string(), upper, digest + " ", std::string(14, 'x')})
        EXPECT_FALSE(verifyServerDigest(record, posted)) << posted;
}

TEST(ServerScheduleFormTest, TickedBoxesBecomeTheDayWords)
{
    struct Case {
        std::map<std::string, std::string> posted;
        std::uint32_t days[7];
    };
    const Case cases[] = {
        {{}, {0, 0, 0, 0, 0, 0, 0}},
        {{{"row0_0", "on"}}, {1, 0, 0, 0, 0, 0, 0}},
        {{{"row0_0", "ON"}, {"row6_23", "On"}}, {1, 0, 0, 0, 0, 0, 1u << 23}},
        // Only "on" in any case ticks a box; names outside the grid count for nothing.
        {{{"row1_5", "yes"}, {"row1_6", "1"}, {"row7_0", "on"}, {"row0_24", "on"}, {"row-1_0", "on"}},
         {0, 0, 0, 0, 0, 0, 0}},
        {{{"row1_16", "on"}, {"row1_17", "on"}, {"row1_18", "on"}, {"row1_19", "on"}, {"row1_20", "on"},
          {"row1_21", "on"}, {"row1_22", "on"}, {"row1_23", "on"}},
         {0, 0x00FF0000u, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::uint32_t days[7] = {7, 7, 7, 7, 7, 7, 7};
        scheduleFromForm(days, [&](const std::string& name) {
            const auto found = c.posted.find(name);
            return found == c.posted.end() ? std::string() : found->second;
        });
        for (int d = 0; d < 7; ++d)
            EXPECT_EQ(days[d], c.days[d]) << "day " << d << " of case " << (&c - cases);
    }
}

// ---- through the web server -------------------------------------------------------

// The inner tests need the manager's node tree (the administrators, the
// servers' schedules), found by discovery: their loopback carries multicast.
void ExpectPassInNamespaces(const std::string& filter)
{
    qvweb::ExpectWebTestsPassInNamespace(filter, vnetns::loopbackSetup());
}

TEST(ServerPagesWebTest, RunsInItsNamespaces)
{
    ExpectPassInNamespaces("ServerPagesNetns.*");
}

TEST(ServerPagesWebTest, EditingRunsInItsNamespaces)
{
    ExpectPassInNamespaces("ServerEditNetns.*");
}

TEST(ServerPagesWebTest, DeletingRunsInItsNamespaces)
{
    ExpectPassInNamespaces("ServerDeleteNetns.*");
}

TEST(ServerPagesWebTest, RightsRunInTheirNamespaces)
{
    ExpectPassInNamespaces("ServerRightsNetns.*");
}

std::string Hex(unsigned handle)
{
    return formatHandle(handle);
}

using qvweb::FormField;

// The document of a response: from its doctype on.
std::string Document(const std::string& body)
{
    return body.substr(std::min(body.find("<!DOCTYPE"), body.size()));
}

// A user's browser: its login (empty: none), cookie jar and form token.
struct Session {
    std::string user;
    std::string jar;
    std::string token;
};

// How a change is sent.
enum class Sent { post, get, postWithoutToken, postFromElsewhere };

class ServerPagesNetns : public qvweb::MonitorWebFixture {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        // The manager's node tree names root and admin its administrators.
        ASSERT_TRUE(qvweb::UseNodeTreeAdministrators(managerRoot_.path()));
        MonitorWebFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        client_ = std::make_unique<qve2e::JobClient>(managerPort_);
        ASSERT_TRUE(client_->Connected()) << client_->LastError();
    }

    // Real server instances 0, 1 and 2 on host names beta, Alpha and gamma;
    // instance n registers as "<host>-n". Each listens on a port of its own
    // (the configured port lowered by its number).
    void StartServers()
    {
        // The host names resolve inside this mount namespace (bound once per
        // process, from the namespace's own /var/tmp).
        static const bool named =
            qvtest::RunCommand("cp /etc/hosts /var/tmp/qv-hosts && printf '127.0.0.1 beta Alpha gamma\\n' >> "
                               "/var/tmp/qv-hosts && mount --bind /var/tmp/qv-hosts /etc/hosts") == 0;
        ASSERT_TRUE(named);
        const std::string root = managerRoot_.path() + "/";
        // Instance 0 reads the manager's own file; the others one whose port
        // leaves room below it for their numbers.
        const std::string others = qve2e::Config(managerPort_, qvtest::TestPort(30), "127.0.0.1");
        const char* hosts[] = {"beta", "Alpha", "gamma"};
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(qve2e::LayServer(root, n, others));
            std::vector<std::string> argv{qve2e::kServer};
            if (n > 0) {
                argv.push_back("-n");
                argv.push_back(std::to_string(n));
            }
            const char* host = hosts[n];
            servers_.push_back(std::make_unique<qve2e::Child>(
                root, argv, managerRoot_.file("server" + std::to_string(n) + ".out"), [host] {
                    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host, std::strlen(host)) != 0)
                        ::_exit(126);
                }));
        }
        ASSERT_TRUE(qvtest::WaitFor([&] { return client_->Api()->GetServerCount() == 3; }, std::chrono::seconds(60)))
            << qvtest::ReadFile(managerRoot_.file("server0.out")) << qvtest::ReadFile(managerRoot_.file("server1.out"))
            << qvtest::ReadFile(managerRoot_.file("server2.out"));
        // Listed is not yet registered: the manager lists a server from its
        // first datagram and fills in the record from the server's own
        // document when their registration dialogue has ended. A server
        // that stops before then was never registered, and is forgotten.
        for (const char* name : {"beta", "Alpha-1", "gamma-2"})
            ASSERT_TRUE(qvtest::WaitFor([&] { return Record(name).SysInfo.NumCpus > 0; }, std::chrono::seconds(60)))
                << name << " did not register";
    }

    // The three servers with gamma-2 stopped: it stays registered, absent.
    void StartServersGammaAbsent()
    {
        StartServers();
        if (!HasFatalFailure())
            StopGamma();
    }

    // Stops gamma-2 and waits until the manager counts it absent.
    void StopGamma()
    {
        servers_[2]->Stop();
        ASSERT_TRUE(qvtest::WaitFor([&] { return Record("gamma-2").CurStatus == 0; }, std::chrono::seconds(90)))
            << "gamma-2 state " << Record("gamma-2").CurStatus;
    }

    // The manager's servers by name, read through the client API.
    std::map<std::string, tag_nrServer> Servers()
    {
        std::map<std::string, tag_nrServer> out;
        nrCServerList list;
        if (!client_->Api()->GetServerList(list))
            return out;
        for (int i = 0; i < list.ListCount(); ++i) {
            nrCServer record(nullptr);
            if (client_->Api()->GetServer(list[i].Handle, record))
                out.emplace(record.Name(), *record.Server());
        }
        return out;
    }
    tag_nrServer Record(const std::string& name)
    {
        const auto all = Servers();
        const auto found = all.find(name);
        tag_nrServer none{};
        none.CurStatus = 99;
        return found == all.end() ? none : found->second;
    }
    std::string IdOf(const std::string& name)
    {
        const auto all = Servers();
        const auto found = all.find(name);
        return found == all.end() ? "" : formatServerId(found->second.Handle);
    }
    tag_GMAC HandleOf(const std::string& name) { return Record(name).Handle; }

    // Registers a server with the test's record (with the server module)
    // and waits until the manager lists it; registered while the result
    // lives.
    std::unique_ptr<qvfake::FakeServer> Register(qvweb::Registration r)
    {
        r.modules.push_back({2, "server", "/usr/sbin/server"});
        auto fake = qvweb::RegisterServer(r, managerPort_);
        EXPECT_NE(fake, nullptr);
        EXPECT_TRUE(qvtest::WaitFor([&] { return !IdOf(r.name).empty(); })) << r.name;
        return fake;
    }

    // A job no server can run (its plug-in is nobody's), so that only the
    // test decides which servers it uses.
    unsigned IdleJob(const std::string& prefix)
    {
        const qvtest::ProgramRun run =
            qvtest::RunProgram(qvtest::ToolPath("job_owner_tool"),
                               {"job_owner_tool", "127.0.0.1", std::to_string(managerPort_), "1", prefix, "50",
                                "Nobody's Plugin", "1", "true"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        unsigned handle = 0;
        std::istringstream(run.out) >> handle;
        EXPECT_TRUE(qvtest::WaitFor([&] {
            unsigned short state = 0;
            return client_->Api()->GetJobState(handle, &state);
        }));
        return handle;
    }

    // Which servers a job lists, and whether each is active, by the manager.
    std::map<std::string, bool> JobServers(unsigned job)
    {
        std::map<std::string, bool> out;
        auto* api = dynamic_cast<nrManagerApi22*>(client_->Api());
        nrCJobInfo received;
        if (api == nullptr || !api->GetJobInfo(job, received))
            return out;
        nrCJobInfo info;
        info.InitPluginData();
        info.Copy(received);
        if (!info.Load())
            return out;
        for (int i = 0;; ++i) {
            const tagQvlJobServer* row = info.GetServer(i);
            if (row == nullptr)
                break;
            out[formatServerId(row->SrvHandle)] = row->SrvActive;
        }
        return out;
    }

    // Sets a schedule as another client of the manager does: under queue
    // control, given back after.
    bool SetSchedule(const std::string& name, tag_QvlSrvSchedule schedule)
    {
        nrManagerApi* api = client_->Api();
        if (!api->RequestControl(false) || !api->LockControl(true))
            return false;
        const bool done = api->SetServerSchedule(HandleOf(name), schedule);
        api->LockControl(false);
        api->GrantControl(true);
        return done;
    }

    bool AddJobServer(unsigned job, const std::string& name)
    {
        return client_->Api()->AddJobServer(job, HandleOf(name)) &&
               qvtest::WaitFor([&] { return JobServers(job).count(IdOf(name)) == 1; });
    }

    // The node tree's "schedule" text of a server.
    std::string TreeSchedule(const std::string& name)
    {
        const qvtest::ProgramRun run = qvtest::RunProgram(
            qve2e::Bin("examples/node_tree_client"),
            {"node_tree_client", "127.0.0.1:" + std::to_string(qvtest::TestPort(8)), "get", name, "schedule"});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    std::string Url(const std::string& command, const std::string& user, const std::string& lang = "EN") const
    {
        return (user.empty() ? std::string("/open-cgi/") : std::string("/cgi-bin/")) + "webmonitor?LANG=" + lang +
               "&MGRPORT=" + std::to_string(managerPort_) + "&MGR=127.0.0.1&" + command;
    }

    Response Page(const std::string& command, const std::string& user = "alice", const std::string& lang = "EN",
                  const std::string& jar = "")
    {
        qvweb::Request r{Url(command, user, lang), user};
        r.cookieJar = jar;
        return server_->Fetch(r);
    }

    // A browser session: the main page's frames set the form token cookie.
    Session Open(const std::string& user)
    {
        Session s{user, clientRoot_.file("jar-" + (user.empty() ? std::string("none") : user)), ""};
        Page("SEARCHPANE=jobs", user, "EN", s.jar);
        const std::string jar = qvtest::ReadFile(s.jar);
        static const std::regex cookie("FORM-TOKEN\\s+([0-9a-f]{32})");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(jar, m, cookie)) << jar;
        s.token = m.size() > 1 ? m[1].str() : "";
        return s;
    }

    // A form post of `fields` (already URL-encoded values) as a browser of
    // the session sends it, or one of the forms a forger could send.
    Response Post(const Session& s, const std::vector<std::pair<std::string, std::string>>& fields,
                  Sent how = Sent::post)
    {
        std::string body = "LANG=EN&MGRPORT=" + std::to_string(managerPort_) + "&MGR=127.0.0.1";
        if (how != Sent::postWithoutToken)
            body += "&FORMTOKEN=" + s.token;
        for (const auto& [name, value] : fields)
            body += "&" + name + "=" + value;
        if (how == Sent::get)
            return Page(body.substr(body.find("&MGR=127.0.0.1&") + 15), s.user, "EN", s.jar);
        qvweb::Request r{s.user.empty() ? "/open-cgi/webmonitor" : "/cgi-bin/webmonitor", s.user};
        r.method = "POST";
        r.body = body;
        r.cookieJar = s.jar;
        r.headers.push_back("Origin: " +
                            (how == Sent::postFromElsewhere ? std::string("http://elsewhere.example") : server_->BaseUrl()));
        return server_->Fetch(r);
    }

    std::string Valid(const std::string& body)
    {
        return qvweb::ValidatorsAvailable() ? qvweb::ValidateDocument(Document(body), clientRoot_.path()) : "";
    }

    std::unique_ptr<qve2e::JobClient> client_;
    std::vector<std::unique_ptr<qve2e::Child>> servers_;
};

// The rows of the server list: class, id, name and the cells after the name.
struct ListRow {
    std::string rowClass, id, name, cells;
};

std::vector<ListRow> ListRows(const std::string& body)
{
    static const std::regex row("<tr class=\"(EVEN|ODD)\"><td nowrap=\"nowrap\"><a href=\"[^\"]*GETSERVERDETAILS=([0-9]+_"
                                "[0-9]+)[^\"]*\" target=\"_self\" class=\"jobLink\">([^<]*)</a></td><td>(.*?)</tr>\n");
    std::vector<ListRow> rows;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it)
        rows.push_back({(*it)[1].str(), (*it)[2].str(), (*it)[3].str(), (*it)[4].str()});
    return rows;
}

TEST_F(ServerPagesNetns, ListSortedCaseBlindWithStatesDiskAndMemoryInTheirUnits)
{
    const Response empty = Page("GETALLSERVERS=1");
    EXPECT_NE(empty.body.find("<h2>No servers found on manager</h2>"), std::string::npos) << empty.body;
    EXPECT_EQ(Valid(empty.body), "");

    struct Case {
        const char* name;
        std::uint32_t memory;
        float memoryF;
        std::uint32_t disk;
        const char* diskCell;
        const char* memoryCell;
    };
    const Case cases[] = {
        {"gamma", 524288, 0, 1572864, "1.5 GB", "524288.000000 B"},
        {"Alpha", 5, 1048576.0f, 0, "0.0 GB", "1.00 MB"},
        {"beta", 0, 1073741824.0f, 1048576, "1.0 GB", "1.00 GB"},
        {"Delta", 1073741823u, 0, 4294967295u, "4096.0 GB", "1024.00 MB"},
    };
    std::vector<std::unique_ptr<qvfake::FakeServer>> fakes;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        qvweb::Registration r;
        r.name = cases[i].name;
        r.tag[7] = static_cast<unsigned char>(0x10 + i);
        r.memory = cases[i].memory;
        r.memoryF = cases[i].memoryF;
        r.diskKiB = cases[i].disk;
        fakes.push_back(qvweb::RegisterServer(r, managerPort_));
        ASSERT_NE(fakes.back(), nullptr) << r.name;
    }
    ASSERT_TRUE(qvtest::WaitFor([&] { return Servers().size() == std::size(cases); }));
    // Delta may work in no hour: "Unavailable" in the box of its state.
    tag_QvlSrvSchedule never{};
    ASSERT_TRUE(SetSchedule("Delta", never));

    const Response list = Page("GETALLSERVERS=1");
    const std::vector<ListRow> rows = ListRows(list.body);
    ASSERT_EQ(rows.size(), 4u) << list.body;
    const char* order[] = {"Alpha", "beta", "Delta", "gamma"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(rows[i].name, order[i]);
        EXPECT_EQ(rows[i].rowClass, i % 2 == 0 ? "EVEN" : "ODD");
        EXPECT_EQ(rows[i].id, IdOf(order[i]));
        const Case& c = *std::find_if(std::begin(cases), std::end(cases),
                                      [&](const Case& k) { return std::string(k.name) == order[i]; });
        const tag_nrServer record = Record(order[i]);
        // The manager suspends a server whose schedule allows no hour; the
        // label says why, the box keeps the state's colour.
        const bool never = rows[i].name == "Delta";
        ASSERT_EQ(record.CurStatus, never ? 4u : 1u);
        const std::string label = never ? "gray; font-weight: bold; font-size:11px; color:black;\">Unavailable"
                                        : "yellow; font-weight: bold; font-size:11px; color:black;\">Idle";
        // No current job; alice is no administrator: an empty controls cell.
        EXPECT_EQ(rows[i].cells, "None</td><td align=\"left\" nowrap><table width=\"70\" border=\"0\" cellpadding=\"0\" "
                                 "cellspacing=\"0\"><tr><td align=\"center\" style=\"border:1px #000 solid; "
                                 "background-color:" + label + "</td></tr></table></td><td nowrap>" + c.diskCell +
                                     "</td><td nowrap>" + c.memoryCell + "</td><td></td>");
    }
    EXPECT_EQ(list.body.find("EDITSERVERATTRIBUTES"), std::string::npos);
    EXPECT_EQ(Valid(list.body), "");
}

TEST_F(ServerPagesNetns, EveryTextARegistrationWritesIsEscaped)
{
    const std::string hostile = "<b>x</b>&\"'";
    const std::string shown = "&lt;b&gt;x&lt;/b&gt;&amp;&quot;&#39;";
    qvweb::Registration r;
    r.name = "evil" + hostile;
    r.user = "u" + hostile;
    r.address = "<i>1.2";
    r.platform = "p" + hostile;
    r.plugins = {{"plug" + hostile, "about" + hostile}, {"Command Line Tool", "runs commands"}, {"third", ""}};
    r.modules = {{0, "other" + hostile, "/opt/" + hostile},
                 {1, "api", "/usr/lib/libqueuecore.so", 3, 1, 0, 77},
                 {2, "srv", ""},
                 {3, "mgr", "/usr/sbin/manager"},
                 {4, "hidden", "/never/shown"},
                 {5, "client", "/usr/bin/client"},
                 {9, "nine", "/never/either"}};
    auto fake = qvweb::RegisterServer(r, managerPort_);
    ASSERT_NE(fake, nullptr);
    tag_GMAC handle{};
    std::memcpy(&handle, r.tag, sizeof handle);
    const std::string id = formatServerId(handle);
    // The manager fills the record from the server's description after it
    // accepted the registration: wait for the whole record.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        const auto all = Servers();
        return all.size() == 1 && all.begin()->second.PlugCount == r.plugins.size();
    }));

    const std::string list = Page("GETALLSERVERS=1").body;
    EXPECT_NE(list.find(">evil" + shown + "</a>"), std::string::npos) << list;
    const std::string details = Page("GETSERVERDETAILS=" + id).body;
    EXPECT_EQ(details.find("<b>"), std::string::npos) << details;
    EXPECT_EQ(details.find("<i>"), std::string::npos);
    for (const std::string& row : std::vector<std::string>{"User:</td><td width=\"80%\" nowrap>u" + shown + "<", "IP address:</td><td width=\"80%\" nowrap>&lt;i&gt;1.2<",
          "Computer Name:</td><td width=\"80%\" nowrap>evil" + shown + "<",
          "Platform:</td><td width=\"80%\" nowrap>p" + shown + "<", "# of CPUs:</td><td width=\"80%\" nowrap>4<",
          ">plug" + shown + "</td><td width=\"80%\" nowrap>about" + shown + "<",
          "other" + shown + " Path</td><td width=\"80%\" nowrap>/opt/" + shown + "<",
          "api Version</td><td width=\"80%\" nowrap>3.1.0 (Build 77)<"})
        EXPECT_NE(details.find(row), std::string::npos) << row << "\n" << details;
    // Modules by type, in list order; types 4 and above 5 hidden; an empty
    // path has no row; three plug-in rows.
    std::vector<std::string> titles;
    static const std::regex title("<tr class=\"jobInfoTitle\"><td width=\"20%\" nowrap>([^<]*)</td>");
    for (auto it = std::sregex_iterator(details.begin(), details.end(), title); it != std::sregex_iterator(); ++it)
        titles.push_back((*it)[1].str());
    EXPECT_EQ(titles, (std::vector<std::string>{"Other", "Quorvel API", "Server", "Manager", "Client", "Plugin"}));
    EXPECT_EQ(details.find("hidden"), std::string::npos);
    EXPECT_EQ(details.find("nine"), std::string::npos);
    EXPECT_EQ(details.find("srv Path"), std::string::npos);
    EXPECT_NE(details.find("srv Version"), std::string::npos);
    EXPECT_NE(details.find(">third</td><td width=\"80%\" nowrap></td>"), std::string::npos);
    // Read-only grid: every box and button disabled; a new server may work
    // every hour.
    EXPECT_EQ(Count(details, "type=\"checkbox\" checked=\"checked\" disabled=\"disabled\">"), 168);
    EXPECT_EQ(Count(details, "<button disabled=\"disabled\""), 31);
    EXPECT_EQ(Valid(details), "");
}

TEST_F(ServerPagesNetns, DetailsGridByLanguageAndAPageWithoutModulesEndsWhole)
{
    qvweb::Registration bare;
    bare.name = "bare";
    auto first = qvweb::RegisterServer(bare, managerPort_);
    ASSERT_NE(first, nullptr);
    qvweb::Registration full;
    full.name = "full";
    full.tag[7] = 2;
    full.modules = {{2, "srv", "/usr/sbin/server"}};
    auto second = qvweb::RegisterServer(full, managerPort_);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(qvtest::WaitFor([&] { return !IdOf("bare").empty() && !IdOf("full").empty(); }));

    // No modules: title bar, properties and the module heading, whole.
    const std::string empty = Page("GETSERVERDETAILS=" + IdOf("bare")).body;
    EXPECT_NE(empty.find("Computer Name:</td><td width=\"80%\" nowrap>bare<"), std::string::npos) << empty;
    EXPECT_NE(empty.find(">Module Info</td>"), std::string::npos);
    EXPECT_EQ(empty.find("Plugin"), std::string::npos);
    EXPECT_EQ(empty.find("Weekly Schedule"), std::string::npos);
    EXPECT_EQ(Valid(empty), "");

    // Monday hours 16 to 23 only.
    tag_QvlSrvSchedule evenings{};
    evenings.Days[1] = 0x00FF0000u;
    ASSERT_TRUE(SetSchedule("full", evenings));
    const std::string english = Page("GETSERVERDETAILS=" + IdOf("full")).body;
    EXPECT_EQ(Count(english, "<th colspan=\"12\">AM</th><th colspan=\"12\">PM</th>"), 1) << english;
    std::vector<std::string> labels;
    static const std::regex hour("name=\"hour[0-9]+\">([0-9]+)</button>");
    for (auto it = std::sregex_iterator(english.begin(), english.end(), hour); it != std::sregex_iterator(); ++it)
        labels.push_back((*it)[1].str());
    EXPECT_EQ(labels, (std::vector<std::string>{"12", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12",
                                                "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
    for (int h = 0; h < 24; ++h)
        EXPECT_EQ(english.find("name=\"row1_" + std::to_string(h) + "\" type=\"checkbox\" checked") != std::string::npos,
                  h >= 16)
            << h;
    EXPECT_EQ(Count(english, "checked=\"checked\""), 8);
    EXPECT_EQ(Valid(english), "");

    // German: no AM/PM row, hours 1 to 24.
    const std::string german = Page("GETSERVERDETAILS=" + IdOf("full"), "alice", "DE").body;
    EXPECT_EQ(german.find("colspan=\"12\""), std::string::npos) << german;
    labels.clear();
    for (auto it = std::sregex_iterator(german.begin(), german.end(), hour); it != std::sregex_iterator(); ++it)
        labels.push_back((*it)[1].str());
    ASSERT_EQ(labels.size(), 24u);
    for (int h = 0; h < 24; ++h)
        EXPECT_EQ(labels[static_cast<std::size_t>(h)], std::to_string(h + 1));
    EXPECT_EQ(Valid(german), "");

    for (const char* value : {"1234", "%3Cb%3E_1", "0_0"}) {
        const std::string bad = Page(std::string("GETSERVERDETAILS=") + value).body;
        EXPECT_NE(bad.find("<h2>Information not available</h2>"), std::string::npos) << value << bad;
        EXPECT_EQ(bad.find("<b>"), std::string::npos);
        EXPECT_EQ(Valid(bad), "") << value;
    }
}

// The cases with real servers run apart, each starting three.
class ServerEditNetns : public ServerPagesNetns {};

// The edit page's job lists, moves, Reset and the save, as an administrator
// meets them through the web server.
TEST_F(ServerEditNetns, AnAdministratorEditsJobsAndTheSchedule)
{
    StartServers();
    if (HasFatalFailure())
        return;
    const std::string beta = IdOf("beta");
    const unsigned used = IdleJob("used");
    const unsigned other = IdleJob("other");
    const unsigned third = IdleJob("third");
    ASSERT_TRUE(AddJobServer(used, "beta"));
    ASSERT_TRUE(AddJobServer(third, "beta"));
    const Session admin = Open("admin");
    ASSERT_FALSE(admin.token.empty());

    // The list offers Settings to the administrator.
    const std::string list = Page("GETALLSERVERS=1", "admin", "EN", admin.jar).body;
    EXPECT_EQ(Count(list, "EDITSERVERATTRIBUTES="), 3) << list;

    // First display: the lists from the jobs, ascending, each item closed by ":".
    const Response first = Page("EDITSERVERATTRIBUTES=" + beta, "admin", "EN", admin.jar);
    const std::string assigned = Hex(std::min(used, third)) + ":" + Hex(std::max(used, third)) + ":";
    EXPECT_EQ(FormField(first.body, "serverJobAssignedList"), assigned) << first.body;
    EXPECT_EQ(FormField(first.body, "serverJobAvailableList"), Hex(other) + ":");
    EXPECT_NE(first.body.find("<option value=\"" + Hex(other) + "\">other-01</option>"), std::string::npos);
    EXPECT_EQ(Count(first.body, "<form"), 2);
    // The grid stands inside the edit form.
    const std::size_t grid = first.body.find("name=\"row0_0\"");
    EXPECT_LT(first.body.find("<form name=\"serverEdit\""), grid);
    EXPECT_LT(grid, first.body.find("</form>"));
    EXPECT_EQ(Valid(first.body), "");
    const std::string md5 = FormField(first.body, "md5");
    ASSERT_EQ(md5.size(), 32u);

    // Assign moves the job between the form's lists only.
    const std::string base = "EDITSERVERATTRIBUTES=" + beta + "&md5=" + md5;
    const auto edit = [&](const std::string& fields, Sent how = Sent::post) {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::istringstream in(base + "&" + fields);
        for (std::string item; std::getline(in, item, '&');)
            pairs.emplace_back(item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
        return Post(admin, pairs, how);
    };
    const Response assignedAll = edit("serverAssignJob=Assign&serverJobOpList=" + Hex(other) +
                                      "&serverJobAssignedList=" + assigned + "&serverJobAvailableList=" + Hex(other) + ":");
    const std::vector<unsigned> sorted = [&] {
        std::vector<unsigned> v{used, other, third};
        std::sort(v.begin(), v.end());
        return v;
    }();
    EXPECT_EQ(FormField(assignedAll.body, "serverJobAssignedList"), Hex(sorted[0]) + ":" + Hex(sorted[1]) + ":" +
                                                                     Hex(sorted[2]) + ":")
        << assignedAll.body;
    EXPECT_EQ(FormField(assignedAll.body, "serverJobAvailableList"), "");
    EXPECT_EQ(JobServers(other).count(beta), 0u) << "Assign reached the manager";
    // Remove moves it back.
    const Response removed = edit("serverRemoveJob=Remove&serverJobOpList=" + Hex(used) +
                                  "&serverJobAssignedList=" + assigned + "&serverJobAvailableList=" + Hex(other) + ":");
    EXPECT_EQ(FormField(removed.body, "serverJobAssignedList"), Hex(third) + ":");
    EXPECT_EQ(JobServers(used).at(beta), true);

    // Reset: the server leaves the job (the job log says so) and joins it
    // again at once.
    const std::string logBefore = client_->JobLog(used);
    const Response reset = edit("serverResetJob=Reset&serverJobOpList=" + Hex(used) + "&serverJobAssignedList=" +
                                assigned + "&serverJobAvailableList=" + Hex(other) + ":");
    EXPECT_EQ(reset.body.find("class=\"status\""), std::string::npos) << reset.body;
    EXPECT_EQ(FormField(reset.body, "serverJobAssignedList"), assigned);
    EXPECT_TRUE(qvtest::WaitFor([&] {
        const auto rows = JobServers(used);
        return rows.count(beta) == 1 && rows.at(beta);
    }));
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return client_->JobLog(used).find("beta", logBefore.size()) != std::string::npos; }))
        << client_->JobLog(used);

    // Apply: Sunday hour 0 only; "other" joins, "used" leaves.
    const Response saved = edit("save=Apply&row0_0=on&serverJobAssignedList=" + Hex(third) + ":" + Hex(other) +
                                ":&serverJobAvailableList=" + Hex(used) + ":");
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(Count(saved.body, "<!DOCTYPE"), 1) << saved.body;
    EXPECT_NE(saved.body.find("Module Info"), std::string::npos) << "the details page follows";
    EXPECT_EQ(saved.body.find("class=\"status\""), std::string::npos);
    EXPECT_EQ(Count(saved.body, "checked=\"checked\" disabled"), 1);
    EXPECT_EQ(Valid(saved.body), "");
    const tag_nrServer record = Record("beta");
    const std::uint32_t want[7] = {1, 0, 0, 0, 0, 0, 0};
    for (int d = 0; d < 7; ++d)
        EXPECT_EQ(record.ServerSchedule.Days[d], want[d]) << d;
    EXPECT_EQ(TreeSchedule("beta"), "<schedule>1,0,0,0,0,0,0</schedule>\n");
    EXPECT_TRUE(qvtest::WaitFor([&] {
        const auto a = JobServers(other), b = JobServers(used);
        return a.count(beta) == 1 && a.at(beta) && (b.count(beta) == 0 || !b.at(beta));
    })) << "other " << JobServers(other).size() << " used " << JobServers(used).size();
    EXPECT_EQ(JobServers(third).at(beta), true);
    // Queue control went back: another client takes it.
    EXPECT_TRUE(client_->Api()->RequestControl(false));
    client_->Api()->GrantControl(true);

    // The old digest no longer fits: the save is refused and changes nothing.
    const Response stale = edit("save=Apply&row3_3=on&serverJobAssignedList=" + Hex(third) +
                                ":&serverJobAvailableList=" + Hex(used) + ":" + Hex(other) + ":");
    EXPECT_NE(stale.body.find(kConflict), std::string::npos) << stale.body;
    // The lists stay as the user posted them.
    EXPECT_EQ(FormField(stale.body, "serverJobAvailableList"), Hex(used) + ":" + Hex(other) + ":");
    EXPECT_NE(FormField(stale.body, "md5"), md5);
    EXPECT_EQ(Valid(stale.body), "");
    EXPECT_EQ(Record("beta").ServerSchedule.Days[3], 0u);
    EXPECT_EQ(JobServers(other).at(beta), true);
}

TEST_F(ServerEditNetns, AnotherClientsScheduleChangeMakesTheSaveAConflict)
{
    StartServers();
    if (HasFatalFailure())
        return;
    const std::string id = IdOf("Alpha-1");
    const Session admin = Open("admin");
    const Response form = Page("EDITSERVERATTRIBUTES=" + id, "admin", "EN", admin.jar);
    const std::string md5 = FormField(form.body, "md5");
    ASSERT_EQ(md5.size(), 32u) << form.body;
    // Another client changes the schedule first.
    tag_QvlSrvSchedule other{};
    other.Days[2] = 0xFF;
    ASSERT_TRUE(SetSchedule("Alpha-1", other));
    const Response save = Post(admin, {{"EDITSERVERATTRIBUTES", id}, {"md5", md5}, {"save", "Apply"}, {"row0_0", "on"}});
    EXPECT_NE(save.body.find(kConflict), std::string::npos) << save.body;
    // The form shows the record as it is now.
    EXPECT_EQ(Count(save.body, "checked=\"checked\""), 8);
    EXPECT_NE(save.body.find("name=\"row2_7\" type=\"checkbox\" checked=\"checked\""), std::string::npos);
    const tag_nrServer record = Record("Alpha-1");
    EXPECT_EQ(record.ServerSchedule.Days[0], 0u);
    EXPECT_EQ(record.ServerSchedule.Days[2], 0xFFu);
    EXPECT_EQ(Valid(save.body), "");
}

// A server that stops and registers again while its form is open, on more
// memory and processors and at another address, has changed only what it
// reports about itself: the save goes through.
TEST_F(ServerEditNetns, AServerThatRegistersAgainUnderAnOpenFormLeavesTheSaveStanding)
{
    qvweb::Registration r;
    r.name = "moved";
    r.memory = 0x40000000u;
    r.memoryF = 1073741824.0f;
    r.cpus = 4;
    r.modules = {{2, "server", "/usr/sbin/server"}};
    auto fake = qvweb::RegisterServer(r, managerPort_);
    ASSERT_NE(fake, nullptr);
    ASSERT_TRUE(qvtest::WaitFor([&] { return Record("moved").SysInfo.NumCpus == 4; }));
    const std::string id = IdOf("moved");
    const Session admin = Open("admin");
    const Response form = Page("EDITSERVERATTRIBUTES=" + id, "admin", "EN", admin.jar);
    const std::string md5 = FormField(form.body, "md5");
    ASSERT_EQ(md5.size(), 32u) << form.body;

    ASSERT_TRUE(fake->Send(qvfake::kUnregister));
    ASSERT_TRUE(qvtest::WaitFor([&] { return Record("moved").CurStatus == 0; }));
    fake.reset();
    r.memory = 0x80000000u;
    r.memoryF = 2147483648.0f;
    r.cpus = 16;
    r.address = "127.0.0.2";
    fake = qvweb::RegisterServer(r, managerPort_);
    ASSERT_NE(fake, nullptr);
    ASSERT_TRUE(qvtest::WaitFor([&] { return Record("moved").SysInfo.NumCpus == 16; }));
    const tag_nrServer now = Record("moved");
    EXPECT_EQ(now.SysInfo.TotalMemory, 0x80000000u);
    EXPECT_STREQ(now.SysInfo.IPAddress, "127.0.0.2");
    EXPECT_EQ(IdOf("moved"), id);

    const Response saved =
        Post(admin, {{"EDITSERVERATTRIBUTES", id}, {"md5", md5}, {"save", "Apply"}, {"row0_0", "on"}});
    EXPECT_EQ(saved.body.find(kConflict), std::string::npos) << saved.body;
    EXPECT_NE(saved.body.find("Module Info"), std::string::npos) << "the details page follows";
    EXPECT_TRUE(qvtest::WaitFor([&] { return Record("moved").ServerSchedule.Days[0] == 1u; }));
}

// The rights table runs apart: it makes many requests.
class ServerRightsNetns : public ServerPagesNetns {};

// Rights: only an administrator's POST with the form token from a page of
// this server changes a server; every other request shows id 222 and sends
// nothing.
TEST_F(ServerRightsNetns, ServerChangesNeedAnAdministratorsPostWithTheToken)
{
    StartServersGammaAbsent();
    if (HasFatalFailure())
        return;
    const std::string beta = IdOf("beta"), gamma = IdOf("gamma-2");
    const unsigned job = IdleJob("rights");
    ASSERT_TRUE(AddJobServer(job, "beta"));
    // beta refuses the job (no server offers its plug-in) and the job log
    // names it once: that line comes before the checks below.
    ASSERT_TRUE(qvtest::WaitFor([&] { return client_->JobLog(job).find("beta") != std::string::npos; },
                                std::chrono::seconds(60)))
        << client_->JobLog(job);
    // A performance index to reset.
    const float index = Record("beta").PerfIndex;

    const std::vector<std::string> users{"admin", "alice", ""};
    for (const std::string& user : users) {
        const Session s = Open(user);
        SCOPED_TRACE(user.empty() ? std::string("no login") : user);
        const std::string md5 = FormField(Page("EDITSERVERATTRIBUTES=" + beta, user, "EN", s.jar).body, "md5");
        ASSERT_EQ(md5.size(), 32u);
        struct Action {
            const char* what;
            std::vector<std::pair<std::string, std::string>> fields;
        };
        const Action actions[] = {
            {"save", {{"EDITSERVERATTRIBUTES", beta}, {"md5", md5}, {"save", "Apply"}, {"row0_0", "on"},
                      {"serverJobAssignedList", ""}, {"serverJobAvailableList", Hex(job) + ":"}}},
            {"reset", {{"EDITSERVERATTRIBUTES", beta}, {"serverResetJob", "Reset"}, {"serverJobOpList", Hex(job)},
                       {"serverJobAssignedList", Hex(job) + ":"}}},
            {"RESETINDEX", {{"RESETINDEX", beta}}},
            {"DELSERVER", {{"DELSERVER", gamma}}},
        };
        for (const Action& action : actions) {
            for (const Sent how : {Sent::get, Sent::postWithoutToken, Sent::postFromElsewhere, Sent::post}) {
                if (how == Sent::post && user == "admin")
                    continue;  // the allowed case: the tests above and below
                SCOPED_TRACE(std::string(action.what) + " sent " + std::to_string(static_cast<int>(how)));
                const std::string logBefore = client_->JobLog(job);
                const Response r = Post(s, action.fields, how);
                ASSERT_EQ(r.status, 200);
                EXPECT_NE(r.body.find(kRefused), std::string::npos) << r.body;
                EXPECT_EQ(Valid(r.body), "");
                // Nothing reached the manager.
                EXPECT_EQ(Record("beta").ServerSchedule.Days[1], kScheduleAllHours);
                EXPECT_EQ(Servers().size(), 3u);
                EXPECT_EQ(JobServers(job).count(beta), 1u);
                // Reset would have taken beta off the job: the log names it.
                EXPECT_EQ(client_->JobLog(job).find("beta", logBefore.size()), std::string::npos);
            }
        }
        // Other users see empty control cells.
        const std::string list = Page("GETALLSERVERS=1", user, "EN", s.jar).body;
        if (user != "admin") {
            EXPECT_EQ(Count(list, "<td></td></tr>"), 3) << list;
            EXPECT_EQ(list.find("DELSERVER"), std::string::npos);
        }
    }
    EXPECT_EQ(Record("beta").PerfIndex, index);
}

// A stopped server first in a process of its own, as in the rights table.
class ServerDeleteNetns : public ServerPagesNetns {};

TEST_F(ServerDeleteNetns, AnAdministratorResetsAnIndexAndDeletesTheAbsentServer)
{
    StartServersGammaAbsent();
    if (HasFatalFailure())
        return;
    const std::string absent = IdOf("gamma-2"), idle = IdOf("beta");
    // A job that keeps one server busy: its row links to the job.
    const unsigned busy = client_->Submit("busy", "sleep 60", 1);
    ASSERT_NE(busy, 0xFFFFFFFFu) << client_->LastError();
    std::string busyName;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        for (const auto& [name, record] : Servers())
            if (record.CurrentJob == busy && record.CurStatus == 2)
                busyName = name;
        return !busyName.empty();
    }, std::chrono::seconds(60)));
    const Session admin = Open("admin");
    // Settings on every row, Delete only on the absent one.
    const std::string list = Page("GETALLSERVERS=1", "admin", "EN", admin.jar).body;
    EXPECT_EQ(Count(list, "EDITSERVERATTRIBUTES="), 3) << list;
    EXPECT_EQ(Count(list, "name=\"DELSERVER\""), 1);
    EXPECT_NE(list.find("name=\"DELSERVER\" value=\"" + absent + "\""), std::string::npos) << list;
    EXPECT_NE(list.find("color:black;\">Absent</td>"), std::string::npos);
    EXPECT_EQ(Valid(list), "");
    int busyRows = 0;
    for (const ListRow& row : ListRows(list)) {
        if (row.name != busyName)
            continue;
        ++busyRows;
        EXPECT_EQ(row.cells.rfind("<a href=\"/cgi-bin/webmonitor?LANG=EN&amp;MGRPORT=" + std::to_string(managerPort_) +
                                      "&amp;MGR=127.0.0.1&amp;GETJOBDETAILS=" + Hex(busy) +
                                      "\" class=\"jobLink\">busy</a></td>",
                                  0),
                  0u)
            << row.cells;
        EXPECT_NE(row.cells.find("background-color:green; font-weight: bold; font-size:11px; color:silver;\">Busy<"),
                  std::string::npos)
            << row.cells;
        // A busy server has no Delete button.
        EXPECT_EQ(row.cells.find("DELSERVER"), std::string::npos);
    }
    EXPECT_EQ(busyRows, 1) << busyName;

    EXPECT_NE(Post(admin, {{"DELSERVER", "1234"}}).body.find("Error: Invalid server handle"), std::string::npos);
    EXPECT_EQ(Servers().size(), 3u);

    const Response reset = Post(admin, {{"RESETINDEX", idle}});
    EXPECT_EQ(reset.body.find("class=\"status\""), std::string::npos) << reset.body;
    EXPECT_NE(reset.body.find("class=\"jLink\">beta</a>"), std::string::npos);
    EXPECT_NE(reset.body.find("Perf index:</td><td width=\"80%\" nowrap>0.0</td>"), std::string::npos) << reset.body;
    EXPECT_EQ(Valid(reset.body), "");

    const Response deleted = Post(admin, {{"DELSERVER", absent}});
    EXPECT_EQ(deleted.body.find("class=\"status\""), std::string::npos) << deleted.body;
    EXPECT_TRUE(qvtest::WaitFor([&] { return Servers().size() == 2u; }));
    EXPECT_EQ(Servers().count("gamma-2"), 0u);
    EXPECT_EQ(Valid(deleted.body), "");
    // Control went back each time: another client takes it.
    EXPECT_TRUE(client_->Api()->RequestControl(false));
    client_->Api()->GrantControl(true);
}

}  // namespace

namespace {

// In Chromium: the grid's column and row buttons toggle their boxes through
// the form that holds them, Apply saves, and the details page shows it.
TEST_F(ServerPagesNetns, ChromiumTogglesTheGridAndAppliesIt)
{
    qvweb::Registration r;
    r.name = "browsed";
    r.memoryF = 17179869184.0f;
    r.diskKiB = 52428800;
    r.plugins = {{"Command Line Tool", "runs command lines"}};
    r.modules = {{2, "server", "/usr/sbin/server"}, {1, "libqueuecore", "/usr/lib/libqueuecore.so"}};
    auto fake = qvweb::RegisterServer(r, managerPort_);
    ASSERT_NE(fake, nullptr);
    ASSERT_TRUE(qvtest::WaitFor([&] { return !IdOf("browsed").empty(); }));
    const std::string id = IdOf("browsed");

    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    const std::string base =
        "http://admin:" + qvweb::TestUsers().at("admin") + "@127.0.0.1:" + std::to_string(server_->port());
    const std::string shots = std::string(QV_TEST_BINARY_DIR) + "/screenshots/";
    std::filesystem::create_directories(shots);
    ASSERT_TRUE(browser.Open(base + Url("GETALLSERVERS=1", "admin"))) << browser.error();
    EXPECT_TRUE(browser.Screenshot(shots + "webmonitor_server_list.png"));

    ASSERT_TRUE(browser.Open(base + Url("EDITSERVERATTRIBUTES=" + id, "admin"))) << browser.error();
    EXPECT_TRUE(browser.Screenshot(shots + "webmonitor_server_edit.png"));
    // Hour 5's column (Sunday's box ticked: all seven off), then
    // Wednesday's row (its hour 0 ticked: all 24 off); neither posts.
    ASSERT_TRUE(browser.Click("button[name=hour5]")) << browser.error();
    ASSERT_TRUE(browser.Click("button[name=day3]")) << browser.error();
    EXPECT_EQ(Record("browsed").ServerSchedule.Days[3], kScheduleAllHours) << "a grid button posted the form";
    ASSERT_TRUE(browser.Click("input[name=save]")) << browser.error();
    const std::uint32_t without5 = kScheduleAllHours & ~(1u << 5);
    EXPECT_TRUE(qvtest::WaitFor([&] {
        const tag_nrServer record = Record("browsed");
        for (int d = 0; d < 7; ++d)
            if (record.ServerSchedule.Days[d] != (d == 3 ? 0u : without5))
                return false;
        return true;
    })) << server_->ErrorLog();
    // The browser shows the details page with the saved grid.
    const std::string details = browser.PageSource();
    EXPECT_NE(details.find(">Module Info<"), std::string::npos) << details;
    EXPECT_EQ(Count(details, "checked=\"checked\""), 6 * 23) << details;
    EXPECT_NE(details.find("name=\"row3_0\" type=\"checkbox\" disabled"), std::string::npos);
    EXPECT_TRUE(browser.Screenshot(shots + "webmonitor_server_details.png"));
}

}  // namespace

namespace {

// While another client holds queue control locked, a save and RESETINDEX
// send nothing and say why; once it lets go, the same form saves.
TEST_F(ServerPagesNetns, WithoutQueueControlNothingIsSent)
{
    qvweb::Registration r;
    r.name = "held";
    const auto fake = Register(r);
    const std::string id = IdOf("held");
    ASSERT_FALSE(id.empty());
    // A job name holding markup characters (the manager refuses < and >)
    // is shown as text in the job lists.
    const unsigned markup = IdleJob("Tom&Jerry's");
    const Session admin = Open("admin");
    const std::string form = Page("EDITSERVERATTRIBUTES=" + id, "admin", "EN", admin.jar).body;
    EXPECT_NE(form.find("<option value=\"" + Hex(markup) + "\">Tom&amp;Jerry&#39;s-01</option>"), std::string::npos)
        << form;
    EXPECT_EQ(Valid(form), "");
    const std::string md5 = FormField(form, "md5");
    ASSERT_EQ(md5.size(), 32u);

    nrManagerApi* other = client_->Api();
    ASSERT_TRUE(other->RequestControl(false));
    ASSERT_TRUE(other->LockControl(true));
    const std::vector<std::pair<std::string, std::string>> save{
        {"EDITSERVERATTRIBUTES", id}, {"md5", md5}, {"save", "Apply"}, {"row0_0", "on"}};
    const Response refused = Post(admin, save);
    EXPECT_NE(refused.body.find("Error: Queue control needed for requested operation."), std::string::npos)
        << refused.body;
    EXPECT_EQ(FormField(refused.body, "md5"), md5) << "the form comes back";
    EXPECT_EQ(Valid(refused.body), "");
    const Response index = Post(admin, {{"RESETINDEX", id}});
    EXPECT_NE(index.body.find("Error: Queue control needed for requested operation."), std::string::npos)
        << index.body;
    EXPECT_EQ(Record("held").ServerSchedule.Days[0], kScheduleAllHours);

    ASSERT_TRUE(other->LockControl(false));
    ASSERT_TRUE(other->GrantControl(true));
    const Response saved = Post(admin, save);
    EXPECT_EQ(saved.body.find("class=\"status\""), std::string::npos) << saved.body;
    EXPECT_TRUE(qvtest::WaitFor([&] { return Record("held").ServerSchedule.Days[0] == 1u; }));
}

}  // namespace

namespace {

TEST(ServerPagesWebTest, EditFormsRunInTheirNamespaces)
{
    ExpectPassInNamespaces("EditFormsNetns.*");
}

// The job, group and server edit forms as an administrator fills them in:
// what comes back after a list move or a refused save, the ranges of their
// numbers, and when a job's "Last updated" moves.
class EditFormsNetns : public ServerPagesNetns {
protected:
    void SetUp() override
    {
        ServerPagesNetns::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        admin_ = Open("admin");
        ASSERT_FALSE(admin_.token.empty());
    }

    // A post of the admin's with plain field values.
    Response Send(const std::vector<std::pair<std::string, std::string>>& fields)
    {
        std::vector<std::pair<std::string, std::string>> encoded;
        for (const auto& [name, value] : fields)
            encoded.emplace_back(name, encodeUrlComponent(value));
        return Post(admin_, encoded);
    }

    std::string JobForm(unsigned job)
    {
        return Page("EDITJOBATTRIBUTES=" + Hex(job), "admin", "EN", admin_.jar).body;
    }
    // The edit form's hidden fields of a job, with `fields` over them.
    std::vector<std::pair<std::string, std::string>> JobPost(const std::string& form, unsigned job,
                                                           std::vector<std::pair<std::string, std::string>> fields)
    {
        fields.insert(fields.begin(), {{"EDITJOBATTRIBUTES", Hex(job)},
                                       {"md5", FormField(form, "md5")},
                                       {"jobServersAssignedList", FormField(form, "jobServersAssignedList")},
                                       {"jobServersAvailableList", FormField(form, "jobServersAvailableList")},
                                       {"jobDependAssignedList", FormField(form, "jobDependAssignedList")},
                                       {"jobDependAvailableList", FormField(form, "jobDependAvailableList")}});
        return fields;
    }

    std::unique_ptr<nrCJob2010> StoredJob(unsigned handle)
    {
        auto job = std::make_unique<nrCJob2010>();
        EXPECT_TRUE(client_->Api()->GetJob(handle, *job));
        return job;
    }

    // The "Last updated" cell of a job's details page.
    std::string LastUpdated(unsigned job)
    {
        const std::string body = Page("GETJOBDETAILS=" + Hex(job), "admin", "EN", admin_.jar).body;
        static const std::regex cell("Last updated:</td><td width=\"80%\" nowrap>([^<]*)</td>");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(body, m, cell)) << body;
        return m.size() > 1 ? m[1].str() : "";
    }

    // Makes a group through the list page's form.
    void MakeGroup(const std::string& name)
    {
        Send({{"GETSERVERGROUP", "__NEWGROUP__"}, {"group", name}, {"save", "Add"}, {"md5", kGroupDigestBypass}});
        ASSERT_TRUE(qvtest::WaitFor([&] {
            nrCServerGroupCollection groups;
            nrCServerGroup group;
            return client_->Api()->GetServerGroups(groups) && groups.GetServerGroup(name.c_str(), group);
        }));
    }
    // The manager's group of that name.
    struct StoredGroupValues {
        int servers = 0;
        float weight = 0;
        bool migrate = false;
    };
    StoredGroupValues StoredGroup(const std::string& name)
    {
        nrCServerGroupCollection groups;
        nrCServerGroup group;
        EXPECT_TRUE(client_->Api()->GetServerGroups(groups));
        EXPECT_TRUE(groups.GetServerGroup(name.c_str(), group)) << name;
        return {static_cast<int>(group.Count()), group.GetWeight(), group.CanMigrate()};
    }

    Session admin_;
};

constexpr const char* kOutOfRange = "Error applying job properties.";

// A crafted save with a number outside its field's range is refused with
// the out-of-range message and changes nothing, the other fields of the
// same post included; the bounds themselves are taken.
TEST_F(EditFormsNetns, NumbersOutsideTheirRangeAreRefusedAndChangeNothing)
{
    const unsigned job = IdleJob("ranges");
    MakeGroup("Ranges");
    if (HasFatalFailure())
        return;
    const struct {
        const char* field;
        const char* value;
        bool taken;
    } jobCases[] = {
        {"jobPriority", "-7", false},          {"jobPriority", "500", false},
        {"jobPriority", "101", false},         {"jobPriority", "4294967296", false},
        {"jobServerLimit", "-1", false},       {"jobServerLimit", "2147483648", false},
        {"jobNotifyProgressNthTask", "4294967296", false},
        {"jobPriority", "0", true},            {"jobPriority", "100", true},
        {"jobServerLimit", "0", true},         {"jobServerLimit", "2147483647", true},
    };
    for (const auto& c : jobCases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        const auto before = StoredJob(job);
        const std::string description = std::string("typed with ") + c.field + " " + c.value;
        const std::string form = JobForm(job);
        std::vector<std::pair<std::string, std::string>> fields{
            {"save", "Apply"}, {"jobDescription", description}, {c.field, c.value}};
        if (std::string(c.field) != "jobPriority")
            fields.emplace_back("jobPriority", "40");
        const Response r = Send(JobPost(form, job, fields));
        const auto after = StoredJob(job);
        if (c.taken) {
            EXPECT_EQ(r.body.find(kOutOfRange), std::string::npos) << r.body;
            EXPECT_TRUE(qvtest::WaitFor([&] { return std::string(StoredJob(job)->Description()) == description; }));
            continue;
        }
        EXPECT_NE(r.body.find(kOutOfRange), std::string::npos) << r.body;
        // The form comes back with what was typed.
        EXPECT_NE(r.body.find(">" + description + "</textarea>"), std::string::npos) << r.body;
        EXPECT_STREQ(after->Description(), before->Description());
        EXPECT_EQ(after->Priority(), before->Priority());
        EXPECT_EQ(after->SrvLimitCount, before->SrvLimitCount);
        EXPECT_EQ(after->Job()->Alerts.NthTask, before->Job()->Alerts.NthTask);
    }

    const struct {
        const char* name;
        const char* weight;
        bool taken;
        float stored;
    } groupCases[] = {
        {"Ranges", "-1", false, 0},   {"Ranges", "100.5", false, 0}, {"Ranges", "inf", false, 0},
        {"Ranges", "nan", false, 0},  {"Ranges", "1e30", false, 0},
        {"Ranges", "0", true, 0.0f},  {"Ranges", "100", true, 100.0f}, {"Ranges", "low", true, 0.1f},
    };
    for (const auto& c : groupCases) {
        SCOPED_TRACE(std::string("weight=") + c.weight);
        const float before = StoredGroup("Ranges").weight;
        const bool migrate = StoredGroup("Ranges").migrate;
        const std::string form = Page("GETSERVERGROUP=Ranges", "admin", "EN", admin_.jar).body;
        const Response r = Send({{"GETSERVERGROUP", "Ranges"}, {"md5", FormField(form, "md5")}, {"save", "Apply"},
                                 {"group", "Ranges"}, {"migrate", migrate ? "0" : "1"}, {"weight", c.weight}});
        if (c.taken) {
            EXPECT_EQ(r.body.find(kOutOfRange), std::string::npos) << r.body;
            EXPECT_EQ(StoredGroup("Ranges").weight, c.stored);
            EXPECT_NE(StoredGroup("Ranges").migrate, migrate);
            continue;
        }
        EXPECT_NE(r.body.find(kOutOfRange), std::string::npos) << r.body;
        EXPECT_EQ(StoredGroup("Ranges").weight, before);
        EXPECT_EQ(StoredGroup("Ranges").migrate, migrate) << "the other settings of the post stay out too";
    }
    // A name longer than the form's 50 characters, likewise.
    const std::string form = Page("GETSERVERGROUP=Ranges", "admin", "EN", admin_.jar).body;
    const Response longName = Send({{"GETSERVERGROUP", "Ranges"}, {"md5", FormField(form, "md5")},
                                    {"save", "Apply"}, {"group", std::string(51, 'n')}, {"weight", "high"}});
    EXPECT_NE(longName.body.find(kOutOfRange), std::string::npos) << longName.body;
    EXPECT_NE(StoredGroup("Ranges").weight, 2.0f);
}

// Add and Remove under the lists of the three forms paint the form again
// with every value the user typed, and nothing reaches the manager; the
// form keeps the digest it started from, so a change another client made
// in between is still found at the save.
TEST_F(EditFormsNetns, ListMovesKeepWhatWasTyped)
{
    const unsigned job = IdleJob("typed");
    const unsigned other = IdleJob("other");
    MakeGroup("Typed");
    qvweb::Registration r;
    r.name = "typed-server";
    const auto fake = Register(r);
    const std::string server = IdOf("typed-server");
    ASSERT_FALSE(server.empty());

    // The job form.
    const std::string first = JobForm(job);
    const auto before = StoredJob(job);
    const Response moved = Send(JobPost(first, job, {{"addJobDepend", "Add"}, {"jobDependOpList", Hex(other)},
                                                     {"jobDescription", "typed <words>"}, {"jobPriority", "12"},
                                                     {"jobOverrideTaskBlocking", "on"}, {"jobServerLimit", "3"},
                                                     {"jobServerGroup", "Typed"}, {"jobNotifyEnable", "on"},
                                                     {"jobNotifyFailures", "on"}, {"jobNotifyProgressNthTask", "7"},
                                                     {"jobNotifyAlertEmailTo", "ops@example.org"}}));
    const std::string& page = moved.body;
    EXPECT_NE(page.find("name=\"jobDependAssignedList\" value=\"" + Hex(other) + ":\""), std::string::npos) << page;
    for (const std::string shown :
         {">typed &lt;words&gt;</textarea>", "<option selected>12</option>",
          "name=\"jobOverrideTaskBlocking\" type=\"checkbox\" checked>",
          "name=\"jobEnableTaskBlocking\" type=\"checkbox\">",
          "name=\"jobServerLimit\" type=\"text\" class=\"tField\" size=\"50\" value=\"3\"",
          "<option selected>Typed</option>", "name=\"jobNotifyEnable\" type=\"checkbox\" checked>",
          "name=\"jobNotifyFailures\" type=\"checkbox\" checked>",
          "name=\"jobNotifyProgressNthTask\" type=\"text\" class=\"tField\" size=\"50\" value=\"7\"",
          "name=\"jobNotifyAlertEmailTo\" type=\"text\" class=\"tField\" size=\"50\" value=\"ops@example.org\""})
        EXPECT_NE(page.find(shown), std::string::npos) << shown << "\n" << page;
    EXPECT_EQ(Count(page, "<option selected>"), 2) << "one priority, one group";
    EXPECT_EQ(FormField(page, "md5"), FormField(first, "md5"));
    EXPECT_EQ(Valid(page), "");
    const auto unchanged = StoredJob(job);
    EXPECT_STREQ(unchanged->Description(), before->Description());
    EXPECT_EQ(unchanged->Priority(), before->Priority());
    EXPECT_EQ(unchanged->Job()->DependCount, 0);

    // Another client changes the priority; the save of the moved form is a
    // conflict and changes nothing.
    ASSERT_TRUE(client_->Api()->RequestControl(false));
    const bool priority = client_->Api()->SetJobPriority(job, 77);
    client_->Api()->GrantControl(true);
    ASSERT_TRUE(priority);
    ASSERT_TRUE(qvtest::WaitFor([&] { return StoredJob(job)->Priority() == 77; }));
    std::vector<std::pair<std::string, std::string>> save{{"EDITJOBATTRIBUTES", Hex(job)},
                                                          {"md5", FormField(page, "md5")},
                                                          {"save", "Apply"},
                                                          {"jobDescription", "typed"},
                                                          {"jobPriority", "12"}};
    for (const char* list : {"jobServersAssignedList", "jobServersAvailableList", "jobDependAssignedList",
                             "jobDependAvailableList"})
        save.emplace_back(list, FormField(page, list));
    const Response conflict = Send(save);
    EXPECT_NE(conflict.body.find("Job settings have been modified by another session"), std::string::npos)
        << conflict.body;
    EXPECT_EQ(StoredJob(job)->Priority(), 77);
    EXPECT_EQ(StoredJob(job)->Job()->DependCount, 0);

    // The group form.
    const std::string groupForm = Page("GETSERVERGROUP=Typed", "admin", "EN", admin_.jar).body;
    const Response groupMoved =
        Send({{"GETSERVERGROUP", "Typed"}, {"md5", FormField(groupForm, "md5")}, {"addServerToGroup", "Add"},
              {"gServersOpList", server}, {"gServersAvailList", FormField(groupForm, "gServersAvailList")},
              {"gServersInList", FormField(groupForm, "gServersInList")}, {"group", "Retyped"}, {"migrate", "1"},
              {"suspend", "1"}, {"weight", "high"}});
    EXPECT_EQ(FormField(groupMoved.body, "gServersInList"), server + ":") << groupMoved.body;
    for (const char* shown : {"id=\"newGroupName\" value=\"Retyped\"",
                              "<select name=\"migrate\" class=\"tField\"><option value=\"1\" selected=\"selected\">",
                              "<select name=\"suspend\" class=\"tField\"><option value=\"1\" selected=\"selected\">",
                              "<option value=\"high\" selected=\"selected\">High</option>"})
        EXPECT_NE(groupMoved.body.find(shown), std::string::npos) << shown << "\n" << groupMoved.body;
    EXPECT_EQ(FormField(groupMoved.body, "md5"), FormField(groupForm, "md5"));
    EXPECT_EQ(FormField(groupMoved.body, "GETSERVERGROUP"), "Typed");
    EXPECT_EQ(Valid(groupMoved.body), "");
    const StoredGroupValues group = StoredGroup("Typed");
    EXPECT_EQ(group.servers, 0);
    EXPECT_FALSE(group.migrate);
    EXPECT_EQ(group.weight, 1.0f);

    // The server form: the schedule as the user left it.
    const std::string serverForm = Page("EDITSERVERATTRIBUTES=" + server, "admin", "EN", admin_.jar).body;
    const Response serverMoved =
        Send({{"EDITSERVERATTRIBUTES", server}, {"md5", FormField(serverForm, "md5")}, {"serverAssignJob", "Assign"},
              {"serverJobOpList", Hex(job)}, {"serverJobAssignedList", ""},
              {"serverJobAvailableList", FormField(serverForm, "serverJobAvailableList")}, {"row2_5", "on"},
              {"row6_23", "on"}});
    EXPECT_NE(FormField(serverMoved.body, "serverJobAssignedList").find(Hex(job)), std::string::npos)
        << serverMoved.body;
    EXPECT_EQ(Count(serverMoved.body, "checked=\"checked\""), 2) << serverMoved.body;
    EXPECT_NE(serverMoved.body.find("name=\"row2_5\" type=\"checkbox\" checked=\"checked\""), std::string::npos);
    EXPECT_EQ(FormField(serverMoved.body, "md5"), FormField(serverForm, "md5"));
    EXPECT_EQ(Record("typed-server").ServerSchedule.Days[2], kScheduleAllHours);
}

// "Last updated" is the time the job last changed: reading the job, and a
// save that changes nothing, leave it; a change moves it.
TEST_F(EditFormsNetns, LastUpdatedMovesOnlyWhenTheJobChanges)
{
    const unsigned job = IdleJob("stamped");
    const std::string first = LastUpdated(job);
    ASSERT_FALSE(first.empty());
    // The page shows seconds: let more than one pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(LastUpdated(job), first);

    const auto stored = StoredJob(job);
    const Response changed = Send(JobPost(JobForm(job), job, {{"save", "Apply"},
                                                              {"jobDescription", stored->Description()},
                                                              {"jobPriority", "61"},
                                                              {"jobNotifyProgressNthTask", "1"}}));
    EXPECT_NE(changed.body.find(">Task ID<"), std::string::npos) << changed.body;
    ASSERT_TRUE(qvtest::WaitFor([&] { return StoredJob(job)->Priority() == 61; }));
    std::string second;
    EXPECT_TRUE(qvtest::WaitFor([&] { return (second = LastUpdated(job)) != first; })) << first;

    // Apply with the form as it was drawn: every field as the job holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string form = JobForm(job);
    const auto now = StoredJob(job);
    std::vector<std::pair<std::string, std::string>> unchanged{
        {"save", "Apply"},
        {"jobDescription", now->Description()},
        {"jobPriority", std::to_string(now->Priority())},
        {"jobNotifyProgressNthTask", std::to_string(std::max(1, now->Job()->Alerts.NthTask))},
        {"jobServerLimit", std::to_string(now->SrvLimitCount)}};
    const std::uint32_t flags = now->Job()->Flags;
    const std::uint32_t alerts = now->Job()->Alerts.Flags;
    for (const auto& [box, on] : std::vector<std::pair<const char*, bool>>{
             {"jobUseAllServers", (flags & 4) != 0}, {"jobOverrideTaskBlocking", (flags & 0x800) != 0},
             {"jobEnableTaskBlocking", (flags & 0x1000) != 0}, {"jobNotifyEnable", now->Job()->Alerts.Enabled != 0},
             {"jobNotifyFailures", (alerts & 1) != 0}, {"jobNotifyProgress", (alerts & 2) != 0},
             {"jobNotifyCompletion", (alerts & 4) != 0}, {"jobNotifySendEmail", (alerts & 8) != 0}})
        if (on)
            unchanged.emplace_back(box, "on");
    const Response same = Send(JobPost(form, job, unchanged));
    EXPECT_NE(same.body.find(">Task ID<"), std::string::npos) << same.body;
    // The manager applies parts of a save from its queue of changes: give
    // them time to land before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(LastUpdated(job), second);
}

// The about page names the libraries the programs are built with, and only
// those: each one named is loaded by one of the programs.
TEST_F(EditFormsNetns, TheAboutTextNamesOnlyLibrariesTheProgramsLoad)
{
    const std::string body = Page("SHOWABOUTINFO=1", "admin", "EN", admin_.jar).body;
    const std::size_t list = body.find("libraries, each under its own licence:");
    ASSERT_NE(list, std::string::npos) << body;
    const std::string named = body.substr(list, body.find("</textarea>", list) - list);
    std::string loaded;
    for (const char* program : {"src/WebMonitor/webmonitor", "src/Linux/manager/manager", "src/Linux/server/server"}) {
        const std::string path = std::string(QV_TEST_BINARY_DIR) + "/" + program;
        const qvtest::ProgramRun run = qvtest::RunProgram("/usr/bin/ldd", {"ldd", path});
        EXPECT_EQ(run.status, 0) << path << run.err;
        loaded += run.out;
    }
    // Each library's name as the text gives it, and its file.
    const std::map<std::string, std::string> files{{"zlib", "libz.so"},
                                                   {"minizip", "libminizip.so"},
                                                   {"TinyXML", "libtinyxml.so"},
                                                   {"libuuid", "libuuid.so"},
                                                   {"Boost", "libboost_"}};
    static const std::regex entry("([A-Za-z][A-Za-z0-9+._-]*) \\(");
    int seen = 0;
    for (auto it = std::sregex_iterator(named.begin(), named.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1].str();
        ++seen;
        const auto file = files.find(name);
        ASSERT_NE(file, files.end()) << "the test does not know the library " << name;
        EXPECT_NE(loaded.find(file->second), std::string::npos) << name << " is named but no program loads it\n"
                                                                << loaded;
    }
    EXPECT_GE(seen, 1) << named;
}

}  // namespace

namespace {

TEST(ServerPagesWebTest, LayoutRunsInItsNamespaces)
{
    ExpectPassInNamespaces("LayoutNetns.*");
}

// Run in a page (and, through them, in its frames): what of the page's
// controls a user would find cut or broken, one line each; empty when
// nothing is. A control is cut when it runs out of its document's width or
// out of an ancestor that clips, or when its own text does not fit it; a
// button or link wraps when its text takes more than one line; a frame that
// does not scroll must be as tall as its content.
constexpr const char* kLayoutCheck = R"js(
const problems = [];
const label = (el) => el.tagName.toLowerCase() + (el.name ? '[name=' + el.name + ']' : '') + ' "' +
    (el.value || el.textContent || '').trim().slice(0, 40) + '"';
const lineCount = (el) => {
  const range = el.ownerDocument.createRange();
  range.selectNodeContents(el);
  const tops = new Set();
  for (const r of range.getClientRects())
    if (r.width > 0) tops.add(Math.round(r.top));
  return tops.size;
};
const check = (doc, where) => {
  const win = doc.defaultView;
  const root = doc.documentElement;
  if (root.scrollWidth > root.clientWidth + 1)
    problems.push(where + ': the page is ' + root.scrollWidth + ' px wide in a window of ' + root.clientWidth);
  for (const el of doc.querySelectorAll('button, input:not([type=hidden]), select, textarea, a')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || win.getComputedStyle(el).visibility === 'hidden')
      continue;
    if (r.left < -1 || r.right > root.clientWidth + 1)
      problems.push(where + ': ' + label(el) + ' runs out of the page at ' + Math.round(r.right) + ' px');
    const fixedText = el.tagName === 'BUTTON' || el.tagName === 'A' ||
        (el.tagName === 'INPUT' && (el.type === 'submit' || el.type === 'button'));
    if (fixedText && el.scrollWidth > el.clientWidth + 1 && el.tagName !== 'A')
      problems.push(where + ': ' + label(el) + ' cuts its text (' + el.scrollWidth + ' px in ' + el.clientWidth + ')');
    if ((el.tagName === 'BUTTON' || el.tagName === 'A') && lineCount(el) > 1)
      problems.push(where + ': ' + label(el) + ' wraps over ' + lineCount(el) + ' lines');
    for (let p = el.parentElement; p && p !== doc.body; p = p.parentElement) {
      const s = win.getComputedStyle(p);
      if (s.overflowX === 'visible' && s.overflowY === 'visible')
        continue;
      const q = p.getBoundingClientRect();
      if (r.left < q.left - 1 || r.right > q.right + 1 || r.top < q.top - 1 || r.bottom > q.bottom + 1) {
        problems.push(where + ': ' + label(el) + ' is cut by its ' + p.tagName.toLowerCase());
        break;
      }
    }
  }
  for (const frame of doc.querySelectorAll('iframe')) {
    const inner = frame.contentDocument;
    if (!inner || !inner.body)
      continue;
    const needed = inner.documentElement.scrollHeight;
    if (frame.getAttribute('scrolling') === 'no' && needed > frame.clientHeight + 1)
      problems.push(where + ': frame ' + frame.name + ' is ' + frame.clientHeight + ' px high for ' + needed +
                    ' px of content');
    check(inner, where + ' > ' + frame.name);
  }
};
check(document, 'page');
return problems.join('\n');
)js";

class LayoutNetns : public ServerPagesNetns {};

// The main page with its frames, the job list, a job's details and the
// server list, as an administrator sees them (every control shown) in a
// window 1 280 px wide, in each of the six languages: no control is cut or
// wraps inside, no page is wider than the window, and the search pane's
// frame is as tall as its row. Screenshots of the job list, the details and
// the server list go beside the build's others.
TEST_F(LayoutNetns, PagesFitTheWindowWithEveryControlWholeInEachLanguage)
{
    qvweb::Registration r;
    r.name = "render-node-with-a-long-name-01";
    r.memoryF = 17179869184.0f;
    r.diskKiB = 52428800;
    r.plugins = {{"Command Line Tool", "runs command lines"}};
    const auto fake = Register(r);
    ASSERT_FALSE(IdOf(r.name).empty());
    // A running job (Suspend), a suspended one (Resume), and a long name.
    const unsigned job = IdleJob("a-rather-long-job-name-for-the-layout");
    const unsigned held = IdleJob("held");
    ASSERT_TRUE(client_->Api()->RequestControl(false));
    const bool suspended = client_->Api()->SuspendJob(held, true);
    client_->Api()->GrantControl(true);
    ASSERT_TRUE(suspended);

    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    ASSERT_TRUE(browser.SetWindowSize(1280, 900)) << browser.error();
    const std::string base =
        "http://admin:" + qvweb::TestUsers().at("admin") + "@127.0.0.1:" + std::to_string(server_->port());
    const std::string shots = std::string(QV_TEST_BINARY_DIR) + "/screenshots/";
    std::filesystem::create_directories(shots);
    const struct {
        const char* name;
        std::string command;
        bool shot;
    } pages[] = {{"main", "", false},
                 {"job_list", "GETALLJOBS=1", true},
                 {"details", "GETJOBDETAILS=" + Hex(job), true},
                 {"server_list", "GETALLSERVERS=1", true}};
    for (const char* language : {"EN", "DE", "FR", "JP", "KO", "ZH"}) {
        for (const auto& page : pages) {
            SCOPED_TRACE(std::string(language) + " " + page.name);
            ASSERT_TRUE(browser.Open(base + Url(page.command, "admin", language))) << browser.error();
            const std::optional<std::string> width = browser.Execute("return String(window.innerWidth);");
            EXPECT_EQ(width.value_or(""), "1280");
            const std::optional<std::string> problems = browser.Execute(kLayoutCheck);
            ASSERT_TRUE(problems.has_value()) << browser.error();
            EXPECT_EQ(*problems, "");
            if (page.shot && std::string(language) != "FR")
                EXPECT_TRUE(browser.Screenshot(shots + "webmonitor_layout_" + page.name + "_" + language + ".png"));
        }
    }
}

}  // namespace
