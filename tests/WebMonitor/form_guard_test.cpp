// The anti-forgery check of changing requests.
#include "form_guard.h"

#include <gtest/gtest.h>

namespace {

// A change passes when the method is POST, the Origin or Referer names this host, and the cookie
// and form tokens agree.
TEST(FormGuardTest, OnlyPostsWithTheTokenFromThisServerChange)
{
    const std::string token = "0123456789abcdef0123456789abcdef";
    const struct {
        const char* name;
        const char* method;
        const char* host;
        const char* origin;
        // A null pointer stands for a header the request did not carry; an empty Origin is treated
        // like a missing one.
        const char* referer;
        // Equal tokens are not enough: in the "no cookie" row both are empty, so they match, and
        // the request is still refused.
        std::string cookie;
        std::string form;
        bool allowed;
    } cases[] = {
        {"origin matches", "POST", "127.0.0.1:8080", "http://127.0.0.1:8080", nullptr, token, token, true},
        {"referer when no origin", "POST", "127.0.0.1:8080", nullptr, "http://127.0.0.1:8080/cgi-bin/webmonitor?x=1",
         token, token, true},
        {"empty origin falls back to referer", "POST", "mon.example", "", "https://MON.example/cgi-bin/x", token, token,
         true},
        {"default port written", "POST", "mon.example", "http://mon.example:80", nullptr, token, token, true},
        {"GET never changes", "GET", "127.0.0.1:8080", "http://127.0.0.1:8080", nullptr, token, token, false},
        {"HEAD never changes", "HEAD", "127.0.0.1:8080", "http://127.0.0.1:8080", nullptr, token, token, false},
        {"other port", "POST", "127.0.0.1:8080", "http://127.0.0.1:8081", nullptr, token, token, false},
        {"other host", "POST", "127.0.0.1:8080", "http://evil.example", "http://127.0.0.1:8080/", token, token, false},
        {"host as prefix", "POST", "mon.example", "http://mon.example.evil.net", nullptr, token, token, false},
        {"credentials in the origin", "POST", "mon.example", "http://mon.example@evil.net", nullptr, token, token,
         false},
        {"neither origin nor referer", "POST", "127.0.0.1:8080", nullptr, nullptr, token, token, false},
        {"no host", "POST", nullptr, "http://127.0.0.1:8080", nullptr, token, token, false},
        {"token missing from the form", "POST", "127.0.0.1:8080", "http://127.0.0.1:8080", nullptr, token, "", false},
        {"no cookie", "POST", "127.0.0.1:8080", "http://127.0.0.1:8080", nullptr, "", "", false},
        {"other token", "POST", "127.0.0.1:8080", "http://127.0.0.1:8080", nullptr, token,
         "ffffffffffffffffffffffffffffffff", false},
        {"no method", nullptr, "127.0.0.1:8080", "http://127.0.0.1:8080", nullptr, token, token, false},
    };
    for (const auto& c : cases) {
        ChangeRequest r;
        r.method = c.method;
        r.host = c.host;
        r.origin = c.origin;
        r.referer = c.referer;
        r.cookieToken = c.cookie;
        r.formToken = c.form;
        EXPECT_EQ(isAllowedChange(r), c.allowed) << c.name;
    }
}

}  // namespace
