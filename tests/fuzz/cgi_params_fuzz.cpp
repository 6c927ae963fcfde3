// The media-tree CGI programs' parameter set on any bytes: a POST body read
// from a pipe gives what the same bytes give as a query string, a body cut
// short is refused whole, names and values never hold a NUL or outgrow the
// input; command-line words never fail; the list split and the XML escape
// keep their promises.
//
// Input: byte 0 chooses how the body's length is declared (exact, shorter,
// longer); the rest is the query string or form body, and, cut at NUL
// bytes, the command-line words.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "CgiParams.h"
#include "CgiSupport.h"
#include "CoXmlWriter.h"
#include "fuzz_support.h"

namespace {

std::string UpToNul(const std::string& text)
{
    return text.substr(0, text.find('\0'));
}

RequestVariables Read(const char* method, const std::string& input, long long declared, std::string* message)
{
    ::setenv("REQUEST_METHOD", method, 1);
    ::setenv("QUERY_STRING", UpToNul(input).c_str(), 1);
    ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    ::setenv("CONTENT_LENGTH", std::to_string(declared).c_str(), 1);
    int fds[2];
    FUZZ_CHECK(::pipe(fds) == 0);
    const std::string sent = input.substr(0, 65536);
    FUZZ_CHECK(::write(fds[1], sent.data(), sent.size()) == static_cast<ssize_t>(sent.size()));
    ::close(fds[1]);
    RequestVariables map;
    *message = CgiParams::parseCgiInput(map, fds[0]);
    ::close(fds[0]);
    return map;
}

void CheckMap(const RequestVariables& map, std::size_t inputSize)
{
    std::size_t bytes = 0;
    for (const auto& [name, value] : map) {
        FUZZ_CHECK(name.find('\0') == std::string::npos);
        FUZZ_CHECK(value.find('\0') == std::string::npos);
        bytes += name.size() + value.size();
    }
    FUZZ_CHECK(bytes <= inputSize);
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
    const std::string sent = input.substr(0, 65536);

    std::string message;
    const RequestVariables fromQuery = Read("GET", input, 0, &message);
    FUZZ_CHECK(message.empty());
    CheckMap(fromQuery, input.size());

    long long declared = static_cast<long long>(sent.size());
    if (lengthChoice == 1 && declared > 0)
        declared /= 2;
    else if (lengthChoice == 2)
        declared += 1;
    const RequestVariables fromBody = Read("POST", input, declared, &message);
    if (declared == 0 || static_cast<std::size_t>(declared) > sent.size()) {
        FUZZ_CHECK(!message.empty());
        FUZZ_CHECK(fromBody.empty());
    } else {
        FUZZ_CHECK(message.empty());
        RequestVariables same;
        parseUrlEncodedInput(same, UpToNul(sent.substr(0, static_cast<std::size_t>(declared))));
        FUZZ_CHECK(fromBody == same);
        CheckMap(fromBody, sent.size());
    }
    ::unsetenv("REQUEST_METHOD");

    // Command-line words: the input cut at its NUL bytes.
    std::vector<std::string> words;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        words.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    const CgiParams params(static_cast<int>(argv.size()), argv.data());
    for (const std::string& w : words) {
        const std::size_t equals = w.find('=');
        if (equals != std::string::npos)
            FUZZ_CHECK(params.has(w.substr(0, equals).c_str()));
    }

    std::vector<std::string> pieces;
    const std::string text = UpToNul(input);
    splitString(text, pieces, ",;");
    std::size_t total = 0;
    for (const std::string& piece : pieces) {
        FUZZ_CHECK(!piece.empty());
        FUZZ_CHECK(piece.find_first_of(",;") == std::string::npos);
        total += piece.size();
    }
    FUZZ_CHECK(total <= text.size());

    const std::string escaped = CoXmlWriter::escape(input);
    FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
    return 0;
}
