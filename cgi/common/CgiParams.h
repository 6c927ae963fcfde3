// The parameters of one request to the media-tree CGI programs, by name, as
// texts: the command-line pairs first, then the CGI request (query string of
// a GET or HEAD, form body of a POST), repeated names joined with ":".
// Problems with the CGI input go to standard error only; the set keeps what
// it had gathered and the program answers with what it finds.
//
// Thread contract: built and read on the program's main thread; no locking.
#pragma once

#include <string>

#include "cgi_decode.h"

class CgiParams {
public:
    CgiParams() = default;
    // Reads the command line, then the CGI request; reports nothing to the
    // caller. `bodyFd` is where a POST body comes from.
    CgiParams(int argc, const char* const* argv, int bodyFd = 0);

    static void parseArgs(RequestVariables& params, int argc, const char* const* argv);
    // The pairs of the CGI request; gives the message written on standard
    // error, or the empty text when the request was read (or there was none).
    static std::string parseCgiInput(RequestVariables& params, int bodyFd = 0);

    bool has(const char* name) const;
    // The value, or the empty text when the name is absent.
    std::string get(const char* name) const;

    void appendQuery(const char* name, int value);
    void appendQuery(const char* name, float value);
    void appendQuery(const char* name, const char* value);
    const std::string& query() const { return query_; }

private:
    std::string query_;
    RequestVariables params_;
};
