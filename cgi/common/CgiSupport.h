// Small pieces both media-tree CGI programs use: the user a request runs
// for, the "error" element of a failed request, and the split of a list
// parameter.
//
// Thread contract: no state; `getRemoteUser` and `webUserName` read the
// process environment.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// REMOTE_USER as it is (also when empty); without it the process's effective
// user, else "unknown".
std::string getRemoteUser();

// A user name cut after its last backslash ("SITE\ann" -> "ann").
std::string cutAtLastBackslash(std::string_view user);

// True when the program runs outside a web server (started from a shell: no
// REQUEST_METHOD and no GATEWAY_INTERFACE).
bool outsideWebServer();

// The user whose rights the request uses, cut after the last backslash:
// REMOTE_USER under a web server (nothing when it is unset, empty, or empty
// once cut: the request is not authenticated); outside a web server the
// process's own user.
std::optional<std::string> webUserName();

// Writes the HTTP header of every answer of the two programs: an XML
// document that a browser must take as XML and in which nothing may run or
// load (X-Content-Type-Options and Content-Security-Policy), then the blank
// line that ends the header.
void writeResponseHeader(std::ostream& out = std::cout);

// Writes a line feed, <error>message</error> with the message escaped, and
// two line feeds to the stream, and flushes it. A null message writes an
// empty element.
void writeErrorResponse(const char* message, std::ostream& out = std::cout);

// Appends to `pieces` the parts of `text` between the delimiter characters;
// runs of delimiters and delimiters at either end give no empty part.
void splitString(std::string_view text, std::vector<std::string>& pieces, std::string_view delimiters);
