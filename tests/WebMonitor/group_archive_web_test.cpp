// The server group pages and the archive page against a running manager and
// server in the test's namespaces. The administrator's requests run the
// monitor object in this process with the administrator list given (the
// list the manager's node tree would publish), as a POST from a page of the
// web server with the form token; other users and the link round trips go
// through lighttpd.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../e2e/job_client.h"
#include "browser_driver.h"
#include "group_fields.h"
#include "html_text.h"
#include "md5_digest.h"
#include "monitor_web_fixture.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_srvgroup.h"
#include "test_support.h"
#include "web_server.h"
#include "webmonitor.h"
#include "webmonitor_page_check.h"

namespace {

using qvweb::Count;

TEST(GroupArchiveWebTest, RunsInItsNamespaces)
{
    // The pattern selects by fixture name, so tests in a fixture that is named differently would
    // not be run from here.
    qvweb::ExpectWebTestsPassInNamespace("GroupArchiveNetns.*");
}

TEST(GroupFieldsTest, WeightLevelsShownAndRead)
{
    // A key other than 0 belongs to exactly three weights: 2, 1 and 0.1. The last row shows that
    // the key needs the exact float while the number is rounded for display: 0.1000001 reads "0.1"
    // but has no key.
    const struct {
        float weight;
        int key;
        const char* number;
    } shown[] = {{2.0f, 193, "2"}, {1.0f, 194, "1"}, {0.1f, 195, "0.1"}, {1.5f, 0, "1.5"},
                 {3.0f, 0, "3"},   {0.3f, 0, "0.3"}, {0.1000001f, 0, "0.1"}};
    for (const auto& c : shown) {
        EXPECT_EQ(groupWeightKey(c.weight), c.key) << c.weight;
        EXPECT_EQ(groupWeightNumber(c.weight), c.number) << c.weight;
    }
    // The level words are matched with their case, so "High" is not "high". Text that is neither a
    // level nor a number gives 0.
    const struct {
        const char* text;
        float weight;
    } read[] = {{"high", 2.0f}, {"normal", 1.0f}, {"low", 0.1f}, {"2.5", 2.5f}, {"abc", 0.0f}, {"", 0.0f},
                {"High", 0.0f}};
    for (const auto& c : read)
        EXPECT_EQ(groupWeightFromRequest(c.text), c.weight) << c.text;
}

TEST(GroupFieldsTest, DigestChangesWithEveryFieldAndTakesTheMarker)
{
    // One group is altered field by field, and after each change its digest must differ from those
    // of all earlier states, not just from the last one.
    nrCServerGroupCollection groups;
    nrCServerGroup group;
    // The group object works on the collection's own entry, which is why groupIdentifier can find
    // it in the collection further down.
    ASSERT_TRUE(groups.AddServerGroup("Render", group));
    group.SetWeight(0.1f);
    std::vector<std::string> seen{groupDigest(group, 1)};
    const auto changed = [&](const char* what) {
        const std::string digest = groupDigest(group, 1);
        for (const std::string& before : seen)
            EXPECT_NE(digest, before) << what;
        seen.push_back(digest);
    };
    group.SetGroupName("Render2");
    changed("name");
    group.SetMigrate(true);
    changed("migrate");
    group.SetSuspendExisting(true);
    changed("suspend");
    tag_GMAC server{};
    server.mac[0] = 7;
    group.AddServer(server, "");
    changed("servers");
    // Both round to 0: the weight still counts in full.
    group.SetWeight(0.3f);
    changed("weight");
    // The identifier goes into the digest too, so the same settings under another identifier give
    // another digest. Identifiers are positions counted from 1, as the second group shows.
    EXPECT_NE(groupDigest(group, 2), groupDigest(group, 1)) << "identifier";
    EXPECT_EQ(groupIdentifier(groups, group), 1);
    nrCServerGroup second;
    ASSERT_TRUE(groups.AddServerGroup("Second", second));
    EXPECT_EQ(groupIdentifier(groups, second), 2);

    const std::string digest = groupDigest(group, 1);
    EXPECT_EQ(digest.size(), 32u);
    EXPECT_TRUE(verifyGroupDigest(group, 1, digest));
    // The marker is accepted in place of a digest whatever the group holds. It has to match whole:
    // with one more character it is refused, as are the empty text and the digest of an earlier
    // state.
    EXPECT_TRUE(verifyGroupDigest(group, 1, kGroupDigestBypass));
    EXPECT_EQ(std::string(kGroupDigestBypass).size(), 14u);
    for (const std::string& other : {std::string(), seen.front(), std::string(kGroupDigestBypass) + "x"})
        EXPECT_FALSE(verifyGroupDigest(group, 1, other)) << other;
}

// The manager fills in a submission date that a stored job lacks, so a
// year-0 date reaches the archive row only from a record such as this one.
TEST(ArchiveRowTest, YearZeroDatesReadUnknownInTheRowsLanguage)
{
    qvtest::ScratchDir dir("archive-row");
    char cwd[4096];
    // The working directory belongs to the whole process, so the starting one is kept here and
    // restored at the end for the tests that follow.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    qvweb::ScopedEnvironment env;
    env.Set("REMOTE_USER", "alice");
    // The braces set the record to zero, and the submission date is not filled in afterwards. That
    // leaves it with year 0, the case under test.
    tag_QvlArchJobList row{};
    row.Handle = 42;
    std::strcpy(row.Name, "shot");
    std::strcpy(row.User, "alice");
    std::strcpy(row.PlugName, "Batch Render");
    row.PlugVersion = 3;
    // The third number is the weekday, not the day: 2026, 3, 4, 5 means Thursday, March 5, which
    // English prints as 03/05/2026 and German as 05/03/2026. Hour 14 becomes 02 PM in English and
    // stays 14 in German.
    row.EndJob = tag_GTIME{2026, 3, 4, 5, 14, 7, 9, 0};
    const struct {
        const char* language;
        const char* cells;
        const char* unknown;
    } cases[] = {
        {"EN", "<td>Batch Render v.3</td><td>Unknown</td><td>03/05/2026 at 02:07:09 PM</td>", "<td>Unknown</td>"},
        {"DE", "<td>Batch Render Vers.3</td><td>Unbekannt</td><td>05/03/2026 um 14:07:09</td>", "<td>Unbekannt</td>"},
    };
    std::FILE* out = std::tmpfile();
    for (const auto& c : cases) {
        webmonitor monitor("webmonitor", out);
        // The administrator list names root alone, so alice gets her buttons as the owner of the
        // job and through no other right.
        monitor.setAdministratorInfo("<info><administrators>root</administrators></info>");
        RequestVariables variables{{"LANG", c.language}};
        monitor.init(variables);
        const std::string first = monitor.archiveRow(0, row);
        // The row index starts at 0 but the classes count from 1: index 0 is ODD and index 1 is
        // EVEN.
        EXPECT_EQ(first.rfind("<tr class=\"ODD\"><td>shot</td><td>alice</td>", 0), 0u) << first;
        EXPECT_NE(first.find(c.cells), std::string::npos) << first;
        // The owner's commands, on the handle's eight digits.
        EXPECT_NE(first.find("name=\"ACTARCH\" value=\"0000002A\""), std::string::npos) << first;
        EXPECT_NE(first.find("name=\"DELARCH\" value=\"0000002A\""), std::string::npos) << first;
        // Both dates unset; another user's row carries no commands.
        tag_QvlArchJobList other = row;
        // With the completion date cleared as well, both date cells must read unknown, which is
        // why the count below is 2.
        other.EndJob = tag_GTIME{};
        std::strcpy(other.User, "bob");
        const std::string second = monitor.archiveRow(1, other);
        EXPECT_EQ(second.rfind("<tr class=\"EVEN\">", 0), 0u) << second;
        EXPECT_EQ(Count(second, c.unknown), 2) << second;
        EXPECT_EQ(second.find("ACTARCH"), std::string::npos) << second;
    }
    // The monitors of both rounds write to the same temporary file, so it is closed only after the
    // loop.
    std::fclose(out);
    ASSERT_EQ(::chdir(cwd), 0);
}

std::string Hex(unsigned handle)
{
    char text[16];
    // Handles appear in the pages as eight upper-case hexadecimal digits filled with zeros, so 42
    // becomes 0000002A.
    std::snprintf(text, sizeof text, "%08X", handle);
    return text;
}

std::string Field(const std::string& body, const std::string& name)
{
    // The two attributes must stand next to each other in this order, and the first match wins.
    // The value comes back as it stands in the page, still HTML-escaped. A missing field and an
    // empty one both give an empty text. The name goes into the pattern as it is, so it must hold
    // no regular expression characters.
    const std::regex field("name=\"" + name + "\" value=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(body, m, field) ? m[1].str() : "";
}

constexpr const char* kRefused = "Error: Authentication needed for requested operation.";
// The monitor compares the cookie with the form field, so a fixed text serves as the token as long
// as Run sends it in both places.
const std::string kToken(32, 'c');

// How a request reaches the monitor.
struct Sender {
    // The defaults together describe a request that may change things. A refusal case replaces the
    // field it is about and keeps the rest, so the refusal can be traced to that field.
    std::string user = "admin";
    // This is the list handed to the monitor, separate from the user: with user "alice" and the
    // list "root", alice has no more than an owner's rights.
    std::string administrators = "admin";
    std::string method = "POST";
    bool token = true;
    // This has to agree with the HTTP_HOST that Run sets, port included, or the change is refused
    // as foreign.
    std::string origin = "http://127.0.0.1:8080";
};

// Changes go through Run, which drives a monitor object in this process, while their effect is
// read back over client_, a connection of its own to the manager. A page that merely claims
// success therefore does not pass.
class GroupArchiveNetns : public qvweb::MonitorWebFixture {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        // The manager names "admin" among its administrators too: it checks
        // each change of a job again, whatever the monitor was told.
        ASSERT_TRUE(qvweb::UseNodeTreeAdministrators(managerRoot_.path()));
        // The order matters: the administrators are written to the manager's directory before the
        // base class sets up, and the client connects to the manager's port after that.
        MonitorWebFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, and so does a
        // skip. Without this check the lines below would go on without a working base.
        if (HasFatalFailure() || IsSkipped())
            return;
        client_ = std::make_unique<qve2e::JobClient>(managerPort_);
        ASSERT_TRUE(client_->Connected()) << client_->LastError();
        // The configuration is written to the directory that Run makes current before it creates
        // the monitor.
        ASSERT_TRUE(qvtest::WriteFile(cgi_.file("monitorCGI.cfg"), MonitorConfig()));
    }

    // The monitor run in this process for one request variable, with the
    // other variables of the request; the whole response.
    std::string Run(const std::string& command, const std::string& value, RequestVariables variables,
                    const Sender& sender = {})
    {
        // Working directory and environment stand in for what a web server would give a CGI
        // process. Both are in place before the monitor is constructed, and the directory is put
        // back once the output has been read.
        char here[4096];
        EXPECT_NE(::getcwd(here, sizeof here), nullptr);
        EXPECT_EQ(::chdir(cgi_.path().c_str()), 0);
        qvweb::ScopedEnvironment env;
        env.Set("NW_ROOT_CONFIG", clientRoot_.path() + "/root/");
        env.Set("NW_ROOT_PATH", clientRoot_.path() + "/root/");
        env.Set("REQUEST_METHOD", sender.method);
        env.Set("HTTP_HOST", "127.0.0.1:8080");
        env.Set("HTTP_ORIGIN", sender.origin);
        // The cookie is sent in every case. With sender.token false just the FORMTOKEN variable is
        // missing, so such a request has a cookie token with nothing to match it.
        env.Set("HTTP_COOKIE", "FORM-TOKEN=" + kToken);
        env.Set("REMOTE_USER", sender.user);
        std::FILE* out = std::tmpfile();
        {
            // The inner block ends the monitor's life before the file is read, so output written
            // as late as its destructor is still part of the response.
            webmonitor monitor("webmonitor", out);
            monitor.setAdministratorInfo("<info><administrators>" + sender.administrators +
                                         "</administrators></info>");
            // The map was passed by value, so these entries do not reach the caller's copy. The
            // command is added to it as well, since in a real request it is one of the variables.
            variables["LANG"] = "EN";
            variables["MGR"] = "127.0.0.1";
            variables["MGRPORT"] = std::to_string(managerPort_);
            if (sender.token)
                variables["FORMTOKEN"] = kToken;
            variables[command] = value;
            monitor.init(variables);
            monitor.setLanguage(1);
            EXPECT_TRUE(monitor.processCgiVariable(command, value));
        }
        const std::string text = qvweb::TakeOutput(out);
        EXPECT_EQ(::chdir(here), 0);
        // The HTTP header lines before the document are dropped. If there is no DOCTYPE, find
        // returns npos; min turns that into the text's length and the result is empty, where
        // substr with npos would throw.
        return text.substr(std::min(text.find("<!DOCTYPE"), text.size()));
    }

    // The manager's group of that name, read through the client API.
    struct GroupState {
        // When this is false the other fields keep their defaults and say nothing about the
        // manager, so tests check it before relying on them.
        bool found = false;
        int servers = 0;
        float weight = 0;
        bool migrate = false;
        bool suspend = false;
    };
    GroupState Group(const std::string& name)
    {
        nrCServerGroupCollection groups;
        EXPECT_TRUE(client_->Api()->GetServerGroups(groups));
        nrCServerGroup group;
        GroupState state;
        state.found = groups.GetServerGroup(name.c_str(), group);
        if (state.found) {
            state.servers = group.Count();
            state.weight = group.GetWeight();
            state.migrate = group.CanMigrate();
            state.suspend = group.CanSuspendExisting();
        }
        return state;
    }

    std::vector<std::string> GroupNames()
    {
        nrCServerGroupCollection groups;
        client_->Api()->GetServerGroups(groups);
        unsigned count = 0;
        // The array belongs to the caller until it is handed to ReleaseServerGroups. The names are
        // copied into strings first, so they outlive it.
        nrCServerGroup* all = groups.GetServerGroups(count);
        std::vector<std::string> names;
        for (unsigned i = 0; i < count; ++i)
            names.emplace_back(all[i].GetGroupName());
        nrCServerGroupCollection::ReleaseServerGroups(all);
        return names;
    }

    // The id text of the one server registered with the manager.
    std::string StartServer()
    {
        const std::string root = managerRoot_.path() + "/";
        EXPECT_TRUE(qve2e::LayServer(root, 0, ""));
        // The process object is kept in a member, so the server lasts beyond this method and stays
        // available to the rest of the test.
        server_child_ = std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kServer},
                                                       managerRoot_.file("server.out"));
        std::string id;
        // A started process is not yet a registered server, so the manager's list is polled for up
        // to 30 seconds. On a timeout the server's own output is printed, which usually tells more
        // than the empty list.
        EXPECT_TRUE(qvtest::WaitFor([&] {
            nrCServerList list;
            if (!client_->Api()->GetServerList(list) || list.ListCount() < 1)
                return false;
            const tag_GMAC handle = list[0].Handle;
            // The handle's eight bytes are read as two 32-bit numbers in the machine's byte order
            // and joined by an underscore. On a little-endian machine the bytes 7, 0, 0, 0, 0, 0,
            // 0, 0 give "7_0". This is the form the pages use for a server.
            std::uint32_t words[2];
            std::memcpy(words, &handle, sizeof words);
            id = std::to_string(words[0]) + "_" + std::to_string(words[1]);
            return true;
        }, std::chrono::seconds(30))) << qvtest::ReadFile(managerRoot_.file("server.out"));
        return id;
    }

    // One job of `user` (an account of the namespace) through the client
    // API; its handle once the manager lists it.
    unsigned SubmitAs(const std::string& user, const std::string& prefix, const std::string& plugin)
    {
        // The tool runs under the account itself, so the job is submitted by that user and not by
        // the account running the tests. Switching needs root rights, and because the same name is
        // passed for user and group, the account needs a group of its own name.
        const qvtest::ProgramRun run = qvtest::RunProgram(
            "/usr/bin/setpriv", {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                 qvtest::ProgramFor(user, qvtest::ToolPath("job_owner_tool")), "127.0.0.1", std::to_string(managerPort_), "1",
                                 prefix, "50", plugin, "1", "true"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // The tool prints the handle in decimal. If the output holds no number the handle is 0,
        // and the wait below then reports the failure.
        unsigned handle = 0;
        std::istringstream(run.out) >> handle;
        EXPECT_TRUE(qvtest::WaitFor([&] {
            unsigned short state = 0;
            return client_->Api()->GetJobState(handle, &state);
        }));
        return handle;
    }

    // Archives the jobs and waits until the archive holds them all.
    bool ArchiveJobs(const std::vector<unsigned>& jobs)
    {
        // The first job the manager refuses ends the loop, and the jobs before it stay archived.
        for (const unsigned job : jobs)
            if (!client_->ArchiveJob(job))
                return false;
        // The count covers the whole archive, including jobs put there earlier, so the comparison
        // is meaningful when the archive was empty before the call.
        return qvtest::WaitFor([&] { return Archived().size() >= jobs.size(); });
    }

    std::vector<unsigned> Archived() { return client_->Archived(); }

    void Validate(const std::string& page)
    {
        // Without validators on the machine the page goes unchecked and the test continues; it is
        // not reported as skipped. An empty result means the document is valid.
        if (qvweb::ValidatorsAvailable())
            EXPECT_EQ(qvweb::ValidateDocument(page, clientRoot_.path()), "") << page;
    }

    // Members are destroyed in reverse order and before those of the base class: first the
    // server's process object, then the client connection, then this directory.
    qvtest::ScratchDir cgi_{"cgi"};
    std::unique_ptr<qve2e::JobClient> client_;
    std::unique_ptr<qve2e::Child> server_child_;
};

// The steps build on one another: group Render keeps its server, weight and flags from step to
// step, so moving or removing one changes what the later ones must expect.
TEST_F(GroupArchiveNetns, AdministratorCreatesFillsSavesAndDeletesAGroup)
{
    const std::string server = StartServer();
    ASSERT_FALSE(server.empty());

    // Reading needs neither a POST nor a token, so the list is fetched with a plain GET.
    const std::string empty = Run("GETSERVERGROUPS", "1", {}, Sender{.method = "GET", .token = false});
    EXPECT_NE(empty.find("name=\"AddServerGroup\""), std::string::npos) << empty;
    EXPECT_NE(empty.find("<h2>No server groups on manager</h2>"), std::string::npos);
    // A group that is yet to be created has no state to take a digest of, so the form for adding
    // one carries the marker instead.
    EXPECT_EQ(Field(empty, "md5"), kGroupDigestBypass);
    Validate(empty);

    // Created from the list page's form: the new group's form.
    std::string page = Run("GETSERVERGROUP", "__NEWGROUP__", {{"group", "Render"}, {"save", "Add"},
                                                             {"md5", kGroupDigestBypass}});
    EXPECT_TRUE(Group("Render").found) << page;
    // Messages are shown in an element of class "status"; its absence means the request went
    // through without complaint.
    EXPECT_EQ(page.find("class=\"status\""), std::string::npos) << page;
    EXPECT_NE(page.find("<option value=\"normal\" selected=\"selected\">Normal</option>"), std::string::npos);
    EXPECT_NE(page.find("<select name=\"migrate\" class=\"tField\"><option value=\"1\">Yes</option><option "
                        "value=\"0\" selected=\"selected\">No</option>"),
              std::string::npos);
    // List texts end with a colon after the last item too, so one server reads as its id plus ":".
    EXPECT_EQ(Field(page, "gServersAvailList"), server + ":");
    EXPECT_EQ(Field(page, "gServersInList"), "");
    EXPECT_NE(page.find("<option value=\"" + server + "\">"), std::string::npos);
    Validate(page);

    // Add Server moves the server between the form's lists only.
    page = Run("GETSERVERGROUP", "Render", {{"addServerToGroup", "Add Server"}, {"gServersOpList", server},
                                            {"gServersAvailList", server + ":"}, {"md5", Field(page, "md5")}});
    // The lists live in the form's hidden fields between requests. They must be sent along with
    // each step, and the manager learns of them on Apply.
    EXPECT_EQ(Field(page, "gServersInList"), server + ":") << page;
    EXPECT_EQ(Field(page, "gServersAvailList"), "");
    EXPECT_EQ(Group("Render").servers, 0) << "a list move reaches no manager";

    // Apply: the server joins, the settings are stored.
    const std::string digest = Field(page, "md5");
    // The digest comes from the page after the list move. Nothing was stored in between, so it
    // still describes the manager's group and the save is accepted.
    page = Run("GETSERVERGROUP", "Render", {{"save", "Apply"}, {"md5", digest}, {"group", "Render"},
                                            {"gServersInList", server + ":"}, {"migrate", "1"},
                                            {"suspend", "0"}, {"weight", "1.5"}});
    GroupState state = Group("Render");
    EXPECT_EQ(state.servers, 1) << page;
    EXPECT_TRUE(state.migrate);
    EXPECT_FALSE(state.suspend);
    // 1.5 has an exact binary form, so comparing floats for equality is sound here.
    EXPECT_EQ(state.weight, 1.5f);
    // The group list follows a save: 1 server, Yes, No, 1.5.
    EXPECT_NE(page.find(">Render</a></td><td>1</td><td>Yes</td><td>No</td><td>1.5</td>"), std::string::npos)
        << page;
    Validate(page);
    // A weight that is no level: a fourth option, selected.
    const std::string weighted = Run("GETSERVERGROUP", "Render", {});
    EXPECT_NE(weighted.find("<option value=\"normal\">Normal</option><option value=\"low\">Low</option><option "
                            "value=\"1.5\" selected=\"selected\">1.5</option></select>"),
              std::string::npos)
        << weighted;
    EXPECT_EQ(Field(weighted, "gServersInList"), server + ":");

    // Another session changed the weight: the stale form is refused and
    // painted anew from the manager's group.
    nrCServerGroupCollection groups;
    ASSERT_TRUE(client_->Api()->GetServerGroups(groups));
    nrCServerGroup render;
    ASSERT_TRUE(groups.GetServerGroup("Render", render));
    // The digest is taken before the weight changes, so it is what a form opened at that moment
    // would carry. After the change it no longer fits.
    const std::string fresh = groupDigest(render, groupIdentifier(groups, render));
    render.SetWeight(2.0f);
    // A client has to hold control to store groups. It is given back right after, so the monitor's
    // next request does not meet this connection still holding it.
    ASSERT_TRUE(client_->Api()->RequestControl(false));
    ASSERT_TRUE(client_->Api()->SetServerGroups(groups));
    client_->Api()->GrantControl(true);
    page = Run("GETSERVERGROUP", "Render", {{"save", "Apply"}, {"md5", fresh}, {"group", "Render"},
                                            {"weight", "low"}});
    EXPECT_NE(page.find("Error: Server Group settings have been modified by another session"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<option value=\"high\" selected=\"selected\">High</option>"), std::string::npos);
    // The refused form asked for "low". The weight is still the other session's 2, so nothing of
    // the stale form was stored.
    EXPECT_EQ(Group("Render").weight, 2.0f);

    // Renames: onto another group's name, and empty; the other settings
    // still apply.
    Run("GETSERVERGROUP", "__NEWGROUP__", {{"group", "Other"}, {"save", "Add"}});
    const struct {
        const char* name;
        const char* weight;
        const char* message;
        // The weight expected afterwards. The bad name is turned down, but the weight sent with it
        // takes effect: "normal" stores 1 and "0.3" stores 0.3.
        float stored;
    } renames[] = {{"Other", "normal", "Cannot rename the group because the group already exists.", 1.0f},
                   {"", "0.3", "Name must be specified.", 0.3f}};
    for (const auto& c : renames) {
        // The form is fetched anew in each round, because the weight stored in the round before
        // has changed the digest.
        const std::string form = Run("GETSERVERGROUP", "Render", {});
        page = Run("GETSERVERGROUP", "Render", {{"save", "Apply"}, {"md5", Field(form, "md5")}, {"group", c.name},
                                                {"weight", c.weight}});
        EXPECT_NE(page.find("<div class=\"status\"><p>" + std::string(c.message)), std::string::npos) << page;
        EXPECT_TRUE(Group("Render").found);
        EXPECT_EQ(Group("Render").weight, c.stored) << c.weight;
    }
    // The rename forms sent neither "migrate" nor a server list. The missing flag was stored as
    // No, though it was Yes before, while the missing list left the one server in the group.
    EXPECT_NE(Run("GETSERVERGROUPS", "1", {}).find(">Render</a></td><td>1</td><td>No</td><td>No</td><td>0.3</td>"),
              std::string::npos);
    // A rename that fits.
    page = Run("GETSERVERGROUP", "Other", {{"save", "Apply"}, {"md5", Field(Run("GETSERVERGROUP", "Other", {}), "md5")},
                                           {"group", "Renamed"}, {"weight", "high"}});
    // The renamed group keeps its place in the order, and no entry with the old name remains.
    EXPECT_EQ(GroupNames(), (std::vector<std::string>{"Render", "Renamed"})) << page;

    // Creation of an existing name and of an empty name; a name the
    // manager lacks.
    page = Run("GETSERVERGROUP", "__NEWGROUP__", {{"group", "Render"}, {"save", "Add"}});
    // Creating a name that exists is answered with the existing group's form and a message, and no
    // second entry is made, as the count of 2 below confirms.
    EXPECT_NE(page.find("The group already exists; editing current group."), std::string::npos) << page;
    EXPECT_NE(page.find("name=\"serverGroup\""), std::string::npos);
    page = Run("GETSERVERGROUP", "__NEWGROUP__", {{"group", ""}, {"save", "Add"}});
    EXPECT_NE(page.find("Name must be specified."), std::string::npos) << page;
    page = Run("GETSERVERGROUP", "Nowhere", {});
    EXPECT_NE(page.find("Server group was not found on manager."), std::string::npos) << page;
    EXPECT_EQ(GroupNames().size(), 2u);

    // Deleting from the list page's form.
    const std::string list = Run("GETSERVERGROUPS", "1", {});
    // The button itself carries the command and the group's name, and the hidden field beside it
    // turns the request into a deletion.
    EXPECT_NE(list.find("<input type=\"hidden\" name=\"deleteGroup\" value=\"Delete\"><button type=\"submit\" "
                        "name=\"GETSERVERGROUP\" value=\"Renamed\""),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("GP_popupConfirmMsg('Are you sure you want to delete this server group?')"),
              std::string::npos);
    // No md5 is sent, and the group is deleted all the same: the digest guards saves, not
    // deletions.
    page = Run("GETSERVERGROUP", "Renamed", {{"deleteGroup", "Delete"}});
    EXPECT_EQ(GroupNames(), std::vector<std::string>{"Render"}) << page;
    Validate(page);
}

TEST_F(GroupArchiveNetns, ChangesRefusedWithoutRightsTokenPostOrOrigin)
{
    // The group is created by an allowed sender first, so the refused requests have something they
    // could really change.
    Run("GETSERVERGROUP", "__NEWGROUP__", {{"group", "Render"}, {"save", "Add"}});
    ASSERT_TRUE(Group("Render").found);
    const struct {
        const char* why;
        Sender sender;
    } refusals[] = {
        {"no administrator", Sender{.user = "bob"}},
        {"no login", Sender{.user = ""}},
        {"GET", Sender{.method = "GET"}},
        {"no form token", Sender{.token = false}},
        {"foreign Origin", Sender{.origin = "http://evil.example:8080"}},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.why);
        // The form is fetched by the same sender, since reading is open to all of them. Its digest
        // is current, so the save is turned down for the sender and not for being stale.
        const std::string form = Run("GETSERVERGROUP", "Render", {}, c.sender);
        std::string page = Run("GETSERVERGROUP", "Render", {{"save", "Apply"}, {"md5", Field(form, "md5")},
                                                            {"group", "Taken"}, {"weight", "high"}},
                               c.sender);
        EXPECT_NE(page.find(kRefused), std::string::npos) << page;
        page = Run("GETSERVERGROUP", "Render", {{"deleteGroup", "Delete"}}, c.sender);
        EXPECT_NE(page.find(kRefused), std::string::npos) << page;
        page = Run("GETSERVERGROUP", "__NEWGROUP__", {{"group", "Sneaky"}, {"save", "Add"}}, c.sender);
        EXPECT_NE(page.find(kRefused), std::string::npos) << page;
        // The three requests tried to rename, delete and create. Together with the weight check,
        // this comparison would reveal if one of them had taken effect in spite of its message.
        EXPECT_EQ(GroupNames(), std::vector<std::string>{"Render"});
        EXPECT_EQ(Group("Render").weight, 1.0f);
    }
    // The read-only form and list of a user who is no administrator.
    const Sender bob{.user = "bob", .method = "GET", .token = false};
    const std::string form = Run("GETSERVERGROUP", "Render", {}, bob);
    EXPECT_NE(form.find("<td width=\"40%\" nowrap>Group Name</td>"), std::string::npos) << form;
    EXPECT_NE(form.find("id=\"newGroupName\" value=\"Render\" size=\"50\" maxlength=\"50\" readonly=\"readonly\">"),
              std::string::npos);
    // Without administrator rights the form is still shown, but the name is read-only and the save
    // button is gone. The list likewise loses its add and delete parts and keeps the Settings
    // link.
    EXPECT_EQ(form.find("name=\"save\""), std::string::npos);
    const std::string list = Run("GETSERVERGROUPS", "1", {}, bob);
    EXPECT_EQ(list.find("AddServerGroup"), std::string::npos);
    EXPECT_EQ(list.find("deleteGroup"), std::string::npos);
    EXPECT_NE(list.find(">Settings</a>"), std::string::npos);
}

TEST_F(GroupArchiveNetns, GroupNamesEscapedThroughLinksAndForms)
{
    // The name has the characters that are special in HTML text, in quoted attributes and in
    // links, so leaving out one of the encodings breaks a check below.
    const std::string name = "R&D <\"x\"> 'q'";
    Run("GETSERVERGROUP", "__NEWGROUP__", {{"group", name}, {"save", "Add"}});
    ASSERT_TRUE(Group(name).found);
    // Through the web server as a user: the list's link leads to the form.
    const qvweb::Response list = server_->Fetch(qvweb::Request{Link("GETSERVERGROUPS=1"), "bob"});
    EXPECT_NE(list.body.find(">R&amp;D &lt;&quot;x&quot;&gt; &#39;q&#39;</a>"), std::string::npos) << list.body;
    EXPECT_EQ(list.body.find(name), std::string::npos);
    static const std::regex link("<a href=\"([^\"]*GETSERVERGROUP=[^\"]*)\" target=\"_self\" class=\"jobLink\">");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list.body, m, link)) << list.body;
    std::string href = m[1].str();
    // Inside the attribute the link is HTML-escaped, and a browser would undo that before
    // following it. Turning "&amp;" back suffices, since the special characters of the name are
    // percent-encoded.
    for (std::size_t at; (at = href.find("&amp;")) != std::string::npos;)
        href.replace(at, 5, "&");
    EXPECT_NE(href.find("GETSERVERGROUP=R%26D%20%3C%22x%22%3E%20%27q%27"), std::string::npos) << href;
    const qvweb::Response form = server_->Fetch(qvweb::Request{href, "bob"});
    // The form must hold the name HTML-escaped exactly once. An extra round of encoding on the way
    // through the link would show here as "%26" or "&amp;amp;".
    EXPECT_EQ(Field(form.body, "GETSERVERGROUP"), "R&amp;D &lt;&quot;x&quot;&gt; &#39;q&#39;") << form.body;
    EXPECT_EQ(form.body.find("Server group was not found"), std::string::npos);
    Validate(list.body);
    Validate(form.body);
    // The administrator's save of that form keeps the name.
    const std::string page = Run("GETSERVERGROUP", name, {{"save", "Apply"}, {"md5", Field(form.body, "md5")},
                                                           {"group", name}, {"weight", "low"}});
    // The digest came from bob's page and is accepted in the administrator's save, so it depends
    // on the group and not on who fetched the form.
    EXPECT_EQ(page.find("class=\"status\""), std::string::npos) << page;
    EXPECT_EQ(Group(name).weight, 0.1f);
}

TEST_F(GroupArchiveNetns, ArchiveRowsAndCommandsByOwnerOrAdministrator)
{
    // The accounts have to exist before SubmitAs, which switches to them by name.
    ASSERT_TRUE(qvweb::AddTestAccounts());
    const unsigned a1 = SubmitAs("alice", "shot", "<b>Paint</b>");
    const unsigned a2 = SubmitAs("alice", "comp", "Command Line Tool");
    const unsigned b1 = SubmitAs("bob", "Tom & Jerry", "Command Line Tool");
    ASSERT_TRUE(ArchiveJobs({a1, a2, b1}));
    const auto archived = [&] { return Archived(); };

    // With root as the sole administrator, what alice sees and may do rests on owning the job.
    const Sender alice{.user = "alice", .administrators = "root"};
    std::string page = Run("GETARCHIVEJOBS", "1", {}, alice);
    // Three jobs make rows 1 and 3 ODD and row 2 EVEN.
    EXPECT_EQ(Count(page, "<tr class=\"ODD\">"), 2) << page;
    EXPECT_EQ(Count(page, "<tr class=\"EVEN\">"), 1);
    EXPECT_NE(page.find("<td>shot-01</td><td>alice</td><td>*</td><td>&lt;b&gt;Paint&lt;/b&gt; v.400</td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<td>Tom &amp; Jerry-01</td><td>bob</td>"), std::string::npos);
    // Jobs archived before they ended have no completion date.
    EXPECT_EQ(Count(page, " AM</td><td>Unknown</td>") + Count(page, " PM</td><td>Unknown</td>"), 3) << page;
    for (const unsigned own : {a1, a2})
        EXPECT_NE(page.find("name=\"ACTARCH\" value=\"" + Hex(own) + "\""), std::string::npos) << own;
    EXPECT_EQ(page.find("value=\"" + Hex(b1) + "\""), std::string::npos) << "no commands on bob's job";
    EXPECT_NE(page.find("GP_popupConfirmMsg('Are you sure that you want to delete this archive?')"),
              std::string::npos);
    Validate(page);
    const std::string anonymous = Run("GETARCHIVEJOBS", "1", {}, Sender{.user = ""});
    EXPECT_EQ(anonymous.find("name=\"ACTARCH\""), std::string::npos);

    // Refused: another user, a GET, a foreign origin; the archive keeps the job.
    const struct {
        const char* why;
        Sender sender;
        // Tells whether the page must show the refusal text. A wrong user gets it; a GET or a
        // foreign origin is not carried out either, but its page comes without that text.
        bool message;
    } refusals[] = {{"other user", Sender{.user = "bob", .administrators = "root"}, true},
                    {"no login", Sender{.user = "", .administrators = "root"}, true},
                    {"GET", Sender{.user = "alice", .administrators = "root", .method = "GET"}, false},
                    {"foreign Origin", Sender{.user = "alice", .administrators = "root", .origin = "http://x:1"},
                     false}};
    for (const auto& c : refusals) {
        for (const char* command : {"ACTARCH", "DELARCH"}) {
            page = Run(command, Hex(a1), {}, c.sender);
            EXPECT_EQ(page.find(kRefused) != std::string::npos, c.message) << c.why << page;
        }
        // The count is taken after both commands, so neither activating nor deleting may have
        // removed a job from the archive.
        EXPECT_EQ(archived().size(), 3u) << c.why;
    }

    // The owner brings a job back; an administrator deletes another's.
    page = Run("ACTARCH", Hex(a1), {}, alice);
    EXPECT_EQ(page.find("class=\"status\""), std::string::npos) << page;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        unsigned short state = 0;
        return client_->Api()->GetJobState(a1, &state);
    })) << "back in the queue";
    // An archived job's folder is named after its handle in eight hexadecimal digits, a space and
    // the job's name, here unescaped with its "&".
    const std::string kept = managerRoot_.path() + "/Network/Archive/" + Hex(b1) + " Tom & Jerry-01";
    // The file must be seen to exist before the deletion; otherwise its absence afterwards would
    // prove nothing.
    ASSERT_TRUE(qvtest::WaitFor([&] { return std::filesystem::exists(kept + "/.creator"); })) << kept;
    page = Run("DELARCH", Hex(b1), {}, Sender{.user = "admin", .administrators = "admin"});
    EXPECT_EQ(page.find("class=\"status\""), std::string::npos) << page;
    // The job a1 went back to the queue and b1 was deleted, which leaves a2.
    EXPECT_EQ(archived(), std::vector<unsigned>{a2});
    // The whole folder goes, the job's creator facts too.
    EXPECT_FALSE(std::filesystem::exists(kept)) << kept;
    EXPECT_NE(page.find("value=\"" + Hex(a2) + "\""), std::string::npos) << "the page after the command";
    // A job the archive no longer holds.
    page = Run("DELARCH", Hex(b1), {}, Sender{.user = "admin", .administrators = "admin"});
    EXPECT_NE(page.find("Unable to delete the archived job."), std::string::npos) << page;
}

TEST_F(GroupArchiveNetns, ChromiumAsksBeforeArchiveCommandsAndShowsThePages)
{
    if (!qvweb::BrowserDriver::Available())
        GTEST_SKIP() << "no browser on this machine";
    ASSERT_TRUE(qvweb::AddTestAccounts());
    const unsigned job = SubmitAs("alice", "Tom's shot", "Command Line Tool");
    ASSERT_TRUE(ArchiveJobs({job}));
    Run("GETSERVERGROUP", "__NEWGROUP__", {{"group", "R&D <\"lab\">"}, {"save", "Add"}});
    Run("GETSERVERGROUP", "__NEWGROUP__", {{"group", "Render"}, {"save", "Add"}});

    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    // The login is part of the address, so the browser signs in as alice, the owner of the job,
    // without being asked for a password.
    const std::string base = "http://alice:" + qvweb::TestUsers().at("alice") + "@127.0.0.1:" +
                             std::to_string(server_->port());
    ASSERT_TRUE(browser.Open(base + Link("GETARCHIVEJOBS=1"))) << browser.error();
    // Name and value together pick the button of this very job.
    const std::string remove = "button[name=DELARCH][value=\"" + Hex(job) + "\"]";
    ASSERT_TRUE(browser.Click(remove)) << browser.error() << browser.PageSource();
    EXPECT_EQ(browser.DialogText(), "Are you sure that you want to delete this archive?");
    ASSERT_TRUE(browser.DismissDialog());
    // The wait is meant to run out: the archive must not become empty within two seconds. A single
    // look right after the dismissal could come before a wrongly sent command had taken effect.
    EXPECT_FALSE(qvtest::WaitFor([&] { return Archived().empty(); }, std::chrono::seconds(2)))
        << "dismissing sent the command";
    const std::string dir = std::string(QV_TEST_BINARY_DIR) + "/screenshots/";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(browser.Screenshot(dir + "webmonitor_archive.png"));
    const std::string activate = "button[name=ACTARCH][value=\"" + Hex(job) + "\"]";
    ASSERT_TRUE(browser.Click(activate)) << browser.error();
    EXPECT_EQ(browser.DialogText(), "Are you sure that you want to activate this archive?");
    ASSERT_TRUE(browser.AcceptDialog());
    // The command runs in a CGI process of its own: allow for a busy machine.
    const auto busy = std::chrono::seconds(30);
    EXPECT_TRUE(qvtest::WaitFor([&] { return Archived().empty(); }, busy)) << server_->AccessLog();
    // The queue answering for the handle again shows that the job was brought back; an empty
    // archive alone would fit a deletion too.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        unsigned short state = 0;
        return client_->Api()->GetJobState(job, &state);
    }, busy)) << "back in the queue";

    // The group list and a group's form, reached by its link.
    ASSERT_TRUE(browser.Open(base + Link("GETSERVERGROUPS=1"))) << browser.error();
    const std::string list = browser.PageSource();
    // The browser writes the page out from its own tree, where quotes in text stay plain. In an
    // attribute value they become "&quot;", which is the form expected after the click.
    EXPECT_NE(list.find("R&amp;D &lt;\"lab\"&gt;"), std::string::npos) << list;
    EXPECT_TRUE(browser.Screenshot(dir + "webmonitor_group_list.png"));
    // The selector fits the links of both groups, and the one followed is that of the group
    // created first.
    ASSERT_TRUE(browser.Click("a.jobLink")) << browser.error();
    // The click starts loading another page, so the source is polled until the form with the name
    // in its field is there.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return browser.PageSource().find("value=\"R&amp;D &lt;&quot;lab&quot;&gt;\"") != std::string::npos;
    }, busy)) << browser.PageSource();
    EXPECT_TRUE(browser.Screenshot(dir + "webmonitor_group_form.png"));
}

}  // namespace
