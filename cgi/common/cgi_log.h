// What a request brings into the web server's error log: the CGI programs
// (nodemeta, nodebrowse, webmonitor) write a line there for a request they
// cannot serve, and what the request named (a node id, a host, a port) or
// what a daemon answered about it goes into that line only as a short,
// escaped excerpt, so that no request can write more than a line of some
// hundred bytes or anything but printable text into the log.
//
// Thread contract: no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Bytes of the text an excerpt shows at most.
constexpr std::size_t kCgiLogExcerptBytes = 96;

// The first kCgiLogExcerptBytes bytes of `text`, each byte that is not
// printable ASCII (control characters, DEL, bytes from 0x80) and the
// backslash written as "\xHH" and "\\"; a longer text ends in
// "... (N bytes)" with its whole length.
std::string cgiLogExcerpt(std::string_view text);
