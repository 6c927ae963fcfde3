// nodemeta run as the web server runs it, against a node tree served by the
// toy plug-in on a loopback port: the frame's checks and its one error
// path, metadata over (host, node) pairs, node creation and the recursive
// destroy order, per-user files, the administrator test, the web user the
// node server sees, the refusals of changing requests, and the time limit
// on a server that never answers. The client library asks discovery first,
// so the cases run inside a network namespace of their own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "../../vennic/vennic_netns.h"
#include "../cgi_program_fixture.h"

using cgitest::Get;
using cgitest::kHeader;
using cgitest::Post;
using cgitest::WellFormed;
using qvtest::TestPort;

namespace {

class NodeMetaNetns : public testing::Test {
protected:
    void SetUp() override
    {
        if (!vnetns::InNamespace())
            GTEST_SKIP() << "runs in its own namespace";
        tree.put("/", "", "root", "ROOT", {{"info", "<info><administrators>root,ann</administrators></info>"}});
        tree.put("j1", "root", "job one", "JOB", {{"state", "waiting"}, {"info", "<i a='1'>&amp;<b/></i>"}});
        tree.put("j2", "root", "job two", "JOB", {{"state", "waiting"}, {"info", "two"}});
        tree.put("j3", "root", "job three", "JOB", {{"state", "waiting"}, {"info", "three"}});
        tree.put("a&<b", "root", "odd", "JOB", {{"info", "odd"}});
        discovery.reset(new cgitest::Discovery(TestPort(0)));
        daemon.reset(new ToyDaemon(TestPort(0)));
        host = "127.0.0.1:" + std::to_string(TestPort(0));
        alias = "localhost:" + std::to_string(TestPort(0));
    }
    void TearDown() override
    {
        daemon.reset();
        discovery.reset();
    }

    qvtest::ProgramRun Meta(const cgitest::CgiRun& run) { return cgitest::Run("nodemeta", run); }
    // The body of the error document of a failed request.
    static std::string ErrorDocument(const std::string& message)
    {
        return std::string(kHeader) + "<response>\n\n<error>" + message + "</error>\n\n</response>\n";
    }

    cgitest::TreePlugIn tree;
    std::unique_ptr<cgitest::Discovery> discovery;
    std::unique_ptr<ToyDaemon> daemon;
    std::string host;
    std::string alias;
};

}  // namespace

TEST(NodeMetaTest, InNamespace)
{
    vnetns::ExpectPassesInNamespace("NodeMetaNetns.*", vnetns::loopbackSetup());
}

TEST_F(NodeMetaNetns, FrameChecksAndTheErrorPath)
{
    struct Case {
        std::string query;
        std::string message;
        std::string hostOnStderr;
    } cases[] = {
        {"", "Vennic server not specified", ""},
        {"mode=getMetadata&nodeId=j1&streamName=info", "Vennic server not specified", ""},
        {"host=" + host, "Node ID not specified", host},
        {"host=" + host + "&nodeId=j1", "Unknown mode", host},
        {"host=" + host + "&nodeId=j1&mode=getMeta", "Unknown mode", host},
        {"host=" + host + "&nodeId=j1&mode=+getMetadata", "Unknown mode", host},
        {"host=h&nodeId=j1&mode=getMetadata", "Specify streamName when getting or setting metadata", "h"},
        {"host=a,b&nodeId=j1&mode=getMetadata&streamName=info",
         "Specify same number of hosts and nodes or one host for all nodes", "a,b"},
        {"host=a,b,c&nodeId=j1,j2&mode=getmetadata&streamName=info",
         "Specify same number of hosts and nodes or one host for all nodes", "a,b,c"},
        {"host=,,&nodeId=j1&mode=GETMETADATA&streamName=info",
         "Specify same number of hosts and nodes or one host for all nodes", ",,"},
        {"host=" + host + "&nodeId=j1&mode=isAdmin&x=%3Cy", "true", ""},  // no error: see below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const qvtest::ProgramRun run = Meta(Get(c.query, "ann"));
        EXPECT_EQ(run.status, 0);
        if (c.message == "true") {
            EXPECT_EQ(run.out, std::string(kHeader) + "<response>true</response>\n");
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_EQ(run.out, ErrorDocument(c.message));
        // A whole line: the web server's error log gets one line per error.
        EXPECT_EQ(run.err, c.message + " on host " + c.hostOnStderr + "\n");
    }
    // No server was asked for anything but the administrator list.
    EXPECT_EQ(tree.calls(), std::vector<std::string>{"get /"});
}

// A "host" whose port is outside 1-65535 gets the error document naming the
// port and reaches no server: a negative port aborted the program, and a
// port beyond 16 bits reached another port.
TEST_F(NodeMetaNetns, AHostPortOutsideTheRangeIsRefusedByName)
{
    const std::string wrapped = std::to_string(TestPort(0) + 65536);
    for (const std::string& port : {std::string("-5"), wrapped, std::string("65536")}) {
        SCOPED_TRACE(port);
        const std::string h = "127.0.0.1:" + port;
        const qvtest::ProgramRun run = Meta(Get("mode=getMetadata&streamName=info&nodeId=j1&host=" + h, "ann"));
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string message = "Port " + port + " is outside 1-65535";
        EXPECT_EQ(run.out, ErrorDocument(message));
        EXPECT_EQ(run.err, message + " on host " + h + "\n");
    }
    EXPECT_EQ(tree.calls(), std::vector<std::string>{});
}

TEST_F(NodeMetaNetns, GetMetadataOverPairs)
{
    struct Case {
        std::string hosts;
        std::string nodes;
        std::string body;  // between <response> and </response>
    } cases[] = {
        // One host for three nodes; the stream text, ids and hosts escaped.
        {host, "j1,j2,a%26%3Cb",
         "<node><nodeId>j1</nodeId><host>" + host + "</host>&lt;i a=&apos;1&apos;&gt;&amp;amp;&lt;b/&gt;&lt;/i&gt;</node>" +
             "<node><nodeId>j2</nodeId><host>" + host + "</host>two</node>" +
             "<node><nodeId>a&amp;&lt;b</nodeId><host>" + host + "</host>odd</node>"},
        // Two hosts, two ids: the first id on the first host.
        {host + "," + alias, "j2,j3",
         "<node><nodeId>j2</nodeId><host>" + host + "</host>two</node><node><nodeId>j3</nodeId><host>" + alias +
             "</host>three</node>"},
        // A trailing comma names no host.
        {host + ",", "j3", "<node><nodeId>j3</nodeId><host>" + host + "</host>three</node>"},
        {host, ",,,", ""},
        {",,", ",", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts + " " + c.nodes);
        const qvtest::ProgramRun run =
            Meta(Get("mode=getMetadata&streamName=info&host=" + c.hosts + "&nodeId=" + c.nodes));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, std::string(kHeader) + "<response>" + c.body + "</response>\n");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(WellFormed(run.out.substr(std::strlen(kHeader))));
    }
}

TEST_F(NodeMetaNetns, TheFirstFailingPairEndsTheRequest)
{
    const qvtest::ProgramRun run =
        Meta(Get("mode=getMetadata&streamName=info&host=" + host + "," + alias + "," + host + "&nodeId=j1,gone,j3"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, ErrorDocument("Unknown node gone"));
    EXPECT_EQ(run.err, "Unknown node gone on host " + alias + "\n");
    // A refused first piece is asked for again whole (what a daemon of the
    // time before pieces answers): "gone" twice, and nothing after it.
    EXPECT_EQ(tree.calls(), (std::vector<std::string>{"get j1", "get gone", "get gone"}));

    // Writing: the first node keeps the new text, the third is untouched.
    tree.clearCalls();
    const qvtest::ProgramRun set = Meta(
        Post("mode=setMetadata&streamName=state&vennicMetadata=done&host=" + host + "&nodeId=j1,gone,j3", "ann"));
    EXPECT_EQ(set.out, ErrorDocument("Unknown node gone"));
    EXPECT_EQ(tree.nodes["j1"].streams["state"], "done");
    EXPECT_EQ(tree.nodes["j3"].streams["state"], "waiting");
}

TEST_F(NodeMetaNetns, SetMetadataNeedsASignedInPostFromThisServer)
{
    const std::string form = "mode=SETMETADATA&streamName=state&host=" + host + "&nodeId=j1,j2&vennicMetadata=" +
                             "a%26b+%3Cc%3E";
    struct Case {
        const char* name;
        cgitest::CgiRun run;
        bool allowed;
    } cases[] = {
        {"GET", Get(form, "ann"), false},
        {"foreign origin", Post(form, "ann", "http://evil.example"), false},
        {"other port", Post(form, "ann", "http://web:8081"), false},
        {"no user", Post(form, ""), false},
        {"empty user after the cut", Post(form, "SITE\\"), false},
        {"referer of this server", Post(form, "ann", ""), true},
        {"origin of this server", Post(form, "ann"), true},
    };
    cases[5].run.env["HTTP_REFERER"] = "http://WEB:8080/page.html";
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.nodes["j1"].streams["state"] = "waiting";
        tree.clearCalls();
        const qvtest::ProgramRun run = Meta(c.run);
        EXPECT_EQ(run.status, 0);
        if (!c.allowed) {
            EXPECT_EQ(run.out, ErrorDocument("Permission denied"));
            EXPECT_TRUE(tree.calls().empty());
            EXPECT_EQ(tree.nodes["j1"].streams["state"], "waiting");
            continue;
        }
        EXPECT_EQ(run.out, std::string(kHeader) + "<response></response>\n");
        EXPECT_EQ(tree.nodes["j1"].streams["state"], "a&b <c>");
        EXPECT_EQ(tree.nodes["j2"].streams["state"], "a&b <c>");
        // The node server saw the web user, cut after the backslash.
        EXPECT_EQ(tree.lastClientUser, "ann");
    }
    const qvtest::ProgramRun empty = Meta(Post("mode=setMetadata&streamName=state&host=" + host + "&nodeId=j1", "ann"));
    EXPECT_EQ(empty.out, ErrorDocument("Specify vennicMetadta when setting metadata"));
}

TEST_F(NodeMetaNetns, FromAShellTheProcessUserActs)
{
    cgitest::CgiRun shell;
    shell.args = {"host=" + host, "nodeId=j1", "mode=setMetadata", "streamName=state", "vennicMetadata=a+b%21"};
    const qvtest::ProgramRun set = Meta(shell);
    EXPECT_EQ(set.out, std::string(kHeader) + "<response></response>\n");
    EXPECT_EQ(tree.nodes["j1"].streams["state"], "a+b!");
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(tree.lastClientUser, entry->pw_name);
    shell.args = {"host=" + host, "nodeId=j1", "mode=getUser"};
    EXPECT_EQ(Meta(shell).out, std::string(kHeader) + "<response>" + entry->pw_name + "</response>\n");
}

TEST_F(NodeMetaNetns, CreateNodeAnswersTheNewIdEscaped)
{
    tree.commaIds = false;
    const qvtest::ProgramRun run =
        Meta(Post("mode=createNode&host=" + host + "&nodeId=root&displayName=new+%26+odd&type=JOB", "SITE\\bob"));
    EXPECT_EQ(run.out, std::string(kHeader) + "<response><node>n1</node></response>\n");
    ASSERT_EQ(tree.nodes.count("n1"), 1u);
    EXPECT_EQ(tree.nodes["n1"].name, "new & odd");
    EXPECT_EQ(tree.nodes["n1"].parent, "root");
    EXPECT_EQ(tree.lastClientUser, "bob");

    // An unknown parent: the server's text alone.
    const qvtest::ProgramRun bad = Meta(Post("mode=createNode&host=" + host + "&nodeId=nowhere&type=JOB", "bob"));
    EXPECT_EQ(bad.out, ErrorDocument("Unknown node nowhere"));
}

// The page sends a UTF-8 name; under a locale of another character set it
// reaches the node server as the same UTF-8 bytes.
TEST_F(NodeMetaNetns, CreateNodeKeepsAUtf8NameUnderAJapaneseLocale)
{
    tree.commaIds = false;
    // "日本-01" and "渲染ジョブ", percent-encoded as a form sends them.
    const struct {
        const char* encoded;
        std::string name;
    } cases[] = {{"%E6%97%A5%E6%9C%AC-01", "\xE6\x97\xA5\xE6\x9C\xAC-01"},
                 {"%E6%B8%B2%E6%9F%93%E3%82%B8%E3%83%A7%E3%83%96",
                  "\xE6\xB8\xB2\xE6\x9F\x93\xE3\x82\xB8\xE3\x83\xA7\xE3\x83\x96"}};
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        cgitest::CgiRun run =
            Post(std::string("mode=createNode&host=") + host + "&nodeId=root&type=JOB&displayName=" + c.encoded, "ann");
        ASSERT_TRUE(cgitest::InJapaneseLocale(run)) << "localedef could not make ja_JP.EUC-JP";
        const qvtest::ProgramRun created = Meta(run);
        const std::string id = "n" + std::to_string(++made);
        EXPECT_EQ(created.out, std::string(kHeader) + "<response><node>" + id + "</node></response>\n");
        EXPECT_EQ(tree.nodes[id].name, c.name);
    }
}

TEST_F(NodeMetaNetns, RecursiveDestroyGoesLastChildFirst)
{
    tree.put("n", "root", "n", "FOLDER");
    for (const char* c : {"c0", "c1", "c2"})
        tree.put(c, "n", c, "FOLDER");
    const qvtest::ProgramRun run = Meta(Post("mode=destroyNodeRecursive&host=" + host + "&nodeId=n", "ann"));
    EXPECT_EQ(run.out, std::string(kHeader) + "<response></response>\n");
    EXPECT_EQ(tree.calls(),
              (std::vector<std::string>{"type n", "children n", "type c2", "children c2", "destroy c2", "type c1",
                                        "children c1", "destroy c1", "type c0", "children c0", "destroy c0",
                                        "destroy n"}));
    EXPECT_EQ(tree.nodes.count("n"), 0u);
}

TEST_F(NodeMetaNetns, DestroyFailingInTheMiddleKeepsWhatWasLeft)
{
    tree.put("n", "root", "n", "FOLDER");
    for (const char* c : {"c0", "c1", "c2"})
        tree.put(c, "n", c, "FOLDER");
    tree.put("c1k", "c1", "kid", "FOLDER");
    tree.refused = {"c1"};
    const qvtest::ProgramRun run = Meta(Post("mode=destroynoderecursive&host=" + host + "&nodeId=n,j1", "ann"));
    EXPECT_EQ(run.out, ErrorDocument("Refused to destroy c1"));
    EXPECT_EQ(run.err, "Refused to destroy c1 on host " + host + "\n");
    EXPECT_EQ(tree.nodes.count("c2"), 0u);
    EXPECT_EQ(tree.nodes.count("c1k"), 0u);
    for (const char* kept : {"c1", "c0", "n", "j1"})
        EXPECT_EQ(tree.nodes.count(kept), 1u) << kept;
}

TEST_F(NodeMetaNetns, ClipsAndPlainDestroyNeverListChildren)
{
    struct Case {
        const char* mode;
        const char* id;
        std::vector<std::string> calls;
    } cases[] = {
        {"destroyNodeRecursive", "clip1", {"type clip1", "destroy clip1"}},
        {"DestroyNode", "folder", {"type folder", "destroy folder"}},
        // A "CLIP" inside a subtree ends the descent there.
        {"DESTROYNODERECURSIVE", "top", {"type top", "children top", "type clip2", "destroy clip2", "destroy top"}},
    };
    tree.put("clip1", "root", "c", "CLIP");
    tree.put("c1kid", "clip1", "k", "FOLDER");
    tree.put("folder", "root", "f", "FOLDER");
    tree.put("fkid", "folder", "k", "FOLDER");
    tree.put("top", "root", "t", "FOLDER");
    tree.put("clip2", "top", "c", "CLIP");
    tree.put("c2kid", "clip2", "k", "FOLDER");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        tree.clearCalls();
        const qvtest::ProgramRun run =
            Meta(Post(std::string("mode=") + c.mode + "&host=" + host + "&nodeId=," + c.id + ",,", "ann"));
        EXPECT_EQ(run.out, std::string(kHeader) + "<response></response>\n");
        EXPECT_EQ(tree.calls(), c.calls);
    }
    // A name that merely looks like "CLIP" is no clip.
    tree.put("lower", "root", "l", "clip");
    tree.clearCalls();
    Meta(Post("mode=destroyNodeRecursive&host=" + host + "&nodeId=lower", "ann"));
    EXPECT_EQ(tree.calls(), (std::vector<std::string>{"type lower", "children lower", "destroy lower"}));
}

TEST_F(NodeMetaNetns, DestroyStopsAtSixtyFourLevels)
{
    std::string parent = "root";
    for (int i = 0; i < 70; ++i) {
        const std::string id = "d" + std::to_string(i);
        tree.put(id, parent, id, "FOLDER");
        parent = id;
    }
    const qvtest::ProgramRun run = Meta(Post("mode=destroyNodeRecursive&host=" + host + "&nodeId=d0", "ann"));
    EXPECT_EQ(run.out, ErrorDocument("Node tree deeper than 64 levels"));
    EXPECT_EQ(tree.nodes.count("d69"), 1u);
    EXPECT_EQ(tree.nodes.count("d0"), 1u);
}

TEST_F(NodeMetaNetns, AdministratorLists)
{
    struct Case {
        std::string list;  // the "info" stream
        const char* user;  // null: no REMOTE_USER
        const char* answer;
    } cases[] = {
        {"<info><administrators>root,ann</administrators></info>", "ann", "true"},
        {"<info><administrators>root,ann</administrators></info>", "Ann", "false"},
        {"<info><administrators>root,ann</administrators></info>", "SITE\\ann", "true"},
        {"<info><administrators>root,ann</administrators></info>", nullptr, "false"},
        {"<info><administrators>root, ann</administrators></info>", "ann", "false"},
        {"<info><administrators>,,ann,,</administrators></info>", "ann", "true"},
        {"<info><administrators>" + std::string(290, 'x') + ",ann</administrators></info>", "ann", "true"},
        // A list cut at 255 characters would end in "admin".
        {"<info><administrators>" + std::string(249, 'x') + ",administrator</administrators></info>", "admin",
         "false"},
        {"<info><administrators/></info>", "ann", "false"},
        {"<info><administrators></administrators><x/></info>", "root", "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list.substr(0, 60) + " " + (c.user ? c.user : "(none)"));
        tree.nodes["/"].streams["info"] = c.list;
        const qvtest::ProgramRun run = Meta(Get("mode=isAdmin&host=" + host + "&nodeId=x", c.user ? c.user : ""));
        EXPECT_EQ(run.out, std::string(kHeader) + "<response>" + c.answer + "</response>\n");
    }
    struct Bad {
        std::string stream;
        const char* message;
    } bad[] = {
        {"", "Parse manager&apos;s metadata failed"},
        {"<info><administrators>ann</info>", "Parse manager&apos;s metadata failed"},
        {"<info><admins>ann</admins></info>", "Invalid manager&apos;s metadata"},
        {"<other><administrators>ann</administrators></other>", "Invalid manager&apos;s metadata"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.stream);
        tree.nodes["/"].streams["info"] = b.stream;
        const qvtest::ProgramRun run = Meta(Get("mode=ISADMIN&host=" + host + "&nodeId=x", "ann"));
        EXPECT_EQ(run.out, ErrorDocument(b.message));
    }
}

TEST_F(NodeMetaNetns, PerUserFiles)
{
    qvtest::ScratchDir cgi("cgi");
    ASSERT_EQ(::mkdir(cgi.file("account").c_str(), 0700), 0);
    auto user = [&](cgitest::CgiRun run) {
        run.dir = cgi.path();
        return Meta(run);
    };
    const std::string common = "host=" + host + "&nodeId=x&mode=";
    auto answer = [](const std::string& body) { return std::string(kHeader) + "<response>" + body + "</response>\n"; };

    EXPECT_EQ(user(Get(common + "getUser", "SITE\\ann")).out, answer("ann"));
    EXPECT_EQ(user(Get(common + "GETUSER", "a<b&c")).out, answer("a&lt;b&amp;c"));
    EXPECT_EQ(user(Get(common + "loadUser", "ann")).out, answer(""));

    // Round trips: a shorter text replaces a longer one whole.
    EXPECT_EQ(user(Post(common + "saveUser&vennicMetadata=%3Cx%3Elong+text%3C%2Fx%3E", "ann")).out, answer(""));
    EXPECT_EQ(user(Get(common + "loadUser", "SITE\\ann")).out, answer("<x>long text</x>"));
    EXPECT_EQ(user(Post(common + "saveuser&vennicMetadata=%3Cy%2F%3E", "ann")).out, answer(""));
    EXPECT_EQ(user(Get(common + "loaduser", "ann")).out, answer("<y/>"));
    struct stat st{};
    ASSERT_EQ(::stat(cgi.file("account/ann.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A value cut by %00 is stored up to it; a file holding a NUL answers up to it.
    EXPECT_EQ(user(Post(common + "saveUser&vennicMetadata=ab%00cd", "ann")).out, answer(""));
    EXPECT_EQ(qvtest::ReadFile(cgi.file("account/ann.xml")), "ab");
    qvtest::WriteFile(cgi.file("account/bob.xml"), std::string("<a/>\0rest", 9));
    EXPECT_EQ(user(Get(common + "loadUser", "bob")).out, answer("<a/>"));
    // No text: refused, the saved text stays.
    EXPECT_EQ(user(Post(common + "saveUser", "bob")).out,
              ErrorDocument("Specify vennicMetadta when saving persistent user data"));
    EXPECT_EQ(user(Get(common + "loadUser", "bob")).out, answer("<a/>"));

    // Names that are no file of the account folder, and no user at all.
    for (const char* name : {"../x", ".hidden", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(user(Post(common + "saveUser&vennicMetadata=v", name)).out, ErrorDocument("Invalid user name"));
        EXPECT_EQ(user(Get(common + "loadUser", name)).out, ErrorDocument("Invalid user name"));
    }
    EXPECT_FALSE(qvtest::WaitFor([&] { return ::access(cgi.file("x.xml").c_str(), F_OK) == 0; },
                                 std::chrono::milliseconds(1)));
    for (const char* name : {"", "ann\\"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(user(Get(common + "getUser", name)).out, ErrorDocument("Permission denied"));
        EXPECT_EQ(user(Get(common + "loadUser", name)).out, ErrorDocument("Permission denied"));
    }
    // Saving is a change: a GET is refused.
    EXPECT_EQ(user(Get(common + "saveUser&vennicMetadata=v", "ann")).out, ErrorDocument("Permission denied"));

    // A link in place of a user's file is neither read nor written through.
    qvtest::WriteFile(cgi.file("secret"), "secret");
    ASSERT_EQ(::symlink(cgi.file("secret").c_str(), cgi.file("account/eve.xml").c_str()), 0);
    EXPECT_EQ(user(Get(common + "loadUser", "eve")).out,
              ErrorDocument("Failed to open account for loading persistent user data"));
    EXPECT_EQ(user(Post(common + "saveUser&vennicMetadata=mine", "eve")).out, answer(""));
    EXPECT_EQ(qvtest::ReadFile(cgi.file("secret")), "secret");
    EXPECT_EQ(qvtest::ReadFile(cgi.file("account/eve.xml")), "mine");

    // The account folder: missing, a plain file, or a link to a folder.
    qvtest::ScratchDir other("cgi2");
    auto in = [&](const std::string& dir, cgitest::CgiRun run) {
        run.dir = dir;
        return Meta(run);
    };
    EXPECT_EQ(in(other.path(), Get(common + "loadUser", "ann")).out, ErrorDocument("Invalid account directory"));
    EXPECT_EQ(in(other.path(), Get(common + "getUser", "ann")).out, answer("ann"));
    qvtest::WriteFile(other.file("account"), "");
    EXPECT_EQ(in(other.path(), Post(common + "saveUser&vennicMetadata=v", "ann")).out,
              ErrorDocument("Invalid account directory"));
    ::unlink(other.file("account").c_str());
    ASSERT_EQ(::symlink(cgi.file("account").c_str(), other.file("account").c_str()), 0);
    EXPECT_EQ(in(other.path(), Get(common + "loadUser", "ann")).out, answer("ab"));
}

TEST_F(NodeMetaNetns, AFullDiskIsAnErrorAndKeepsTheSavedText)
{
    // The case runs in a mount namespace of its own: a small file system
    // stands for the account folder.
    qvtest::ScratchDir cgi("cgi");
    ASSERT_EQ(::mkdir(cgi.file("account").c_str(), 0700), 0);
    ASSERT_EQ(qvtest::RunCommand("mount -t tmpfs -o size=64k tmpfs '" + cgi.file("account") + "'"), 0);
    const std::string common = "host=" + host + "&nodeId=x&mode=";
    cgitest::CgiRun save = Post(common + "saveUser&vennicMetadata=%3Cold%2F%3E", "ann");
    save.dir = cgi.path();
    EXPECT_EQ(Meta(save).out, std::string(kHeader) + "<response></response>\n");
    save = Post(common + "saveUser&vennicMetadata=" + std::string(200 * 1024, 'x'), "ann");
    save.dir = cgi.path();
    EXPECT_EQ(Meta(save).out, ErrorDocument("Failed to save persistent user data"));
    cgitest::CgiRun load = Get(common + "loadUser", "ann");
    load.dir = cgi.path();
    EXPECT_EQ(Meta(load).out, std::string(kHeader) + "<response><old/></response>\n");
    // No temporary file is left behind.
    std::string listing;
    qvtest::RunCommand("ls -A '" + cgi.file("account") + "'", &listing);
    EXPECT_EQ(listing, "ann.xml\n");
    qvtest::RunCommand("umount '" + cgi.file("account") + "'");
}

TEST_F(NodeMetaNetns, ASilentServerEndsInTheErrorDocument)
{
    cgitest::SilentListener silentPeer(TestPort(4));
    ASSERT_TRUE(silentPeer.ok());
    const std::string silent = "127.0.0.1:" + std::to_string(TestPort(4));
    cgitest::CgiRun request = Get("mode=getMetadata&streamName=info&nodeId=/&host=" + silent, "ann");
    request.env["TS_VNZ_BROWSE_TIMEOUT"] = "500";
    qvtest::ScratchDir cgi("cgi");
    request.dir = cgitest::ListedServers(cgi, silent);
    const auto start = std::chrono::steady_clock::now();
    const qvtest::ProgramRun run = Meta(request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind(std::string(kHeader) + "<response>\n\n<error>", 0), 0u) << run.out;
    EXPECT_TRUE(run.out.ends_with("</error>\n\n</response>\n"));
    EXPECT_NE(run.err.find(" on host " + silent), std::string::npos);
    // Far below the default limit of 25 s.
    EXPECT_LT(took, std::chrono::seconds(12));
}

// A server that discovery does not know and the CGI folder's settings do not
// list is refused in every mode that talks to a server, before anything is
// sent to it; with several servers, before the first pair is worked on.
TEST_F(NodeMetaNetns, OnlyDiscoveredOrListedServers)
{
    cgitest::SilentListener stranger(TestPort(6));
    ASSERT_TRUE(stranger.ok());
    const std::string other = "127.0.0.1:" + std::to_string(TestPort(6));
    struct Case {
        std::string form;
        bool post;
    } cases[] = {
        {"mode=getMetadata&streamName=info&nodeId=/&host=" + other, false},
        {"mode=isAdmin&nodeId=/&host=" + other, false},
        {"mode=setMetadata&streamName=state&vennicMetadata=x&nodeId=j1&host=" + other, true},
        {"mode=createNode&type=JOB&displayName=n&nodeId=root&host=" + other, true},
        {"mode=destroyNode&nodeId=j1&host=" + other, true},
        {"mode=destroyNodeRecursive&nodeId=j1&host=" + other, true},
        // The known server first: nothing is read or written on it either.
        {"mode=getMetadata&streamName=info&nodeId=j1,j2&host=" + host + "," + other, false},
        {"mode=setMetadata&streamName=state&vennicMetadata=x&nodeId=j1,j2&host=" + host + "," + other, true},
        // Another name of the same port, and the default list's entry, which
        // names a database discovery does not know here.
        {"mode=getMetadata&streamName=info&nodeId=/&host=localhost:" + std::to_string(TestPort(6)), false},
        {"mode=getMetadata&streamName=info&nodeId=/&host=localhost:TOYDB2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        tree.clearCalls();
        const qvtest::ProgramRun run = Meta(c.post ? Post(c.form, "ann") : Get(c.form, "ann"));
        EXPECT_EQ(run.out, ErrorDocument("Invalid host"));
        EXPECT_NE(run.err.find("Invalid host on host "), std::string::npos) << run.err;
        EXPECT_TRUE(tree.calls().empty());
    }
    EXPECT_FALSE(stranger.contacted());
    EXPECT_EQ(tree.nodes["j1"].streams["state"], "waiting");

    // The modes that work on the user's own data talk to no server.
    qvtest::ScratchDir cgi("cgi");
    cgitest::CgiRun user = Get("mode=getUser&nodeId=x&host=" + other, "ann");
    user.dir = cgi.path();
    EXPECT_EQ(Meta(user).out, std::string(kHeader) + "<response>ann</response>\n");

    // Listed in the settings, the same server is asked.
    cgitest::CgiRun listed = Get("mode=getMetadata&streamName=info&nodeId=/&host=" + other, "ann");
    listed.env["TS_VNZ_BROWSE_TIMEOUT"] = "300";
    listed.dir = cgitest::ListedServers(cgi, "far:7549, " + other);
    const qvtest::ProgramRun asked = Meta(listed);
    EXPECT_EQ(asked.out.find("Invalid host"), std::string::npos) << asked.out;
    EXPECT_TRUE(stranger.contacted());
}
