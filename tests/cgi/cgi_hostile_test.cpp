// Hostile requests to the three CGI programs (webmonitor, nodemeta,
// nodebrowse): through lighttpd, and run directly as the web server runs
// them where lighttpd's own limits answer first. Every request gets an
// answer within a bounded wait, no program crashes or hangs, and meanwhile
// the manager keeps serving a well-behaved client and the web server a
// well-behaved page.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/web_road_fixture.h"
#include "cgi_program_fixture.h"

using namespace std::chrono_literals;

namespace {

TEST(CgiHostileTest, RunsInItsNamespaces)
{
    qvroad::ExpectRoadCasesPass("CgiHostileNetns.*");
}

const char* const kPrograms[] = {"webmonitor", "nodemeta", "nodebrowse"};

// Bytes 0 to 255, over and over.
std::string Binary(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(i & 0xFF);
    return text;
}

std::string ManyVariables(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (i ? "&v" : "v") + std::to_string(i) + "=" + std::to_string(i);
    return text;
}

// What a sanitizer or the web server writes when a program dies.
bool ShowsACrash(const std::string& text)
{
    return std::regex_search(text, std::regex("AddressSanitizer|LeakSanitizer|runtime error:|signal [0-9]+|"
                                              "cgi died|terminated by|Segmentation|Aborted"));
}

// A CGI header that names the content type and ends in an empty line.
bool WholeHeader(const std::string& out)
{
    std::size_t end = out.find("\n\n");
    const std::size_t crlf = out.find("\r\n\r\n");
    if (crlf != std::string::npos && crlf < end)
        end = crlf;
    if (end == std::string::npos)
        return false;
    std::string header = out.substr(0, end);
    for (char& c : header)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return header.find("content-type: ") != std::string::npos;
}

class CgiHostileNetns : public qvroad::WebRoad {
protected:
    // Runs `hostile` on another thread while this one keeps asking the
    // manager through the client API and the web server for a plain page;
    // every well-behaved request must succeed.
    void WhileWellBehaved(const std::function<void()>& hostile)
    {
        std::atomic<bool> done{false};
        std::thread other([&] {
            hostile();
            done = true;
        });
        int served = 0;
        while (!done) {
            EXPECT_GE(client->Api()->GetJobCount(), 0);
            const qvweb::Response page = web->Fetch({Link("GETALLJOBS=1"), "alice"});
            EXPECT_EQ(page.status, 200) << page.body;
            EXPECT_NE(page.body.find("</html>"), std::string::npos) << page.body;
            ++served;
        }
        other.join();
        EXPECT_GT(served, 0);
    }

    // A request written straight to the web server's socket while its answer
    // is read (a server may answer a request it refuses before it has read
    // it all); what came back before the server closed or 30 s passed.
    std::string Raw(const std::string& request, bool halfClose)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        EXPECT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(web->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::size_t sent = 0;
        bool sending = true;
        std::string answer;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            if (p.revents & POLLIN) {
                char buffer[65536];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                answer.append(buffer, static_cast<std::size_t>(n));
            } else if (p.revents & (POLLERR | POLLHUP)) {
                break;
            }
            if (sending && (p.revents & POLLOUT)) {
                const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                if (n < 0 || sent == request.size()) {
                    sending = false;
                    if (halfClose)
                        ::shutdown(fd, SHUT_WR);
                }
            }
        }
        ::close(fd);
        return answer;
    }

    std::string Basic(const std::string& user) const
    {
        std::string out;
        qvtest::RunCommand("printf '%s' " + qvweb::ShellQuote(user + ":" + qvweb::TestUsers().at(user)) +
                               " | base64 -w0",
                           &out);
        return "Authorization: Basic " + out + "\r\n";
    }

    // The program run directly with the web server's variables for a
    // request of alice, the given ones in place of the defaults.
    qvtest::ProgramRun Direct(const std::string& program, std::map<std::string, std::string> env,
                              const std::string& body = "")
    {
        cgitest::CgiRun run;
        run.env = {{"REQUEST_METHOD", "GET"},     {"QUERY_STRING", ""},
                   {"REMOTE_USER", "alice"},      {"HTTP_HOST", "127.0.0.1:" + std::to_string(web->port())},
                   {"GATEWAY_INTERFACE", "CGI/1.1"}, {"NW_ROOT_PATH", directRoot.path() + "/"},
                   {"NW_ROOT_CONFIG", directRoot.path() + "/"}};
        for (auto& [name, value] : env)
            run.env[name] = value;
        run.body = body;
        run.dir = web->CgiFolder();
        return cgitest::Run(qvroad::WebRoad::ProgramPath(program), run);
    }

    qvtest::ScratchDir directRoot{"direct"};
};

TEST_F(CgiHostileNetns, ThroughTheWebServer)
{
    NETTEST_NAMESPACE_ONLY();
    const std::string host = "host=" + NodeHost() + "&nodeId=/&mode=getMetadata&streamName=info";
    struct Case {
        const char* what;
        std::string query;
        std::string method = "GET";
        std::string body;
    };
    const std::vector<Case> cases = {
        {"a percent sign at the end", host + "&x=%"},
        {"a percent sign and one digit at the end", host + "&nodeId=%4"},
        {"binary bytes, encoded", host + "&displayName=%00%FF%C0%80%ED%A0%80%0D%0A"},
        {"a thousand variables", ManyVariables(1000)},
        {"a thousand variables in the body", "", "POST", ManyVariables(1000)},
        {"a binary body", "", "POST", Binary(8192)},
        {"a body of a percent sign", "", "POST", "%"},
        {"an unknown method", host, "BREW"},
        {"PUT", host, "PUT", "x=1"},
        {"DELETE", host, "DELETE"},
        {"OPTIONS", host, "OPTIONS"},
        {"a query of 1 MiB", std::string(1 << 20, 'q')},
    };
    WhileWellBehaved([&] {
        for (const char* program : kPrograms) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(program) + ": " + c.what);
                const auto started = std::chrono::steady_clock::now();
                const std::string answer =
                    Raw(c.method + " /cgi-bin/" + program + (c.query.empty() ? "" : "?" + c.query) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web->port()) + "\r\n" + Basic("alice") +
                            "Origin: " + web->BaseUrl() +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body,
                        false);
                // The program's own answer, or the web server's refusal.
                std::smatch status;
                ASSERT_TRUE(std::regex_search(answer, status, std::regex("^HTTP/1\\.[01] ([0-9]{3}) ")))
                    << "no answer within 30 s: " << answer.substr(0, 300);
                const int code = std::stoi(status[1]);
                EXPECT_TRUE(code == 200 || (code >= 400 && code < 500) || code == 501) << answer.substr(0, 600);
                EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
            }
        }
        // A cookie of 1 MiB; bodies that announce more than they send, with
        // the connection half closed, and lengths no reader accepts.
        const std::string path = "/cgi-bin/nodemeta?" + host;
        const std::string big = Raw("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web->port()) +
                                        "\r\n" + Basic("alice") + "Cookie: FORM-TOKEN=" + std::string(1 << 20, 'c') +
                                        "\r\nConnection: close\r\n\r\n",
                                    false);
        EXPECT_TRUE(std::regex_search(big, std::regex("^HTTP/1\\.[01] 4[0-9][0-9] "))) << big.substr(0, 300);
        for (const char* program : kPrograms) {
            SCOPED_TRACE(program);
            for (const char* length : {"100000", "99999999999", "-5"}) {
                const auto started = std::chrono::steady_clock::now();
                const std::string answer = Raw(
                    std::string("POST /cgi-bin/") + program + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(web->port()) + "\r\n" + Basic("alice") +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + length +
                        "\r\nConnection: close\r\n\r\nmode=getUser",
                    true);
                // The web server refuses the length, or gives up the request
                // when the client ends its half of the connection short of
                // the body (the program never starts; run directly below).
                EXPECT_LT(std::chrono::steady_clock::now() - started, 29s) << length << " kept the connection";
                EXPECT_TRUE(answer.empty() || std::regex_search(answer, std::regex("^HTTP/1\\.[01] [45][0-9][0-9] ")))
                    << length << answer;
            }
        }
    });
    EXPECT_FALSE(ShowsACrash(web->ErrorLog())) << web->ErrorLog();
}

// What a request sends (a node id or a host of a million characters, a
// port that is none, with line breaks and an escape byte among them)
// reaches the web server's error log only as a short, escaped excerpt: the
// programs' lines say what failed with the first bytes and the whole length,
// and no request can add more than a line of some hundred bytes (nodebrowse
// wrote the million-character id into one line of its own).
TEST_F(CgiHostileNetns, WhatARequestSendsReachesTheErrorLogOnlyAsAnExcerpt)
{
    NETTEST_NAMESPACE_ONLY();
    // A million characters, with a line break, an escape byte and the start
    // of a line of the attacker's own near the front.
    const std::string huge = "x%0A%1B[31mFORGED LINE " + std::string(1000000, 'A');
    const std::string cut = "... (" + std::to_string(3 + std::string("[31mFORGED LINE ").size() + 1000000) + " bytes)";
    const std::string cutId = "... (" + std::to_string(2 + std::string("[31mFORGED LINE ").size() + 1000000) + " bytes)";
    struct Case {
        const char* program;
        std::string body;
        const char* says;   // the start of the program's line in the log
        bool excerpt;       // the line holds an excerpt of what was sent
    } cases[] = {
        // An id the node server refuses ("Invalid node ID"): the id begins
        // with no letter or digit.
        {"nodebrowse", "host=" + NodeHost() + "&depth=1&nodeId=" + huge.substr(1),
         "Unable to obtain info for node \\x0A\\x1B[31mFORGED LINE AAAA", true},
        {"nodebrowse", "host=" + huge, "Invalid host: x\\x0A\\x1B", true},
        // The node server's answer, which names no id.
        {"nodemeta", "mode=getMetadata&streamName=info&host=" + NodeHost() + "&nodeId=" + huge, " on host ", false},
        {"nodemeta", "mode=getMetadata&streamName=info&nodeId=/&host=" + huge, "Invalid host on host x\\x0A\\x1B", true},
        {"webmonitor", "GETALLJOBS=1&MGRPORT=" + huge, "MGRPORT \"x\\x0A\\x1B", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.body.substr(0, 60));
        const std::string before = web->ErrorLog();
        const std::string answer =
            Raw(std::string("POST /cgi-bin/") + c.program + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(web->port()) + "\r\n" + Basic("alice") + "Origin: " + web->BaseUrl() +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body,
                false);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 300);
        const std::string log = web->ErrorLog();
        ASSERT_GE(log.size(), before.size());
        const std::string added = log.substr(before.size());
        EXPECT_LT(added.size(), 1500u) << added.substr(0, 2000);
        EXPECT_NE(added.find(c.says), std::string::npos) << added.substr(0, 2000) << "\n" << answer.substr(0, 600);
        if (c.excerpt)
            EXPECT_TRUE(added.find(cut) != std::string::npos || added.find(cutId) != std::string::npos)
                << added.substr(0, 2000);
        // Nothing of the request starts a line of its own or reaches the
        // log as a raw control byte.
        EXPECT_EQ(added.find("\nFORGED LINE"), std::string::npos) << added.substr(0, 2000);
        EXPECT_EQ(added.find('\x1B'), std::string::npos) << added.substr(0, 2000);
    }
    EXPECT_FALSE(ShowsACrash(web->ErrorLog())) << web->ErrorLog().substr(0, 4000);
}

TEST_F(CgiHostileNetns, RunDirectly)
{
    NETTEST_NAMESPACE_ONLY();
    const std::string origin = web->BaseUrl();
    const std::string host = "host=" + NodeHost() + "&nodeId=/&mode=getMetadata&streamName=info";
    using Env = std::map<std::string, std::string>;
    const std::string post = "POST";
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        const char* what;
        Env env;
        std::string body;
    };
    // The web server refuses a query or a cookie of 1 MiB itself, and no web
    // server could hand one over: the kernel passes no environment string
    // of 128 KiB or more. These are the largest it passes.
    const std::size_t largest = (128 << 10) - 64;
    const std::vector<Case> cases = {
        {"the largest query", {{"QUERY_STRING", std::string(largest, 'q')}}},
        {"the largest query of variables", {{"QUERY_STRING", ManyVariables(20000).substr(0, largest)}}},
        {"the largest cookie", {{"QUERY_STRING", host}, {"HTTP_COOKIE", "FORM-TOKEN=" + std::string(largest, 'c')}}},
        {"the largest cookie of separators",
         {{"QUERY_STRING", host}, {"HTTP_COOKIE", std::string(largest, ';') + "a=b"}}},
        {"raw binary bytes in the query", {{"QUERY_STRING", host + "&x=" + Binary(512).substr(1)}}},
        {"a percent sign at the end", {{"QUERY_STRING", host + "&x=%"}}},
        {"a lone percent sign", {{"QUERY_STRING", "%"}}},
        {"an unknown method", {{"REQUEST_METHOD", "BREW"}, {"QUERY_STRING", host}}},
        {"no method", {{"REQUEST_METHOD", ""}, {"QUERY_STRING", host}}},
        {"a body shorter than announced",
         {{"REQUEST_METHOD", post}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "100000"}, {"HTTP_ORIGIN", origin}},
         "mode=getUser"},
        {"a length above 16 MiB",
         {{"REQUEST_METHOD", post}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "99999999999"}, {"HTTP_ORIGIN", origin}},
         "mode=getUser"},
        {"a negative length",
         {{"REQUEST_METHOD", post}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "-5"}, {"HTTP_ORIGIN", origin}},
         "mode=getUser"},
        {"a length that is no number",
         {{"REQUEST_METHOD", post}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "12abc"}, {"HTTP_ORIGIN", origin}},
         "mode=getUser"},
        {"a binary body",
         {{"REQUEST_METHOD", post}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "65536"}, {"HTTP_ORIGIN", origin}},
         Binary(65536)},
        {"a thousand variables in the body",
         {{"REQUEST_METHOD", post}, {"CONTENT_TYPE", form},
          {"CONTENT_LENGTH", std::to_string(ManyVariables(1000).size())}, {"HTTP_ORIGIN", origin}},
         ManyVariables(1000)},
        {"a body of a percent sign",
         {{"REQUEST_METHOD", post}, {"CONTENT_TYPE", form}, {"CONTENT_LENGTH", "1"}, {"HTTP_ORIGIN", origin}}, "%"},
    };
    WhileWellBehaved([&] {
        for (const char* program : kPrograms) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(program) + ": " + c.what);
                const qvtest::ProgramRun run = Direct(program, c.env, c.body);
                // It ended by itself (RunProgram gives -1 for a signal or a
                // program it had to kill), with a whole header first.
                EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status << run.err;
                EXPECT_TRUE(WholeHeader(run.out)) << run.out.substr(0, 400);
                EXPECT_FALSE(ShowsACrash(run.err)) << run.err;
            }
        }
    });
}

}  // namespace
