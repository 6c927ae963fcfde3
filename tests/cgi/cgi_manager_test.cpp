// nodemeta and nodebrowse under lighttpd against the queue's own node tree:
// the real `manager` with its node server, in the test's namespaces. The
// programs' account ("nobody") is the host's CGI account in [Security]
// TrustedProxyUsers, so the node server grants the signed-in web user's
// rights; without it the web user's name counts for nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>

#include "../e2e/programs_fixture.h"
#include "browser_driver.h"
#include "CoXmlWriter.h"
#include "cgi_web_fixture.h"
#include "html_text.h"

using namespace std::chrono_literals;
using cgitest::WellFormed;
using qve2e::Quote;
using qvtest::TestPort;

namespace {

const std::string kSample = std::string(QV_TEST_SOURCE_DIR) + "/res/cfg/vennic.cfg.sample";

// What a stored script would do in the web server's origin with an
// administrator's login: ask for a marker page (seen in the access log) and
// destroy the job `victim` through nodemeta. Neither "&" nor "<" appears
// in it, so it stands in XML text and attributes as it is.
std::string Attack(const std::string& host, const std::string& victim)
{
    return "var r=new XMLHttpRequest();r.open('GET','/quorvel/ran-marker',false);r.send();"
           "r=new XMLHttpRequest();r.open('POST','/cgi-bin/nodemeta',false);"
           "r.setRequestHeader('Content-Type','application/x-www-form-urlencoded');"
           "r.send(['host=" + host + "','nodeId=" + victim + "','mode=destroyNode'].join(String.fromCharCode(38)));";
}

// The attack as markup a browser runs where an XML answer carries it raw.
std::string ScriptMarkup(const std::string& attack)
{
    return "<script xmlns=\"http://www.w3.org/1999/xhtml\">" + attack + "</script>"
           "<img xmlns=\"http://www.w3.org/1999/xhtml\" src=\"/quorvel/none.png\" onerror=\"" + attack + "\"/>";
}

class CgiManagerNetns : public testing::Test {
protected:
    // Starts the manager with the given [Security] lines, and the web server.
    void Start(const std::string& trusted)
    {
        root = dir.path() + "/root/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network") + " " + Quote(root + "cfg") + " && cp " +
                                     Quote(kSample) + " " + Quote(root + "cfg/") + " && cp " + Quote(kSample) + " " +
                                     Quote(root + "Network/vennic.cfg") + " && sed -i " +
                                     Quote("s/^TrustedProxyUsers =.*/TrustedProxyUsers = " + trusted +
                                           "/;s/^QuorvelAdministrators =.*/QuorvelAdministrators = root,admin/") +
                                     " " + Quote(root + "Network/vennic.cfg")),
                  0);
        nodePort = TestPort(8);
        // The manager reads the "vennic.cfg" written above (in the namespace).
        ::setenv("VENNICD_CONFIG", "", 1);
        ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(nodePort).c_str(), 1);
        ::setenv("VENNICD_TCP_FRAME_PORT", std::to_string(TestPort(9)).c_str(), 1);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", qve2e::Config(TestPort(0), TestPort(4), "127.0.0.1")));
        manager = std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(TestPort(0))) << qvtest::ReadFile(dir.file("manager.out"));
        ASSERT_TRUE(qvtest::WaitFor(
            [&] { return qvtest::ReadFile(root + "Network/quorvel.log").find("Waiting for remote connections") !=
                         std::string::npos; },
            20s))
            << qvtest::ReadFile(root + "Network/quorvel.log");
        host = "127.0.0.1:" + std::to_string(nodePort);

        web = cgitest::StartWebServer(clientRoot);
        ASSERT_NE(web, nullptr);
    }

    std::string Meta(const std::string& query, const std::string& user)
    {
        return web->Fetch({(user.empty() ? "/open-cgi/nodemeta?" : "/cgi-bin/nodemeta?") + query, user}).body;
    }
    std::string Change(const std::string& body, const std::string& user)
    {
        return cgitest::PostForm(*web, "nodemeta", body, user, web->BaseUrl()).body;
    }
    // A job made through nodemeta by the user; its node id.
    std::string CreateJob(const std::string& name, const std::string& user)
    {
        const std::string body = Change("host=" + host + "&nodeId=/jobs&mode=createNode&type=JOB&displayName=" + name, user);
        std::smatch m;
        if (!std::regex_match(body, m, std::regex("<response><node>([^<]+)</node></response>\n"))) {
            ADD_FAILURE() << body;
            return "";
        }
        return m[1];
    }
    // The job's state as its creator reads it (others may see a job only
    // once the manager has filed it).
    std::string State(const std::string& id, const std::string& creator)
    {
        return Meta("host=" + host + "&nodeId=" + id + "&mode=getMetadata&streamName=state", creator);
    }

    qvtest::ScratchDir dir{"mgr"};
    qvtest::ScratchDir clientRoot{"client"};
    std::string root;
    int nodePort = 0;
    std::string host;
    std::unique_ptr<qve2e::Child> manager;
    std::unique_ptr<qvweb::WebServer> web;
};

}  // namespace

TEST(CgiManagerTest, RunsInItsNamespaces)
{
    cgitest::ExpectWebCasesPass("CgiManagerNetns.*");
}

TEST_F(CgiManagerNetns, TheQueueTreeForTheWebUser)
{
    NETTEST_NAMESPACE_ONLY();
    Start("nobody");
    // The root's "info" stream, by port and by database.
    for (const std::string& server : {host, std::string("localhost:Quorvel")}) {
        SCOPED_TRACE(server);
        const std::string info = Meta("host=" + server + "&nodeId=/&mode=getMetadata&streamName=info", "alice");
        EXPECT_NE(info.find("&lt;administrators&gt;root,admin&lt;/administrators&gt;"), std::string::npos) << info;
        EXPECT_TRUE(info.starts_with("<response><node><nodeId>/</nodeId><host>" + server + "</host>")) << info;
    }
    EXPECT_EQ(Meta("host=" + host + "&nodeId=x&mode=isAdmin", "admin"), "<response>true</response>\n");
    EXPECT_EQ(Meta("host=" + host + "&nodeId=x&mode=isAdmin", "alice"), "<response>false</response>\n");
    EXPECT_EQ(Meta("host=" + host + "&nodeId=x&mode=isAdmin", ""), "<response>false</response>\n");

    // Jobs made by the web user belong to that user (below: only the owner
    // and an administrator may change them); names may hold markup.
    const std::string bobs = CreateJob("bob%27s+%26+co", "bob");
    ASSERT_FALSE(bobs.empty());
    const std::string other = CreateJob("second", "CORP\\bob");
    ASSERT_FALSE(other.empty());
    // Others see a new job once the manager has filed it.
    for (const std::string& id : {bobs, other})
        EXPECT_TRUE(qvtest::WaitFor([&] { return State(id, "alice").find("suspended") != std::string::npos; }, 20s))
            << State(id, "alice");

    // Three job nodes on one host; two hosts with two ids; two hosts with one id refused.
    const std::string three =
        Meta("host=" + host + "&nodeId=" + bobs + "," + other + "," + bobs + "&mode=getMetadata&streamName=state", "bob");
    EXPECT_EQ(three, "<response><node><nodeId>" + bobs + "</nodeId><host>" + host + "</host>suspended</node><node><nodeId>" +
                         other + "</nodeId><host>" + host + "</host>suspended</node><node><nodeId>" + bobs +
                         "</nodeId><host>" + host + "</host>suspended</node></response>\n");
    EXPECT_NE(Meta("host=" + host + ",localhost:Quorvel&nodeId=" + bobs + "," + other + "&mode=getMetadata&streamName=state",
                   "bob")
                  .find("<host>localhost:Quorvel</host>suspended"),
              std::string::npos);
    EXPECT_NE(Meta("host=" + host + ",localhost:Quorvel&nodeId=" + bobs + "&mode=getMetadata&streamName=state", "alice")
                  .find("Specify same number of hosts and nodes"),
              std::string::npos);

    // Rights through the node server: alice may not change bob's job.
    const std::string refused =
        Change("host=" + host + "&nodeId=" + bobs + "&mode=setMetadata&streamName=state&vennicMetadata=waiting", "alice");
    EXPECT_NE(refused.find("<error>"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
    EXPECT_NE(State(bobs, "bob").find("suspended"), std::string::npos);
    EXPECT_EQ(Change("host=" + host + "&nodeId=" + bobs + "&mode=destroyNode", "alice").find("<response></response>"),
              std::string::npos);
    // Bob and an administrator may.
    EXPECT_EQ(Change("host=" + host + "&nodeId=" + bobs + "&mode=setMetadata&streamName=state&vennicMetadata=waiting", "bob"),
              "<response></response>\n");
    EXPECT_NE(State(bobs, "bob").find("waiting"), std::string::npos) << State(bobs, "bob");
    EXPECT_EQ(Change("host=" + host + "&nodeId=" + other + "&mode=destroyNode", "admin"), "<response></response>\n");

    // A group named with markup (an administrator's change).
    const std::string group = Change("host=" + host +
                                         "&nodeId=/servergroups&mode=createNode&type=SERVERGROUP&displayName=g%26%3C%22q%22%3E",
                                     "admin");
    EXPECT_TRUE(group.starts_with("<response><node>")) << group;

    // The tree two levels down, as node lines.
    const qvweb::Response tree = web->Fetch({"/cgi-bin/nodebrowse?host=" + host + "&nodeId=/&depth=2", "alice"});
    EXPECT_TRUE(WellFormed(tree.body)) << tree.body;
    for (const char* top : {"/jobs", "/servers", "/servergroups", "/archive"})
        EXPECT_NE(tree.body.find(std::string("nodeid=\"") + top + "\" parentnodeid=\"/\""), std::string::npos) << top;
    EXPECT_NE(tree.body.find("nodeid=\"" + bobs + "\" parentnodeid=\"/jobs\""), std::string::npos) << tree.body;
    EXPECT_NE(tree.body.find("label=\"bob&apos;s &amp; co\""), std::string::npos) << tree.body;
    EXPECT_NE(tree.body.find("label=\"g&amp;&lt;&quot;q&quot;&gt;\""), std::string::npos) << tree.body;

    // The queue's node server is left out of the server list unless asked for.
    const std::string all = web->Fetch({"/cgi-bin/nodebrowse", "alice"}).body;
    EXPECT_EQ(all.find("database=\"Quorvel\""), std::string::npos) << all;
    const std::string queue = web->Fetch({"/cgi-bin/nodebrowse?filter=Quorvel", "alice"}).body;
    EXPECT_NE(queue.find("database=\"Quorvel\""), std::string::npos) << queue;
    // One server's HOST element.
    const std::string hostNode = web->Fetch({"/cgi-bin/nodebrowse?host=" + host, "alice"}).body;
    EXPECT_NE(hostNode.find("type=\"HOST\""), std::string::npos) << hostNode;
    EXPECT_NE(hostNode.find("database=\"Quorvel\" version="), std::string::npos) << hostNode;
    // The node lines name the server by its display name, the HOST element's
    // label (a queue server's label has no database after it).
    std::smatch label;
    ASSERT_TRUE(std::regex_search(hostNode, label, std::regex(" label=\"([^\"]+)\" storageId=")));
    EXPECT_NE(tree.body.find("hostLabel=\"" + label[1].str() + "\""), std::string::npos) << label[1] << tree.body;
}

TEST_F(CgiManagerNetns, WithoutTrustTheWebUsersNameCountsForNothing)
{
    NETTEST_NAMESPACE_ONLY();
    Start("");
    const std::string job = CreateJob("untrusted", "alice");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(qvtest::WaitFor([&] { return State(job, "alice").find("suspended") != std::string::npos; }, 20s));
    // The job is the programs' account's, not alice's: every web user acts
    // with that account's rights over it (with trust, bob was refused).
    EXPECT_EQ(Change("host=" + host + "&nodeId=" + job + "&mode=setMetadata&streamName=state&vennicMetadata=waiting", "bob"),
              "<response></response>\n");
    EXPECT_TRUE(qvtest::WaitFor([&] { return State(job, "alice").find("waiting") != std::string::npos; }, 10s))
        << State(job, "alice");

}

// Scripts stored in one's own job (its description and its details in both
// forms) and scripts sent by a server of one's own choosing never run when
// an administrator opens any answer of nodemeta and nodebrowse in Chromium:
// the marker page is never asked for and another user's job stays.
TEST_F(CgiManagerNetns, StoredAndReflectedScriptsNeverRunInTheBrowser)
{
    NETTEST_NAMESPACE_ONLY();
    Start("nobody");
    ASSERT_TRUE(qvweb::BrowserDriver::Available());
    const std::string victim = CreateJob("victim", "alice");
    ASSERT_FALSE(victim.empty());
    const std::string attack = Attack(host, victim);
    // The attacker's jobs (job names cannot hold markup: the manager refuses
    // "<", ">", "/" and the double quote in them): one with the markup in
    // its details document, one with it in its details text, both with it
    // in the description.
    const std::string own = CreateJob("bob%27s+%26+own", "bob");
    const std::string text = CreateJob("bob%27s+text", "bob");
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(text.empty());
    for (const std::string& id : {victim, own, text})
        ASSERT_TRUE(qvtest::WaitFor([&] { return State(id, "bob").find("suspended") != std::string::npos; }, 20s))
            << State(id, "bob");
    for (const std::string& id : {own, text}) {
        const std::string set = "host=" + host + "&nodeId=" + id + "&mode=setMetadata&vennicMetadata=";
        const std::string details = id == own ? "<JobDetails>" + ScriptMarkup(attack) + "</JobDetails>" : ScriptMarkup(attack);
        EXPECT_EQ(Change(set + encodeUrlComponent(details) + "&streamName=" + (id == own ? "xmlDetails" : "details"), "bob"),
                  "<response></response>\n");
        EXPECT_EQ(Change(set + encodeUrlComponent("<info><description>" + CoXmlWriter::escape(ScriptMarkup(attack)) +
                                         "</description></info>") +
                             "&streamName=info",
                         "bob"),
                  "<response></response>\n");
        // The stream holds the markup: the answer carries it as text.
        const std::string stream = id == own ? "xmlDetails" : "details";
        const std::string answer = Meta("host=" + host + "&nodeId=" + id + "&mode=getMetadata&streamName=" + stream, "admin");
        EXPECT_NE(answer.find("&lt;script xmlns=&quot;http://www.w3.org/1999/xhtml&quot;&gt;var r=new XMLHttpRequest()"),
                  std::string::npos)
            << answer;
    }

    // The attacker's own server, which discovery does not know, serves the
    // same markup.
    cgitest::TreePlugIn tree;
    tree.put("x", "root", "x", "SERVER", {{"info", ScriptMarkup(attack)}});
    ToyDaemon attacker(TestPort(10));
    const std::string evil = "127.0.0.1:" + std::to_string(TestPort(10));

    const std::string meta = "/cgi-bin/nodemeta?host=" + host + "&nodeId=";
    const std::string browse = "/cgi-bin/nodebrowse?host=" + host;
    std::vector<std::string> pages;
    for (const std::string& id : {own, text})
        for (const char* stream : {"xmlDetails", "details", "info", "tasks", "state"})
            pages.push_back(meta + id + "&mode=getMetadata&streamName=" + stream);
    for (const char* node : {"/jobs", "/archive", "/servers", "/"})
        pages.push_back(meta + node + "&mode=getMetadata&streamName=info");
    pages.push_back(meta + own + "," + victim + "&mode=getMetadata&streamName=xmlDetails");
    // The changing modes come as links here, and are refused as such.
    for (const char* mode : {"setMetadata&streamName=info&vennicMetadata=x", "createNode&type=JOB&displayName=x",
                             "destroyNode", "destroyNodeRecursive", "saveUser&vennicMetadata=x"})
        pages.push_back(meta + own + "&mode=" + mode);
    for (const char* mode : {"getUser", "loadUser", "isAdmin"})
        pages.push_back(meta + own + "&mode=" + mode);
    for (const char* road : {"&nodeId=/&depth=3", "&nodeId=/jobs", ""})
        pages.push_back(browse + road);
    pages.push_back("/cgi-bin/nodebrowse");
    pages.push_back("/cgi-bin/nodebrowse?filter=Quorvel");
    // The reflected variant: a link naming the attacker's server.
    const std::vector<std::string> reflected = {
        "/cgi-bin/nodemeta?host=" + evil + "&nodeId=x&mode=getMetadata&streamName=info",
        "/cgi-bin/nodebrowse?host=" + evil + "&nodeId=root",
        "/cgi-bin/nodebrowse?host=" + evil,
    };
    for (const std::string& page : reflected) {
        SCOPED_TRACE(page);
        const qvweb::Response r = web->Fetch({page, "admin"});
        EXPECT_NE(r.body.find("<error>Invalid host</error>"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("XMLHttpRequest"), std::string::npos) << r.body;
    }
    pages.insert(pages.end(), reflected.begin(), reflected.end());

    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    const std::string base = "http://admin:" + qvweb::TestUsers().at("admin") + "@127.0.0.1:" + std::to_string(web->port());
    const std::string shots = std::string(QV_TEST_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(shots);
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(browser.Open(base + page)) << browser.error();
        if (page == pages.front())
            EXPECT_TRUE(browser.Screenshot(shots + "/nodemeta_stored_script.png"));
    }
    // The access log reaches its file through a pipe.
    EXPECT_TRUE(qvtest::WaitFor([&] { return web->AccessLog().find(pages.back()) != std::string::npos; }, 10s));
    const std::string log = web->AccessLog();
    for (const std::string& page : pages)
        EXPECT_NE(log.find(page.substr(0, page.find('?'))), std::string::npos) << page;
    EXPECT_EQ(log.find("ran-marker"), std::string::npos) << log;
    EXPECT_FALSE(std::regex_search(log, std::regex("admin \\[[^\\]]*\\] \"POST"))) << log;
    EXPECT_NE(State(victim, "alice").find("suspended"), std::string::npos) << State(victim, "alice");
}
