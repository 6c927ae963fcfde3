// The request readers of the web monitor: the variables of one request, taken
// from the program's arguments and from the CGI input (the query string of a
// GET or HEAD, the form body of a POST), URL-decoded and joined by name.
//
// Thread contract: plain functions over the caller's map; `getcgivars` reads
// the process environment and standard input, and may end the process.
#pragma once

#include <optional>
#include <string>

#include "cgi_decode.h"

// Reads the CGI input into the map from REQUEST_METHOD, QUERY_STRING,
// CONTENT_TYPE and CONTENT_LENGTH, the body from `bodyFd`. Gives the error
// message of a refused request, or nothing when the request was read (also
// when REQUEST_METHOD is unset: then nothing is read).
std::optional<std::string> readCgiInput(RequestVariables& map, int bodyFd = 0);

// `readCgiInput`; on an error prints the plain-text error document on
// standard output and ends the process with exit status 1.
void getcgivars(RequestVariables& map, int bodyFd = 0);
