// The web monitor's request reader and its text helpers on any bytes: a form
// body read from a pipe gives what the same bytes give as a query string;
// names and values never hold a NUL and never outgrow the input; a value
// encoded for a link comes back unchanged; escaped text is ASCII with no
// markup character left bare.
//
// Input: byte 0 chooses how the body's length is declared (exact, shorter,
// longer); the rest is the query string or form body.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "cgi_input.h"
#include "fuzz_support.h"
#include "html_text.h"

namespace {

std::string UpToNul(const std::string& text)
{
    return text.substr(0, text.find('\0'));
}

void CheckMap(const RequestVariables& map, const std::string& input)
{
    std::size_t bytes = 0;
    for (const auto& [name, value] : map) {
        FUZZ_CHECK(name.find('\0') == std::string::npos);
        FUZZ_CHECK(value.find('\0') == std::string::npos);
        bytes += name.size() + value.size();
    }
    // Joining adds one ":" per repeat, and each repeat costs at least "&=".
    FUZZ_CHECK(bytes <= input.size());
}

void CheckEscaped(const std::string& text)
{
    const std::string out = escapeHtml(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        FUZZ_CHECK(c < 0x7F);
        FUZZ_CHECK(c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
        FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'');
        if (c == '&') {
            const std::size_t end = out.find(';', i);
            FUZZ_CHECK(end != std::string::npos && end - i <= 9);
        }
    }
}

void CheckPost(const std::string& body, int lengthChoice)
{
    long long declared = static_cast<long long>(body.size());
    if (lengthChoice == 1 && declared > 0)
        declared /= 2;
    else if (lengthChoice == 2)
        declared += 1;
    const std::string length = std::to_string(declared);
    ::setenv("REQUEST_METHOD", "POST", 1);
    ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    ::setenv("CONTENT_LENGTH", length.c_str(), 1);
    int fds[2];
    FUZZ_CHECK(::pipe(fds) == 0);
    // Bodies beyond the pipe's buffer are left to the unit tests.
    const std::string sent = body.substr(0, 65536);
    FUZZ_CHECK(::write(fds[1], sent.data(), sent.size()) == static_cast<ssize_t>(sent.size()));
    ::close(fds[1]);
    RequestVariables fromBody;
    const auto error = readCgiInput(fromBody, fds[0]);
    ::close(fds[0]);
    if (declared == 0 || static_cast<std::size_t>(declared) > sent.size()) {
        FUZZ_CHECK(error.has_value());
        FUZZ_CHECK(fromBody.empty());
        return;
    }
    FUZZ_CHECK(!error.has_value());
    RequestVariables fromQuery;
    parseUrlEncodedInput(fromQuery, UpToNul(sent.substr(0, static_cast<std::size_t>(declared))));
    FUZZ_CHECK(fromBody == fromQuery);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool init = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)init;
    if (size < 1)
        return 0;
    const int lengthChoice = data[0] % 3;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    RequestVariables map;
    const std::string query = UpToNul(input);
    parseUrlEncodedInput(map, query);
    CheckMap(map, query);

    CheckPost(input, lengthChoice);

    std::string decoded = query;
    decodePercentEscapes(decoded);
    FUZZ_CHECK(decoded.size() <= query.size());
    if (query.find('%') == std::string::npos)
        FUZZ_CHECK(decoded == query);

    RequestVariables linked;
    parseUrlEncodedInput(linked, "v=" + encodeUrlComponent(query));
    FUZZ_CHECK(linked["v"] == query);

    CheckEscaped(input);
    return 0;
}
