// nodemeta and nodebrowse as users meet them: lighttpd runs them as an
// unprivileged account behind basic authentication, in the test's
// namespaces, against the toy plug-in's tree; requests come through curl.
// The node server sees the signed-in web user; changing requests need a
// POST from a page of this server; per-user files belong to the programs'
// account and to nobody else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "cgi_web_fixture.h"

using cgitest::WellFormed;
using qvtest::TestPort;

namespace {

// Markup a browser would run if an answer carried it raw.
const char* const kScript = "<script xmlns=\"http://www.w3.org/1999/xhtml\">document.title='ran'</script>";

// Each test gets its own node tree, discovery, daemon and web server. Members are destroyed in
// reverse order of declaration: the web server goes first, then its client folder, the daemon and
// discovery, and the tree last. Keep that order when adding a member that another one depends on.
class CgiWebNetns : public testing::Test {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        // The root node's info stream names the administrators, so alice passes the isAdmin test
        // below and bob does not.
        tree.put("/", "", "root", "ROOT", {{"info", "<info><administrators>root,alice</administrators></info>"}});
        // The name holds "<", ">", "&" and double quotes, which the browsing test expects back
        // escaped. The state "waiting" is what refused changes must leave in place.
        tree.put("j1", "root", "Job <1> & \"co\"", "JOB", {{"state", "waiting"}});
        tree.put("g1", "root", "group", "SERVERGROUP", {{"info", "<group n='1'/>"}});
        // The same markup stands in the name and in both streams, so whichever of them a reading
        // mode returns, the escaping test has something to find.
        tree.put("s1", "root", kScript, "SERVER", {{"info", kScript}, {"xmlDetails", kScript}});
        discovery = std::make_unique<cgitest::Discovery>(TestPort(0));
        daemon = std::make_unique<ToyDaemon>(TestPort(0));
        // Discovery, the daemon and the host parameter all use TestPort(0), so the requests name
        // the server started here.
        host = "127.0.0.1:" + std::to_string(TestPort(0));

        server = cgitest::StartWebServer(clientRoot);
        // A fatal failure in SetUp keeps the test body from running, which is why the tests use
        // server without checking it.
        ASSERT_NE(server, nullptr);
    }

    // The origin is a parameter because the tests vary it: server->BaseUrl() stands for a page of
    // this server, another address for a foreign site.
    qvweb::Response Post(const std::string& program, const std::string& body, const std::string& user,
                         const std::string& origin)
    {
        return cgitest::PostForm(*server, program, body, user, origin);
    }
    // The tree holds no node "x". The modes asked through this query, getUser and isAdmin, answer
    // all the same.
    std::string Query(const std::string& mode) const { return "?host=" + host + "&nodeId=x&mode=" + mode; }

    cgitest::TreePlugIn tree;
    std::unique_ptr<cgitest::Discovery> discovery;
    std::unique_ptr<ToyDaemon> daemon;
    std::string host;
    qvtest::ScratchDir clientRoot{"client"};
    std::unique_ptr<qvweb::WebServer> server;
};

}  // namespace

TEST(CgiWebTest, RunsInItsNamespaces)
{
    // The filter has to match the fixture's name. After a rename of CgiWebNetns it would no longer
    // select the tests below.
    cgitest::ExpectWebCasesPass("CgiWebNetns.*");
}

TEST_F(CgiWebNetns, TheWebUserAndTheAdministratorTest)
{
    // The part of a login up to the backslash is dropped, so "CORP\bob" acts as "bob". Under
    // /open-cgi there is no login, and getUser answers with an error element.
    struct Case {
        const char* path;
        const char* user;
        const char* body;
    } cases[] = {
        {"/cgi-bin/nodemeta", "alice", "<response>alice</response>\n"},
        {"/cgi-bin/nodemeta", "CORP\\bob", "<response>bob</response>\n"},
        {"/open-cgi/nodemeta", "", "<response>\n\n<error>Permission denied</error>\n\n</response>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const qvweb::Response r = server->Fetch({c.path + Query("getUser"), c.user});
        // The status is 200 for the refused case too, since the refusal is told in the body only.
        ASSERT_EQ(r.status, 200) << server->ErrorLog();
        EXPECT_NE(r.headers.find("Content-Type: text/xml"), std::string::npos) << r.headers;
        EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << r.headers;
        EXPECT_NE(r.headers.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << r.headers;
        EXPECT_EQ(r.body, c.body);
    }
    // A wrong password never reaches the program.
    EXPECT_EQ(server->Fetch({"/cgi-bin/nodemeta" + Query("getUser"), "mallory"}).status, 401);

    // Without a login isAdmin answers "false", while getUser above answers with an error element.
    const struct {
        const char* path;
        const char* user;
        const char* answer;
    } admins[] = {{"/cgi-bin/nodemeta", "alice", "true"},
                  {"/cgi-bin/nodemeta", "bob", "false"},
                  {"/open-cgi/nodemeta", "", "false"}};
    for (const auto& a : admins) {
        SCOPED_TRACE(a.user);
        const qvweb::Response r = server->Fetch({a.path + Query("isAdmin"), a.user});
        EXPECT_EQ(r.body, std::string("<response>") + a.answer + "</response>\n") << server->ErrorLog();
    }
}

TEST_F(CgiWebNetns, ChangesComeFromThisServersPagesOnly)
{
    // One form serves the refused requests and the accepted one, so they differ only in method,
    // origin or login.
    const std::string form = "host=" + host + "&nodeId=j1&mode=setMetadata&streamName=state&vennicMetadata=suspended";
    const std::string denied = "<response>\n\n<error>Permission denied</error>\n\n</response>\n";
    // By GET, from another site, or without a login: refused before any node call.
    EXPECT_EQ(server->Fetch({"/cgi-bin/nodemeta?" + form, "alice"}).body, denied);
    EXPECT_EQ(Post("nodemeta", form, "alice", "http://evil.example").body, denied);
    // Built by hand as a POST with this server's own origin, so that the missing login is the one
    // reason left for the refusal.
    qvweb::Request open{"/open-cgi/nodemeta"};
    open.method = "POST";
    open.body = form;
    open.headers.push_back("Origin: " + server->BaseUrl());
    EXPECT_EQ(server->Fetch(open).body, denied);
    EXPECT_EQ(tree.nodes["j1"].streams["state"], "waiting");
    // The unchanged stream alone would not show this: a change sent on and then denied by the node
    // server would look the same.
    EXPECT_TRUE(tree.calls().empty());

    const qvweb::Response ok = Post("nodemeta", form, "alice", server->BaseUrl());
    EXPECT_EQ(ok.body, "<response></response>\n") << server->ErrorLog();
    EXPECT_EQ(tree.nodes["j1"].streams["state"], "suspended");
    // The node server saw alice's claim, made by the programs' account.
    EXPECT_EQ(tree.lastClientUser, "alice");

    // Reading answers well-formed XML, whatever the names hold.
    const qvweb::Response read =
        server->Fetch({"/cgi-bin/nodemeta?host=" + host + "&nodeId=j1&mode=getMetadata&streamName=state", "bob"});
    EXPECT_EQ(read.body, "<response><node><nodeId>j1</nodeId><host>" + host + "</host>suspended</node></response>\n");
}

TEST_F(CgiWebNetns, PerUserFilesBelongToTheProgramsAccount)
{
    const std::string base = "host=" + host + "&nodeId=x&mode=";
    // The value decodes to <prefs a="1"/>: "+" becomes a space, %3C and %3E the angle brackets,
    // %3D the equals sign, %22 the quotes and %2F the slash.
    EXPECT_EQ(Post("nodemeta", base + "saveUser&vennicMetadata=%3Cprefs+a%3D%221%22%2F%3E", "bob",
                   server->BaseUrl())
                  .body,
              "<response></response>\n")
        << server->ErrorLog();
    // Saved as "bob" and loaded as "CORP\bob": both logins lead to the same file, account/bob.xml.
    EXPECT_EQ(server->Fetch({"/cgi-bin/nodemeta?" + base + "loadUser", "CORP\\bob"}).body,
              "<response><prefs a=\"1\"/></response>\n");
    // A user who has saved nothing gets an empty response, neither an error nor another user's
    // preferences.
    EXPECT_EQ(server->Fetch({"/cgi-bin/nodemeta?" + base + "loadUser", "alice"}).body, "<response></response>\n");
    struct stat st{};
    ASSERT_EQ(::stat((server->CgiFolder() + "/account/bob.xml").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0600 lets the owner read and
    // write and gives group and others nothing; the owner must not be root.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(st.st_uid, 0u);
}

TEST_F(CgiWebNetns, BrowsingAnswersWellFormedDocuments)
{
    const qvweb::Response tree2 = server->Fetch({"/cgi-bin/nodebrowse?host=" + host + "&nodeId=root&depth=2", "alice"});
    ASSERT_EQ(tree2.status, 200) << server->ErrorLog();
    EXPECT_TRUE(WellFormed(tree2.body)) << tree2.body;
    EXPECT_NE(tree2.body.find("label=\"Job &lt;1&gt; &amp; &quot;co&quot;\""), std::string::npos) << tree2.body;
    // The info stream of g1 is well-formed XML itself, yet it comes back as escaped text inside
    // the metadata element, not as child elements.
    EXPECT_NE(tree2.body.find("<metadata>&lt;group n=&apos;1&apos;/&gt;</metadata>"), std::string::npos) << tree2.body;

    // Without any parameters the answer is still a document, and it carries the toy server's
    // label.
    const qvweb::Response list = server->Fetch({"/cgi-bin/nodebrowse", "bob"});
    EXPECT_TRUE(WellFormed(list.body)) << list.body;
    EXPECT_NE(list.body.find("label=\"Toy Server:TOYDB\""), std::string::npos) << list.body;

    const std::string png = server->CgiFolder() + "/../browse.png";
    // The screenshot is taken only where chromium is installed; elsewhere the test ends with the
    // checks above.
    if (qvtest::RunCommand("command -v chromium >/dev/null") == 0) {
        ASSERT_TRUE(server->Screenshot("/cgi-bin/nodebrowse?host=" + host + "&nodeId=root", "alice", png))
            << server->error();
        // QV_KEEP_SCREENSHOT names the place to which the picture is copied.
        const char* keep = std::getenv("QV_KEEP_SCREENSHOT");
        if (keep != nullptr)
            qvtest::RunCommand("cp '" + png + "' '" + keep + "'");
    }
}

// A script stored in a node's streams and name comes back from every
// reading mode of both programs as text, never as markup, and every answer
// forbids scripts.
TEST_F(CgiWebNetns, DaemonTextsComeBackEscaped)
{
    // The second path asks for two nodes at once, their ids joined by a comma. The last two name
    // no node, and the very last no server either.
    const std::string paths[] = {
        "/cgi-bin/nodemeta?host=" + host + "&nodeId=s1&mode=getMetadata&streamName=xmlDetails",
        "/cgi-bin/nodemeta?host=" + host + "&nodeId=s1,g1&mode=getMetadata&streamName=info",
        "/cgi-bin/nodebrowse?host=" + host + "&nodeId=root&depth=2",
        "/cgi-bin/nodebrowse?host=" + host + "&nodeId=s1",
        "/cgi-bin/nodebrowse?host=" + host,
        "/cgi-bin/nodebrowse",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const qvweb::Response r = server->Fetch({path, "alice"});
        ASSERT_EQ(r.status, 200) << server->ErrorLog();
        // WellFormed alone would not be enough, because the stored script is well-formed XML and
        // would pass if it came back raw.
        EXPECT_EQ(r.body.find("<script"), std::string::npos) << r.body;
        EXPECT_TRUE(WellFormed(r.body)) << r.body;
        EXPECT_NE(r.headers.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << r.headers;
    }
    // The loop would also pass if an answer simply left the text out, so one answer is checked for
    // the escaped script itself.
    const qvweb::Response details = server->Fetch({paths[0], "alice"});
    EXPECT_NE(details.body.find("&lt;script xmlns=&quot;http://www.w3.org/1999/xhtml&quot;&gt;"), std::string::npos)
        << details.body;
}
