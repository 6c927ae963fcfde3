// The web test set-up itself: lighttpd in the test's namespaces runs CGI
// programs as an unprivileged account behind basic authentication, hands
// them the root variables and the form body, and serves the static files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "../common/base/network/network_test_util.h"
#include "test_support.h"
#include "web_server.h"

namespace {

// Returns the value of a name=value line of the body. The newline put before both body and key
// makes a match start a line, so uid is not found inside a longer name that ends in it.
std::string Line(const std::string& body, const std::string& name)
{
    const std::string key = "\n" + name + "=";
    const std::size_t at = ("\n" + body).find(key);
    if (at == std::string::npos)
        return "(missing)";
    // The match was made in a text with one more newline in front, hence the minus one: for the
    // body uid=7 the key has 5 characters, at is 0 and start is 4, the place of the 7. On a last
    // line without a newline, substr stops at the end.
    const std::size_t start = at + key.size() - 1;
    return body.substr(start, body.find('\n', start) - start);
}

TEST(WebSetupTest, RunsInItsNamespaces)
{
    // The filter has to match the name of the fixture below, or its cases are not run again inside
    // the namespaces.
    qvweb::ExpectWebTestsPassInNamespace("WebSetupNetns.*");
}

class WebSetupNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stays ahead of the rest, because Start creates the two root folders and changes their
        // owner.
        NETTEST_NAMESPACE_ONLY();
        qvweb::WebServerOptions options;
        options.programs["env"] = qvtest::ToolPath("cgi_env_tool");
        options.monitorConfig = "<WebMonitor><Manager>127.0.0.1</Manager><Port>1</Port></WebMonitor>\n";
        options.rootConfig = "/nonexistent/config/";
        options.rootPath = "/nonexistent/root/";
        server_ = std::make_unique<qvweb::WebServer>(options);
        ASSERT_TRUE(server_->Start()) << server_->error();
    }
    std::unique_ptr<qvweb::WebServer> server_;
};

TEST_F(WebSetupNetns, CgiRunsAsAnUnprivilegedLoggedInUser)
{
    const qvweb::Response r = server_->Fetch({"/cgi-bin/env?a=1&b=%26x", "alice"});
    ASSERT_EQ(r.status, 200) << r.body << server_->ErrorLog();
    EXPECT_NE(Line(r.body, "uid"), "0");
    EXPECT_EQ(Line(r.body, "REMOTE_USER"), "alice");
    EXPECT_EQ(Line(r.body, "QUERY_STRING"), "a=1&b=%26x");
    EXPECT_EQ(Line(r.body, "NW_ROOT_CONFIG"), "/nonexistent/config/");
    EXPECT_EQ(Line(r.body, "NW_ROOT_PATH"), "/nonexistent/root/");
    EXPECT_EQ(Line(r.body, "cwd"), server_->CgiFolder());
    EXPECT_TRUE(std::filesystem::exists(server_->CgiFolder() + "/monitorCGI.cfg"));
    EXPECT_EQ(Line(r.body, "tmp"), "tmpfs");

    // The name holds a single backslash, which must survive the password file, the login and the
    // program's environment.
    const qvweb::Response domain = server_->Fetch({"/cgi-bin/env", "CORP\\bob"});
    EXPECT_EQ(Line(domain.body, "REMOTE_USER"), "CORP\\bob");
}

TEST_F(WebSetupNetns, LoginsAreChecked)
{
    EXPECT_EQ(server_->Fetch({"/cgi-bin/env"}).status, 401);
    // This user is not in TestUsers, so Fetch sends a wrong password, where the request above
    // sends no login at all.
    qvweb::Request wrong{"/cgi-bin/env", "mallory"};
    EXPECT_EQ(server_->Fetch(wrong).status, 401);
    // The open path runs the same program without a login.
    const qvweb::Response open = server_->Fetch({"/open-cgi/env"});
    ASSERT_EQ(open.status, 200);
    EXPECT_EQ(Line(open.body, "REMOTE_USER"), "(unset)");
}

TEST_F(WebSetupNetns, PostBodyReachesTheProgram)
{
    qvweb::Request post{"/cgi-bin/env", "bob"};
    post.method = "POST";
    post.body = "GETALLJOBS=1&x=a+b";
    const qvweb::Response r = server_->Fetch(post);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Line(r.body, "REQUEST_METHOD"), "POST");
    // Twelve characters for GETALLJOBS=1, one for the ampersand and five for x=a+b; the plus sign
    // arrives undecoded.
    EXPECT_EQ(Line(r.body, "CONTENT_LENGTH"), "18");
    EXPECT_EQ(Line(r.body, "body"), "GETALLJOBS=1&x=a+b");
    EXPECT_EQ(Line(r.body, "HTTP_HOST"), "127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(WebSetupNetns, StyleSheetsAreServedAndChromiumLoadsPages)
{
    const qvweb::Response css = server_->Fetch({"/quorvel/css/cStyles.css"});
    ASSERT_EQ(css.status, 200);
    EXPECT_NE(css.headers.find("text/css"), std::string::npos);
    EXPECT_EQ(css.body, qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) + "/res/web/quorvel/css/cStyles.css"));
    // Kept in the build tree, not in the server's scratch folder, so that it can be looked at
    // after the run.
    const std::string png = std::string(QV_TEST_BINARY_DIR) + "/screenshots/web_setup_env.png";
    std::filesystem::create_directories(std::filesystem::path(png).parent_path());
    EXPECT_TRUE(server_->Screenshot("/cgi-bin/env?shown=1", "alice", png)) << server_->error();
}

}  // namespace
