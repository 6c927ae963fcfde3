/*
 * Turns the outcome of reading the CGI input into either filled variables or an error message, and
 * for getcgivars into a finished error page. The map is filled only after a read without a
 * problem, so a refused request leaves it as it was.
 */
#include "cgi_input.h"

#include <cstdio>
#include <cstdlib>

std::optional<std::string> readCgiInput(RequestVariables& map, int bodyFd)
{
    CgiInput input = readCgiInputText(bodyFd);
    switch (input.problem) {
    case CgiInputProblem::NoRequest: return std::nullopt;
    case CgiInputProblem::Method: return std::string("getcgivars(): Unsupported REQUEST_METHOD.");
    case CgiInputProblem::ContentType: return std::string("getcgivars(): Unsupported Content-Type.");
    case CgiInputProblem::NoLength:
        return std::string("getcgivars(): No Content-Length was sent with the POST request.");
    case CgiInputProblem::TooLarge: return std::string("getcgivars(): Couldn't malloc for cgiinput.");
    case CgiInputProblem::ShortBody: return std::string("getcgivars(): Couldn't read CGI input from STDIN.");
    case CgiInputProblem::None: break;
    }
    parseUrlEncodedInput(map, std::move(input.text));
    return std::nullopt;
}

void getcgivars(RequestVariables& map, int bodyFd)
{
    const std::optional<std::string> error = readCgiInput(map, bodyFd);
    if (!error)
        return;
    // The blank line ends the CGI header; what follows it is the body.
    std::fputs("Content-Type: text/plain\n\n", stdout);
    std::fputs(error->c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::exit(1);
}
