/*
 * Turns discovery requests and daemon lists into attribute stream text and back. A request nests
 * the daemon's stream as a string inside an outer stream; decoding drops everything from the first
 * incomplete record on, then checks version, type and data in that order. A daemon list nests one
 * stream per daemon under numbered names. No state is kept between calls, but fitting a record
 * into a datagram changes the caller's record.
 */
#include "VennicMulticastProtocol.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrStream.h"

using Vennic::rcAttrStream;

namespace VennicMulticastProtocol {

const char* getRequestTypeStr(int type)
{
    switch (type) {
    case INVALID: return "INVALID";
    case START_OF_SERVICES: return "START_OF_SERVICES";
    case DISCOVER_SERVERS: return "DISCOVER_SERVERS";
    case DISCOVER_SERVERS_REPLY: return "DISCOVER_SERVERS_REPLY";
    case REMOVE_SERVER: return "REMOVE_SERVER";
    case FIND_SERVERS: return "FIND_SERVERS";
    case END_OF_SERVICES: return "END_OF_SERVICES";
    default: return "UNKNOWN";
    }
}

std::string encodeRequest(int type, const rcAttrStream& data)
{
    rcAttrStream s;
    s.addIntValue("Version", 1);
    s.addIntValue("Type", type);
    s.addStringValue("Data", data.str());
    return s.str();
}

namespace {

// The records of the text that are whole: the attribute stream cuts a value
// that runs past the end of its text, but a datagram cut short (or longer
// than a receiver reads) must not pass as a shorter request.
std::string wholeRecords(const char* text)
{
    rcAttrStream all(text);
    rcAttrStream::ConstIterator it(all);
    std::string whole;
    size_t ns, nl, vs, vl;
    while (it.next(ns, nl, vs, vl)) {
        const char* d = it.data();
        // The length written after the name is parsed again because vl is already cut to the text
        // that arrived. With 200 declared and 150 bytes present, vl is 150, the loop stops, and a
        // request cut inside "Data" is then refused as lacking data.
        size_t declared = std::strtoul(d + ns + nl, nullptr, 10);
        if (declared != vl) break;
        whole.append(d + ns, vs + vl - ns);
    }
    return whole;
}

}  // namespace

bool decodeRequest(const char* text, int& type, rcAttrStream& data)
{
    if (text == nullptr) text = "";
    rcAttrStream s(wholeRecords(text));
    int version = 0;
    if (!s.getIntValue("Version", version)) {
        CO_MSG_ERROR("Request is lacking a version tag: %s.", text);
        return false;
    }
    // Only 0 is refused; any other version number passes.
    if (version == 0) {
        CO_MSG_ERROR("Request's version is incompatible: %d", version);
        return false;
    }
    int t = 0;
    if (!s.getIntValue("Type", t)) {
        CO_MSG_ERROR("Request is lacking a type tag: %s.", text);
        return false;
    }
    // Both bounds are accepted, so 70 to 75 pass and INVALID does not.
    if (t < START_OF_SERVICES || t > END_OF_SERVICES) {
        CO_MSG_ERROR("Unknown request type: %d.", t);
        return false;
    }
    // A request that lacks "Data" still changes the caller's type, while data stays untouched on
    // every failure.
    type = t;
    std::string value;
    if (!s.getStringValue("Data", value)) {
        CO_MSG_ERROR("Request is lacking data: %s.", text);
        return false;
    }
    data = value;
    return true;
}

void writeDaemonList(const std::list<VennicDaemonInfo>& daemons, std::string& text)
{
    rcAttrStream s;
    s.addIntValue("Count", static_cast<int>(daemons.size()));
    int i = 0;
    for (const VennicDaemonInfo& d : daemons) {
        std::unique_ptr<rcAttrStream> info(d.toStream());
        s.addStringValue(("Node" + std::to_string(i++)).c_str(), info->str());
    }
    text = s.str();
}

namespace {

// A gap of this many missing nodes or more is reported once, not per node.
constexpr int kGapReportedPerNode = 8;

// Reports the half-open range from..to: 2 and 5 give lines for nodes 2, 3 and 4, while 2 and 10
// span 8 nodes and give one line naming node 2. This keeps a huge "Count" from flooding the log.
void reportMissing(int from, int to, int count)
{
    if (to - from >= kGapReportedPerNode) {
        CO_MSG_ERROR("Stream is missing node %d of %d.", from, count);
        return;
    }
    for (int i = from; i < to; ++i) CO_MSG_ERROR("Stream is missing node %d of %d.", i, count);
}

}  // namespace

void readDaemonList(const std::string& text, std::list<VennicDaemonInfo>& daemons, const char* database)
{
    rcAttrStream s(text);
    int count = 0;
    if (!s.getIntValue("Count", count) || count == 0) {
        CO_MSG_DEBUG("Stream does not have any nodes.");
        return;
    }
    if (count < 0) return;

    // The records the stream really holds, by index: a count larger than the
    // records is read only as far as they go, never index by index.
    std::map<int, std::string> nodes;
    rcAttrStream::ConstIterator it(s);
    size_t ns, nl, vs, vl;
    while (it.next(ns, nl, vs, vl)) {
        const char* name = it.data() + ns;
        if (nl <= 4 || std::strncmp(name, "Node", 4) != 0) continue;
        std::string digits(name + 4, nl - 4);
        // Ten digits hold any int; longer names are skipped before the conversion.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 10) continue;
        if (digits.size() > 1 && digits[0] == '0') continue;  // "%d" never writes a leading zero
        long index = std::strtol(digits.c_str(), nullptr, 10);
        // Checked before the cast: an index below count is sure to fit an int.
        if (index >= count) continue;
        // The map sorts by number, so Node10 follows Node9, and emplace keeps the first of
        // duplicate names.
        nodes.emplace(static_cast<int>(index), std::string(it.data() + vs, vl));
    }

    int expected = 0;
    for (const auto& [index, value] : nodes) {
        if (index > expected) reportMissing(expected, index, count);
        // Advanced before the database filter, so a daemon of another database is not reported
        // missing. With Count 5 and only Node0 and Node3, nodes 1 and 2 are reported at Node3, and
        // node 4 after the loop.
        expected = index + 1;
        VennicDaemonInfo info{rcAttrStream(value)};
        if (database != nullptr && *database != '\0' && std::strcmp(database, info.getDatabase()) != 0)
            continue;
        if (info.getNodePort() == 0) info.setNodePort(DEFAULT_NODE_PORT);
        daemons.push_back(info);
    }
    if (expected < count) reportMissing(expected, count, count);
}

// Each pass encodes the record anew and, if it is over the limit, clears one address in info
// itself, so the caller's record stays shortened. The loop ends when the text fits or nothing more
// may go.
std::string encodeDaemonInfo(int type, VennicDaemonInfo& info, bool* trimmed)
{
    if (trimmed) *trimmed = false;
    for (;;) {
        std::unique_ptr<rcAttrStream> s(info.toStream());
        std::string text = encodeRequest(type, *s);
        if (static_cast<int>(text.size()) <= MAX_DATAGRAM) return text;
        // Leave out the last address: data addresses first, then metadata
        // addresses beyond the first.
        int last = -1;
        // The first empty slot ends the list; clearing from the back therefore leaves no gap that
        // would hide later addresses.
        for (int i = 0; i < VennicDaemonInfo::MAX_IPS && *info.getFrameIP(i) != '\0'; ++i) last = i;
        if (last >= 0) {
            CO_MSG_WARNING("Daemon announcement of %zu bytes passes the %d a receiver reads: leaving out data address %s",
                           text.size(), MAX_DATAGRAM, info.getFrameIP(last));
            info.setFrameIP(last, nullptr);
        } else {
            // Starts at 1 so that the first address is kept.
            for (int i = 1; i < VennicDaemonInfo::MAX_IPS && *info.getIP(i) != '\0'; ++i) last = i;
            if (last < 0) {
                CO_MSG_WARNING("Daemon announcement of %zu bytes passes the %d a receiver reads", text.size(),
                               MAX_DATAGRAM);
                // Returned although too long; trimmed still tells whether earlier passes removed
                // addresses.
                return text;
            }
            CO_MSG_WARNING("Daemon announcement of %zu bytes passes the %d a receiver reads: leaving out address %s",
                           text.size(), MAX_DATAGRAM, info.getIP(last));
            info.setIP(last, nullptr);
        }
        if (trimmed) *trimmed = true;
    }
}

}  // namespace VennicMulticastProtocol
