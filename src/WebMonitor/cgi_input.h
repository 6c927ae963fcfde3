// The request readers of the web monitor: the variables of one request, taken
// from the program's arguments and from the CGI input (the query string of a
// GET or HEAD, the form body of a POST), URL-decoded and joined by name.
//
// Thread contract: plain functions over the caller's map; `getcgivars` reads
// the process environment and standard input, and may end the process.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Name -> value, ordered by the byte order of the names. Repeated names are
// joined with ":" (see `storeRequestVariable`).
using RequestVariables = std::map<std::string, std::string>;

// The largest POST body the program accepts.
inline constexpr long long kMaxCgiBody = 16LL * 1024 * 1024;

// The byte that two hexadecimal digits encode. The digits are not checked:
// any two characters give some byte ("zz" gives "S").
unsigned char decodeHexPair(char c1, char c2);

// Decodes %xx escapes in place. A decoded NUL ends the text; a "%" without two
// characters after it is kept as it is.
void decodePercentEscapes(std::string& text);

// Stores one variable: an absent or empty value is replaced, any other gets
// ":" and the new value appended (a=x&a=y gives "x:y", a=x&a= gives "x:").
void storeRequestVariable(RequestVariables& map, const std::string& name, std::string value);

// Adds the arguments of the form name=value (value %-decoded, "+" kept).
void readArgumentVariables(RequestVariables& map, int argc, const char* const* argv);

// Splits an input at "&" and ";" and stores each name=value pair: "+" becomes
// a blank, the value is %-decoded, the name is not; pairs without "=" are
// ignored.
void parseUrlEncodedInput(RequestVariables& map, std::string input);

// Reads the CGI input into the map from REQUEST_METHOD, QUERY_STRING,
// CONTENT_TYPE and CONTENT_LENGTH, the body from `bodyFd`. Gives the error
// message of a refused request, or nothing when the request was read (also
// when REQUEST_METHOD is unset: then nothing is read).
std::optional<std::string> readCgiInput(RequestVariables& map, int bodyFd = 0);

// `readCgiInput`; on an error prints the plain-text error document on
// standard output and ends the process with exit status 1.
void getcgivars(RequestVariables& map, int bodyFd = 0);
