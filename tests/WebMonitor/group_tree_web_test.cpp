// Server groups, the job details page and the archive as users meet them in
// a real installation: lighttpd runs the web monitor beside a running
// manager whose own node tree names the administrators (the monitor finds
// that tree by discovery inside the test's namespaces), with two running
// servers. An administrator makes a group in Chromium; the node tree and
// jobsubmit then see it. The pages' confirmations open as dialogs in every
// language, and dismissing them sends nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../e2e/job_client.h"
#include "../vennic/vennic_netns.h"
#include "browser_driver.h"
#include "language_texts.h"
#include "monitor_web_fixture.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_srvgroup.h"
#include "test_support.h"
#include "web_server.h"
#include "webmonitor_page_check.h"

namespace {

using namespace std::chrono_literals;

// The cases run in namespaces of their own, loopback multicast on, a few at
// a time (each starts a manager, servers, lighttpd and Chromium).
void ExpectPassInNamespace(const std::string& filter)
{
    qvweb::ExpectWebTestsPassInNamespace(filter, vnetns::loopbackSetup());
}

TEST(GroupTreeWebTest, GroupsRunInTheirNamespaces)
{
    ExpectPassInNamespace("GroupTreeNetns.*");
}

TEST(GroupTreeWebTest, ArchiveRunsInItsNamespaces)
{
    ExpectPassInNamespace("ArchiveTreeNetns.*");
}

TEST(GroupTreeWebTest, ConfirmationsInEnglishFrenchAndGermanRunInTheirNamespaces)
{
    ExpectPassInNamespace("*ConfirmationNetns.*/EN:*ConfirmationNetns.*/FR:*ConfirmationNetns.*/DE");
}

TEST(GroupTreeWebTest, ConfirmationsInJapaneseChineseAndKoreanRunInTheirNamespaces)
{
    ExpectPassInNamespace("*ConfirmationNetns.*/JP:*ConfirmationNetns.*/ZH:*ConfirmationNetns.*/KO");
}

// Waits that follow web requests allow for a busy machine: each request
// starts a CGI process and its clients.
bool Eventually(const std::function<bool()>& pred)
{
    return qvtest::WaitFor(pred, 30s);
}

std::string Hex(unsigned handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", handle);
    return text;
}

// An interface text as a browser shows it: its character references
// decoded, in UTF-8. The texts use decimal references and these names.
std::string Shown(const wchar_t* text)
{
    static const std::pair<const wchar_t*, std::uint32_t> kNamed[] = {
        {L"Eacute", 0xC9}, {L"Uuml", 0xDC},  {L"acirc", 0xE2}, {L"agrave", 0xE0}, {L"auml", 0xE4}, {L"eacute", 0xE9},
        {L"ecirc", 0xEA},  {L"egrave", 0xE8}, {L"ouml", 0xF6},  {L"szlig", 0xDF},  {L"uuml", 0xFC}, {L"amp", '&'}};
    std::string out;
    for (const wchar_t* p = text; *p != 0; ++p) {
        const wchar_t* end = *p == L'&' ? std::wcschr(p, L';') : nullptr;
        if (end != nullptr && p[1] == L'#' && end > p + 2) {
            qvtest::AppendUtf8(out, static_cast<std::uint32_t>(std::wcstoul(p + 2, nullptr, 10)));
            p = end;
            continue;
        }
        bool named = false;
        for (const auto& [name, code] : kNamed) {
            if (end != nullptr && std::wstring(p + 1, end) == name) {
                qvtest::AppendUtf8(out, code);
                p = end;
                named = true;
                break;
            }
        }
        if (!named)
            qvtest::AppendUtf8(out, static_cast<std::uint32_t>(*p));
    }
    return out;
}

struct Language {
    const char* code;
    LanguageMap (*build)();
    const char* headers;  // what every page of the language declares
};
constexpr Language kLanguages[] = {
    {"EN", buildLanguageMapEN, "Content-Language: en\r\nContent-Type: text/html; charset=iso-8859-1\r\n"},
    {"FR", buildLanguageMapFR, "Content-Language: fr\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"},
    {"DE", buildLanguageMapDE, "Content-Language: de\r\nContent-Type: text/html; charset=ISO-8859-2\r\n"},
    {"JP", buildLanguageMapJP, "Content-Language: ja\r\nContent-Type: text/html; charset=Shift_JIS\r\n"},
    {"ZH", buildLanguageMapZH, "Content-Language: zh\r\nContent-Type: text/html; charset=GB2312\r\n"},
    {"KO", buildLanguageMapKO, "Content-Language: ko\r\nContent-Type: text/html; charset=EUC-KR\r\n"}};

}  // namespace

// The manager's node tree names root and admin as its administrators; its
// node ports come from the test's block. Servers run beside it when a case
// starts them.
class TreeFixture : public qvweb::MonitorWebFixture {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        ASSERT_TRUE(qvweb::UseNodeTreeAdministrators(managerRoot_.path()));
        nodePort_ = qvtest::TestPort(8);
        MonitorWebFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(qvweb::AddTestAccounts());
        client_ = std::make_unique<qve2e::JobClient>(managerPort_);
        ASSERT_TRUE(client_->Connected()) << client_->LastError();
    }

    void TearDown() override
    {
        for (auto& server : servers_)
            if (server)
                server->Stop();
        servers_.clear();
    }

    struct Server {
        std::string id;    // as the monitor's pages name it
        std::string name;  // as the manager and its node tree name it
    };

    // Starts two server instances and waits until the manager lists both;
    // they come back in the manager's list order.
    std::vector<Server> StartServers()
    {
        const std::string root = managerRoot_.path() + "/";
        EXPECT_TRUE(qve2e::LayServer(root, 0, ""));
        // The second instance serves on its configured port lowered by one.
        EXPECT_TRUE(qve2e::LayServer(root, 1, qve2e::Config(managerPort_, qvtest::TestPort(21), "127.0.0.1")));
        servers_.push_back(std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kServer},
                                                          managerRoot_.file("server0.out")));
        servers_.push_back(std::make_unique<qve2e::Child>(
            root, std::vector<std::string>{qve2e::kServer, "-n", "1"}, managerRoot_.file("server1.out")));
        std::vector<Server> found;
        EXPECT_TRUE(qvtest::WaitFor([&] {
            nrCServerList list;
            if (!client_->Api()->GetServerList(list) || list.ListCount() < 2)
                return false;
            found.clear();
            for (int i = 0; i < list.ListCount(); ++i) {
                std::uint32_t words[2];
                std::memcpy(words, &list[i].Handle, sizeof words);
                found.push_back({std::to_string(words[0]) + "_" + std::to_string(words[1]), list[i].Name});
            }
            return true;
        }, 60s)) << qvtest::ReadFile(managerRoot_.file("server0.out"))
                 << qvtest::ReadFile(managerRoot_.file("server1.out"));
        return found;
    }

    // The node tree client against the manager's node port.
    qvtest::ProgramRun Tree(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"node_tree_client", "127.0.0.1:" + std::to_string(nodePort_)};
        argv.insert(argv.end(), args.begin(), args.end());
        return qvtest::RunProgram(qve2e::Bin("examples/node_tree_client"), argv);
    }

    // jobsubmit as alice against the node tree with the options given.
    qvtest::ProgramRun JobSubmit(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{"setpriv", "--reuid=alice", "--regid=alice", "--clear-groups",
                                      qvtest::ProgramFor("alice", QV_JOBSUBMIT_PATH), "-manager", "127.0.0.1", "-port", std::to_string(nodePort_)};
        argv.insert(argv.end(), options.begin(), options.end());
        return qvtest::RunProgram("/usr/bin/setpriv", argv);
    }

    // One suspended job per server of the group; the server names of the
    // success lines.
    std::vector<std::string> SubmitPerServer(const std::string& group, const std::string& jobName)
    {
        const qvtest::ProgramRun run =
            JobSubmit({"-jobName", jobName, "-group", group, "-perServer", "-suspended", "job.sh"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        static const std::regex line("Successfully submitted job [0-9]+ for Server ([^\n]+)\n");
        std::vector<std::string> names;
        for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), line); it != std::sregex_iterator(); ++it)
            names.push_back((*it)[1].str());
        return names;
    }

    struct GroupState {
        bool found = false;
        int servers = 0;
    };
    GroupState Group(const std::string& name)
    {
        nrCServerGroupCollection groups;
        EXPECT_TRUE(client_->Api()->GetServerGroups(groups));
        nrCServerGroup group;
        GroupState state;
        state.found = groups.GetServerGroup(name.c_str(), group);
        state.servers = state.found ? static_cast<int>(group.Count()) : 0;
        return state;
    }

    bool MakeGroup(const std::string& name)
    {
        nrCServerGroupCollection groups;
        nrCServerGroup group;
        if (!client_->Api()->GetServerGroups(groups) || !groups.AddServerGroup(name.c_str(), group) ||
            !client_->Api()->RequestControl(false))
            return false;
        const bool stored = client_->Api()->SetServerGroups(groups);
        client_->Api()->GrantControl(true);
        return stored && Group(name).found;
    }

    // One job of `user` through the client API; its handle once listed.
    unsigned SubmitAs(const std::string& user, const std::string& prefix)
    {
        const qvtest::ProgramRun run = qvtest::RunProgram(
            "/usr/bin/setpriv", {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                 qvtest::ProgramFor(user, qvtest::ToolPath("job_owner_tool")), "127.0.0.1", std::to_string(managerPort_), "1",
                                 prefix, "50", "Command Line Tool", "1", "true"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        unsigned handle = 0;
        std::istringstream(run.out) >> handle;
        EXPECT_TRUE(Eventually([&] { return State(handle).has_value(); }));
        return handle;
    }

    std::optional<unsigned short> State(unsigned handle) { return client_->State(handle); }

    std::vector<unsigned> Archived() { return client_->Archived(); }

    bool Archive(unsigned job)
    {
        return client_->ArchiveJob(job) && Eventually([&] { return !Archived().empty(); });
    }

    // A page of the fixture's manager in a language, logged in as `user`.
    std::string Url(const std::string& user, const std::string& language, const std::string& command) const
    {
        return "http://" + user + ":" + qvweb::TestUsers().at(user) + "@127.0.0.1:" + std::to_string(server_->port()) +
               "/cgi-bin/webmonitor?LANG=" + language + "&MGRPORT=" + std::to_string(managerPort_) +
               "&MGR=127.0.0.1&" + command;
    }

    // The POST requests the web server answered.
    int Posts() const
    {
        const std::string log = server_->AccessLog();
        int posts = 0;
        for (std::size_t at = log.find("POST "); at != std::string::npos; at = log.find("POST ", at + 1))
            ++posts;
        return posts;
    }

    static std::string Shots()
    {
        const std::string dir = std::string(QV_TEST_BINARY_DIR) + "/screenshots/";
        std::filesystem::create_directories(dir);
        return dir;
    }

    int nodePort_ = 0;
    std::unique_ptr<qve2e::JobClient> client_;
    std::vector<std::unique_ptr<qve2e::Child>> servers_;
};

class GroupTreeNetns : public TreeFixture {};
class ArchiveTreeNetns : public TreeFixture {};
class ConfirmationNetns : public TreeFixture, public ::testing::WithParamInterface<Language> {};

TEST_F(GroupTreeNetns, AdministratorMakesAGroupInChromiumThatTheTreeAndJobsubmitSee)
{
    if (!qvweb::BrowserDriver::Available())
        GTEST_SKIP() << "no browser on this machine";
    const std::vector<Server> servers = StartServers();
    ASSERT_EQ(servers.size(), 2u);
    ASSERT_NE(servers[0].name, servers[1].name);

    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    // Created from the list page: the new group's form with both servers
    // available, weight normal, both switches No.
    ASSERT_TRUE(browser.Open(Url("admin", "EN", "GETSERVERGROUPS=1"))) << browser.error();
    ASSERT_TRUE(browser.Type("#newGroupName", "Render")) << browser.error() << browser.PageSource();
    ASSERT_TRUE(browser.Click("form[name=AddServerGroup] input[name=save]")) << browser.error();
    ASSERT_TRUE(Eventually([&] { return browser.PageSource().find("id=\"addList\"") != std::string::npos; }))
        << browser.PageSource() << server_->ErrorLog();
    std::string page = browser.PageSource();
    EXPECT_TRUE(Group("Render").found) << page;
    EXPECT_NE(page.find("<option value=\"normal\" selected=\"selected\">Normal</option>"), std::string::npos) << page;
    for (const char* choice : {"migrate", "suspend"})
        EXPECT_NE(page.find(std::string("<select name=\"") + choice +
                            "\" class=\"tField\"><option value=\"1\">Yes</option><option value=\"0\" "
                            "selected=\"selected\">No</option>"),
                  std::string::npos)
            << choice;
    for (const Server& s : servers)
        EXPECT_NE(page.find("<option value=\"" + s.id + "\">"), std::string::npos) << s.id;

    // The first server moves into the group by the list buttons; saved.
    ASSERT_TRUE(browser.Click("#addList option[value=\"" + servers[0].id + "\"]")) << browser.error();
    ASSERT_TRUE(browser.Click("#addServerToGroup")) << browser.error();
    ASSERT_TRUE(Eventually([&] {
        return browser.PageSource().find("id=\"removeList\"><option value=\"" + servers[0].id + "\"") !=
               std::string::npos;
    })) << browser.PageSource();
    EXPECT_EQ(Group("Render").servers, 0) << "a list move reaches no manager";
    EXPECT_TRUE(browser.Screenshot(Shots() + "webmonitor_group_edit_admin.png"));
    ASSERT_TRUE(browser.Click("form[name=serverGroup] input[name=save]")) << browser.error();
    ASSERT_TRUE(Eventually([&] {
        return browser.PageSource().find(">Render</a></td><td>1</td><td>No</td><td>No</td><td>Normal</td>") !=
               std::string::npos;
    })) << browser.PageSource();
    EXPECT_EQ(Group("Render").servers, 1);

    // The node tree shows the group with its server, and jobsubmit makes
    // one job for it alone.
    qvtest::ProgramRun info = Tree({"get", "/servergroups/Render", "info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("<servers>" + servers[0].name + "</servers>"), std::string::npos) << info.out;
    EXPECT_EQ(SubmitPerServer("Render", "one"), std::vector<std::string>{servers[0].name});

    // The second server joins through the form: one job per member.
    ASSERT_TRUE(browser.Open(Url("admin", "EN", "GETSERVERGROUP=Render"))) << browser.error();
    ASSERT_TRUE(browser.Click("#addList option[value=\"" + servers[1].id + "\"]")) << browser.error();
    ASSERT_TRUE(browser.Click("#addServerToGroup")) << browser.error();
    ASSERT_TRUE(Eventually([&] {
        return browser.PageSource().find("<option value=\"" + servers[1].id + "\">") >
               browser.PageSource().find("id=\"removeList\"");
    })) << browser.PageSource();
    ASSERT_TRUE(browser.Click("form[name=serverGroup] input[name=save]")) << browser.error();
    ASSERT_TRUE(Eventually([&] { return Group("Render").servers == 2; })) << browser.PageSource();
    info = Tree({"get", "/servergroups/Render", "info"});
    EXPECT_NE(info.out.find("<servers>" + servers[0].name + "," + servers[1].name + "</servers>"), std::string::npos)
        << info.out;
    std::vector<std::string> members = SubmitPerServer("Render", "both");
    std::sort(members.begin(), members.end());
    std::vector<std::string> names{servers[0].name, servers[1].name};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(members, names);

    // bob, no administrator in the tree, gets the read-only form, and his
    // change sent with his own form token is refused.
    const std::string jar = clientRoot_.file("bob-jar");
    qvweb::Request bobForm{Link("GETSERVERGROUP=Render"), "bob"};
    bobForm.cookieJar = jar;
    const qvweb::Response form = server_->Fetch(bobForm);
    EXPECT_NE(form.body.find("readonly=\"readonly\""), std::string::npos) << form.body;
    EXPECT_EQ(form.body.find("name=\"save\""), std::string::npos);
    static const std::regex token("name=\"FORMTOKEN\" value=\"([0-9a-f]{32})\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(form.body, m, token)) << form.body;
    qvweb::Request change{"/cgi-bin/webmonitor", "bob"};
    change.method = "POST";
    change.body = "LANG=EN&MGRPORT=" + std::to_string(managerPort_) + "&MGR=127.0.0.1&FORMTOKEN=" + m[1].str() +
                  "&GETSERVERGROUP=Render&deleteGroup=Delete";
    change.cookieJar = jar;
    change.headers.push_back("Origin: " + server_->BaseUrl());
    const qvweb::Response refused = server_->Fetch(change);
    EXPECT_NE(refused.body.find("Error: Authentication needed for requested operation."), std::string::npos)
        << refused.body;
    EXPECT_EQ(Group("Render").servers, 2);

    // Deleting asks first; dismissed, nothing is sent.
    ASSERT_TRUE(browser.Open(Url("admin", "EN", "GETSERVERGROUPS=1"))) << browser.error();
    const int posts = Posts();
    ASSERT_TRUE(browser.Click("button[name=GETSERVERGROUP][value=Render]")) << browser.error();
    EXPECT_EQ(browser.DialogText(), "Are you sure you want to delete this server group?");
    ASSERT_TRUE(browser.DismissDialog());
    EXPECT_FALSE(qvtest::WaitFor([&] { return !Group("Render").found; }, 2s)) << "dismissing sent the command";
    EXPECT_EQ(Posts(), posts);
    ASSERT_TRUE(browser.Click("button[name=GETSERVERGROUP][value=Render]")) << browser.error();
    ASSERT_TRUE(browser.AcceptDialog());
    EXPECT_TRUE(Eventually([&] { return !Group("Render").found; })) << server_->AccessLog();
    EXPECT_TRUE(Eventually([&] { return Tree({"get", "/servergroups/Render", "info"}).status != 0; }));
}

// Every page of the monitor that the fixture can reach comes through the
// web server with its language's header lines and passes the validators.
// Every confirmation of the group list, the job details page and the archive
// opens as a dialog with its language's text (no translated text breaks the
// page's script); dismissed, none of them sends a request. The pages in
// Japanese and German are kept as screenshots for review.
TEST_P(ConfirmationNetns, DismissedConfirmationsSendNothing)
{
    if (!qvweb::BrowserDriver::Available())
        GTEST_SKIP() << "no browser on this machine";
    ASSERT_TRUE(MakeGroup("Render"));
    const unsigned job = SubmitAs("alice", "lang");
    const unsigned archived = SubmitAs("alice", "kept");
    ASSERT_TRUE(Archive(archived));
    ASSERT_TRUE(client_->Api()->SuspendJob(job, true));
    ASSERT_TRUE(Eventually([&] { return State(job) == 3; }));

    const Language& language = GetParam();
    const struct {
        const char* user;
        std::string command;
        const char* mark;  // a piece of the page itself
    } pages[] = {
        {"alice", "GETALLJOBS=1", "class=\"jobLink\">lang-01<"},
        {"alice", "GETJOBDETAILS=" + Hex(job), "name=\"JOB_DELETE\""},
        {"alice", "EDITJOBATTRIBUTES=" + Hex(job), "name=\"saveRestart\""},
        {"alice", "GETALLSERVERS=1", "<h2>"},
        {"alice", "SEARCHPANE=jobs", "name=\"predparam\""},
        {"admin", "GETSERVERGROUPS=1", "name=\"AddServerGroup\""},
        {"admin", "GETSERVERGROUP=Render", "name=\"serverGroup\""},
        {"alice", "GETARCHIVEJOBS=1", "name=\"ACTARCH\""},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.command);
        const qvweb::Response r = server_->Fetch(
            {"/cgi-bin/webmonitor?LANG=" + std::string(language.code) + "&MGRPORT=" + std::to_string(managerPort_) +
                 "&MGR=127.0.0.1&" + page.command,
             page.user});
        ASSERT_EQ(r.status, 200) << r.body << server_->ErrorLog();
        EXPECT_NE(r.headers.find(language.headers), std::string::npos) << r.headers;
        EXPECT_NE(r.body.find(page.mark), std::string::npos) << r.body;
        if (qvweb::ValidatorsAvailable()) {
            EXPECT_EQ(qvweb::ValidateDocument(r.body, clientRoot_.path()), "");
        }
    }

    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    const int posts = Posts();
    const std::string shots = Shots();
    const LanguageMap texts = language.build();
    const auto ask = [&](const std::string& selector, int key) {
        ASSERT_TRUE(browser.Click(selector)) << browser.error() << browser.PageSource();
        EXPECT_EQ(browser.DialogText(), Shown(texts.at(static_cast<LanguageKey>(key)))) << selector;
        ASSERT_TRUE(browser.DismissDialog());
    };
    const bool kept = std::string(language.code) == "JP" || std::string(language.code) == "DE";

    ASSERT_TRUE(browser.Open(Url("admin", language.code, "GETSERVERGROUPS=1"))) << browser.error();
    ask("button[name=GETSERVERGROUP][value=Render]", 219);
    if (kept) {
        EXPECT_TRUE(browser.Screenshot(shots + "webmonitor_group_list_" + language.code + ".png"));
        ASSERT_TRUE(browser.Open(Url("admin", language.code, "GETSERVERGROUP=Render"))) << browser.error();
        EXPECT_NE(browser.PageSource().find("name=\"serverGroup\""), std::string::npos) << browser.PageSource();
        EXPECT_TRUE(browser.Screenshot(shots + "webmonitor_group_form_" + language.code + ".png"));
    }

    ASSERT_TRUE(browser.Open(Url("alice", language.code, "GETJOBDETAILS=" + Hex(job)))) << browser.error();
    const std::string value = "][value=\"" + Hex(job) + "\"]";
    const std::pair<const char*, int> jobCommands[] = {
        {"JOB_ACTIVATE", 128}, {"JOB_RESTART", 132}, {"JOB_CLONE", 69}, {"JOB_ARCHIVE", 134}, {"JOB_DELETE", 136}};
    for (const auto& [command, key] : jobCommands)
        ask(std::string("button[name=") + command + value, key);
    if (kept) {
        EXPECT_TRUE(browser.Screenshot(shots + "webmonitor_job_details_" + language.code + ".png"));
    }

    ASSERT_TRUE(browser.Open(Url("alice", language.code, "GETARCHIVEJOBS=1"))) << browser.error();
    ask("button[name=ACTARCH][value=\"" + Hex(archived) + "\"]", 122);
    ask("button[name=DELARCH][value=\"" + Hex(archived) + "\"]", 124);
    if (kept) {
        EXPECT_TRUE(browser.Screenshot(shots + "webmonitor_archive_" + language.code + ".png"));
    }
    EXPECT_EQ(Posts(), posts) << server_->AccessLog();
    EXPECT_TRUE(Group("Render").found);
    EXPECT_EQ(State(job), 3);
    EXPECT_EQ(client_->Api()->GetJobCount(), 1);
    EXPECT_EQ(Archived(), std::vector<unsigned>{archived});
}

INSTANTIATE_TEST_SUITE_P(Languages, ConfirmationNetns, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.code); });

// Jobs reach the archive page by their completion setting (with the date
// they ended) and by the archive command of the job list, sent through the
// web server by their owner.
TEST_F(ArchiveTreeNetns, JobsArchivedOnCompletionAndFromTheListShowOnTheArchivePage)
{
    ASSERT_EQ(StartServers().size(), 2u);
    const qvtest::ProgramRun run =
        JobSubmit({"-jobName", "done", "-userRights", "-archive", "-numTasks", "2", "true"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    static const std::regex submitted("Successfully submitted job ([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, submitted)) << run.out;
    const unsigned completed = static_cast<unsigned>(std::stoul(m[1].str()));
    EXPECT_TRUE(qvtest::WaitFor([&] { return Archived() == std::vector<unsigned>{completed}; }, 60s))
        << qvtest::ReadFile(managerRoot_.file("server0.out"));

    // alice archives her waiting job from the list page's form.
    const unsigned listed = SubmitAs("alice", "listed");
    ASSERT_TRUE(client_->Api()->SuspendJob(listed, true));
    const std::string jar = clientRoot_.file("alice-jar");
    qvweb::Request list{Link("GETALLJOBS=1"), "alice"};
    list.cookieJar = jar;
    const qvweb::Response page = server_->Fetch(list);
    static const std::regex token("name=\"FORMTOKEN\" value=\"([0-9a-f]{32})\"");
    ASSERT_TRUE(std::regex_search(page.body, m, token)) << page.body;
    qvweb::Request archive{"/cgi-bin/webmonitor", "alice"};
    archive.method = "POST";
    archive.body = "LANG=EN&MGRPORT=" + std::to_string(managerPort_) + "&MGR=127.0.0.1&FORMTOKEN=" + m[1].str() +
                   "&JOB_ARCHIVE=" + Hex(listed);
    archive.cookieJar = jar;
    archive.headers.push_back("Origin: " + server_->BaseUrl());
    const qvweb::Response answer = server_->Fetch(archive);
    EXPECT_EQ(answer.body.find("class=\"status\""), std::string::npos) << answer.body;
    EXPECT_TRUE(Eventually([&] { return Archived().size() == 2; })) << answer.body;

    qvweb::Request shown{Link("GETARCHIVEJOBS=1"), "alice"};
    const qvweb::Response rows = server_->Fetch(shown);
    // The completed job with both dates; the one archived while it waited
    // without an end.
    const std::string date("[0-9]{2}/[0-9]{2}/[0-9]{4} at [0-9]{2}:[0-9]{2}:[0-9]{2} [AP]M");
    const std::regex done("<td>done</td><td>alice</td><td>[^<]*</td><td>Command Line Tool v.400</td><td>" +
                          date + "</td><td>" + date + "</td>");
    EXPECT_TRUE(std::regex_search(rows.body, done)) << rows.body;
    const std::regex waiting("<td>listed-01</td><td>alice</td><td>[^<]*</td><td>[^<]*</td><td>" + date +
                             "</td><td>Unknown</td>");
    EXPECT_TRUE(std::regex_search(rows.body, waiting)) << rows.body;
    EXPECT_NE(rows.body.find("name=\"ACTARCH\" value=\"" + Hex(completed) + "\""), std::string::npos);
}
