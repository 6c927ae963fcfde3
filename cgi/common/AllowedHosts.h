// Which media-access servers nodemeta and nodebrowse may talk to: a "host"
// from a request names a server that discovery knows, or one listed in the
// CGI folder's settings. Anything else is refused before a connection is
// made, so a link cannot make the programs fetch texts from a server of the
// link's choosing.
//
// The list is the element "NodeServers" of "monitorCGI.cfg" in the working
// directory (the CGI folder): server ids ("host:port" or "host:database")
// separated by commas or white space. Without the file or the element the
// list holds this host's manager, "localhost:Quorvel"; an empty element
// lists nothing.
//
// Thread contract: no state of its own; the discovery client it asks is the
// process's one and may be called from any thread.
#pragma once

#include <string>
#include <vector>

// The message of a refused host.
inline constexpr const char* kInvalidHostMessage = "Invalid host";

// The settings file of the CGI folder, read from the working directory.
inline constexpr const char* kCgiSettingsFile = "monitorCGI.cfg";

// The listed server ids of the settings file at `path` (see above). A file
// that cannot be read as the settings document gives the default list and a
// line on standard error.
std::vector<std::string> readListedNodeServers(const char* path = kCgiSettingsFile);

// True when the server id names the same server as the listed one: the same
// port and database, and the same host (letter case aside; "localhost",
// "127.0.0.1" and "::1" are one host).
bool sameListedServer(const std::string& requested, const std::string& listed);

// True when the server id may be used: it is listed, or the discovery
// client knows a server that answers to it (asked only when it is not
// listed).
bool nodeServerAllowed(const std::string& serverId, const std::vector<std::string>& listed);
