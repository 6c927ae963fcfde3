// The discovery wire formats. A discovery datagram is the text of an
// attribute stream with the records "Version" (always 1), "Type" (the
// request type) and "Data" (a daemon info stream, possibly empty); no header,
// no terminating NUL. A daemon list is an attribute stream with "Count" and
// one record "Node<i>" per daemon whose value is its info stream.
//
// Thread contract: free functions over values; any thread.
#pragma once

#include <list>
#include <string>

#include "VennicDaemonInfo.h"

namespace Vennic {
class rcAttrStream;
}

namespace VennicMulticastProtocol {

enum RequestType {
    INVALID = 0,
    START_OF_SERVICES = 70,
    DISCOVER_SERVERS = 71,
    DISCOVER_SERVERS_REPLY = 72,
    REMOVE_SERVER = 73,
    FIND_SERVERS = 74,
    END_OF_SERVICES = 75,
};

// What a receiver reads of one datagram; longer ones lose their tail.
constexpr int MAX_DATAGRAM = 1024;
constexpr unsigned DEFAULT_PORT = 7555;
constexpr int DEFAULT_NODE_PORT = 7549;

const char* getRequestTypeStr(int type);
std::string encodeRequest(int type, const Vennic::rcAttrStream& data);
// False (with an error record) for a text that is no valid request; the
// type is set once it has been read.
bool decodeRequest(const char* text, int& type, Vennic::rcAttrStream& data);
void writeDaemonList(const std::list<VennicDaemonInfo>& daemons, std::string& text);
// Appends the records of the list; a non-empty database keeps only its own.
// Never throws: a malformed list gives the records read so far.
void readDaemonList(const std::string& text, std::list<VennicDaemonInfo>& daemons,
                    const char* database);

// The request text of the record as the given type. When it would pass the
// datagram limit, addresses are left out from the last slot backwards (data
// addresses first) until it fits, with a warning; *trimmed tells whether any
// went.
std::string encodeDaemonInfo(int type, VennicDaemonInfo& info, bool* trimmed = nullptr);

}  // namespace VennicMulticastProtocol
