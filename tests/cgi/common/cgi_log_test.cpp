// The excerpt of a request's text that the CGI programs put into the web
// server's error log.
#include "cgi_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A backslash is doubled so that a literal "\x0A" in a request cannot be mistaken for an escaped
// line break.
TEST(CgiLogExcerpt, ShowsTheStartPrintableAndTheWholeLength)
{
    // A text of exactly the limit is shown whole; one byte more brings the cut and the length.
    const std::string full(kCgiLogExcerptBytes, 'a');
    struct Case {
        std::string text, excerpt;
    } cases[] = {
        {"", ""},
        {"/jobs/12 ok", "/jobs/12 ok"},
        {"a\\b", "a\\\\b"},
        {"line\nbreak\r\t\x1b[31m\x7f", "line\\x0Abreak\\x0D\\x09\\x1B[31m\\x7F"},
        {"caf\xC3\xA9", "caf\\xC3\\xA9"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {full, full},
        {full + "b", full + "... (" + std::to_string(kCgiLogExcerptBytes + 1) + " bytes)"},
        {std::string(1000000, '\n'), [] {
             std::string e;
             // The limit counts bytes of the request, not of the excerpt: each line break takes
             // four characters here.
             for (size_t i = 0; i < kCgiLogExcerptBytes; ++i)
                 e += "\\x0A";
             return e + "... (1000000 bytes)";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(cgiLogExcerpt(c.text), c.excerpt);
    }
}

}  // namespace
