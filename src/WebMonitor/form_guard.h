// The check every changing request passes before it changes anything: it is
// a POST, it carries the form token of the FORM-TOKEN cookie, and it comes
// from a page of this server (its Origin, else its Referer, names the host
// and port of HTTP_HOST). Pages shown by GET or HEAD, and refresh replays,
// never change anything.
//
// Thread contract: pure function.
#pragma once

#include <string>

struct ChangeRequest {
    const char* method = nullptr;       // REQUEST_METHOD
    const char* host = nullptr;         // HTTP_HOST
    const char* origin = nullptr;       // HTTP_ORIGIN
    const char* referer = nullptr;      // HTTP_REFERER
    std::string cookieToken;            // FORM-TOKEN cookie, empty when absent
    std::string formToken;              // the form's FORMTOKEN field, empty when absent
};

bool isAllowedChange(const ChangeRequest& request);

// The request's values from the CGI environment, with the two tokens given.
ChangeRequest changeRequestFromEnvironment(std::string cookieToken, std::string formToken);
