/*
 * Writes nodes as XML to a stream: a node's descendants through `walk`, or one server through
 * `writeServerNode`. The walk goes depth first, but each element is closed before its children are
 * visited, so the output is a flat list whose tree shows only in `parentnodeid`. A failed call
 * becomes an error element among the nodes plus an escaped line on stderr, and the walk goes on
 * with the next sibling where it can.
 */
#include "NodeListing.h"

#include <cstdio>
#include <string>

#include "CgiSupport.h"
#include "CoXmlWriter.h"
#include "cgi_log.h"
#include "VennicBaseInterface.h"

namespace {

// A node of these types is left out together with everything below it, since `walk` skips it
// before descending.
bool isHidden(const VennicStr& type)
{
    return type == "HIRES" || type == "LORES" || type == "SLATE" || type == "AUDIOSTREAM";
}

// The leading blank lets calls be chained straight after a tag name. Only the value is escaped, so
// `name` has to be valid XML already; a null value is written as empty.
std::string attribute(const char* name, const char* value)
{
    return std::string(" ") + name + "=\"" + CoXmlWriter::escape(value ? value : "") + "\"";
}

const char* hostNameOf(TimeoutVennicServerHandle& server)
{
    const char* host = server.getHostName();
    return host != nullptr ? host : "";
}

// `format` needs exactly three %s, filled in the order node id, host, error. After a timeout the
// answer names the timeout, while the log line still carries the node's own error text.
void reportFailure(TimeoutVennicServerHandle& server, const VennicNodeHandle& node, const char* format,
                   std::ostream& out)
{
    writeErrorResponse(server.hasTimedOut() ? "Vennic server timed out" : node.lastError(), out);
    // The id and the host come from the request, the error from a daemon
    // that may repeat them: excerpts only.
    const std::string id = cgiLogExcerpt(node.getNodeId().id());
    const std::string host = cgiLogExcerpt(hostNameOf(server));
    const std::string error = cgiLogExcerpt(node.lastError() ? node.lastError() : "");
    std::fprintf(stderr, format, id.c_str(), host.c_str(), error.c_str());
    std::fflush(stderr);
}

void walk(TimeoutVennicServerHandle& server, VennicNodeHandle& parent, int depth, int level, std::ostream& out)
{
    // Tested before the level limit, so a depth of 64 ends silently at level 64, where `depth` is
    // 0. With 65 it is still 1 there, and the error below is written.
    if (depth < 1)
        return;
    if (level >= kMaxListingLevels) {
        writeErrorResponse(("Node tree deeper than " + std::to_string(kMaxListingLevels) + " levels").c_str(), out);
        return;
    }
    // The watchdog's time restarts before the child count and again for each child, so a long
    // listing is not measured as one call.
    server.resetTimer();
    int count = 0;
    if (!parent.getNumChildren(count)) {
        reportFailure(server, parent, "Unable to obtain info for node %s on server %s: %s.\n", out);
        // Without a count there is nothing to loop over, so this whole branch ends; failures
        // inside the loop cost only the one child.
        return;
    }
    const std::string parentId = parent.getNodeId().id();
    VennicNodeHandle child;
    for (int i = 0; i < count; ++i) {
        if (!parent.getChild(i, child)) {
            // Names the parent, because the failed call was made on it and `child` may still hold
            // the previous sibling.
            reportFailure(server, parent, "Unable to obtain info for node %s on server %s: %s\n", out);
            continue;
        }
        server.resetTimer();
        VennicStr label;
        VennicStr type;
        if (!child.getDisplayName(label) || !child.getNodeTypeStr(type)) {
            reportFailure(server, child, "Unable to obtain info for node %s on server %s: %s\n", out);
            continue;
        }
        if (label.isEmpty())
            label = "Unnamed";
        if (isHidden(type))
            continue;
        const std::string host = server.getServerId().toString();
        VennicStr hostLabel;
        // The server id stands in when the server has no display name or cannot tell it.
        if (!server.getDisplayName(hostLabel) || hostLabel.isEmpty())
            hostLabel = host.c_str();
        const bool serverNode = type == "SERVER" || type == "SERVERGROUP";
        // The handles give names in the locale's encoding; the document is
        // UTF-8.
        const std::string shown = convertLocaleToUtf8(label.c_str());
        std::string line = "<node" + attribute("host", host.c_str()) + attribute("hostLabel", hostLabel.c_str());
        if (!serverNode)
            line += attribute("iscontainer", "0");
        line += attribute("nodeid", child.getNodeId().id()) + attribute("parentnodeid", parentId.c_str()) +
                attribute("type", type.c_str()) + attribute("label", shown.c_str()) + " >\n";
        if (serverNode) {
            server.resetTimer();
            VennicStr metadata;
            // Missing metadata is not reported as a failure: the element is written empty and the
            // node stays in the list.
            if (!child.getMetaData("info", "", 1, metadata))
                metadata = "";
            line += "<metadata>" + CoXmlWriter::escape(metadata.c_str()) + "</metadata>\n</node>\n";
        } else {
            line += "</node>";
        }
        out << line;
        // Pushes the finished element out before the descent, which may wait on the server for
        // further calls.
        out.flush();
        // `child` serves as the parent one level down, where the call has a `child` of its own, so
        // this loop can go on reusing the handle afterwards.
        walk(server, child, depth - 1, level + 1, out);
    }
}

}  // namespace

void writeChildNodes(TimeoutVennicServerHandle& server, VennicNodeHandle& parent, int depth, std::ostream& out)
{
    walk(server, parent, depth, 0, out);
}

void writeServerNode(const VennicServerInfo& info, std::ostream& out)
{
    const std::string database = info.getDatabase();
    // Only a database other than "Quorvel" shows in the label: display name "alpha" with database
    // "ZOLTA" gives "alpha:ZOLTA".
    const std::string suffix = database == "Quorvel" ? "" : ":" + database;
    const VennicServerId id = info.getServerId();
    const std::string port = std::to_string(id.getPort());
    const std::string host = std::string(id.getHostName()) + ":" + port;
    const std::string version =
        std::string(info.getProductVersionStr()) + " (Build " + std::to_string(info.getProductBuild()) + ")";
    const std::string label = std::string(info.getDisplayName()) + suffix;
    const std::string major = std::to_string(info.getProductVersionMajor());
    const std::string minor = std::to_string(info.getProductVersionMinor());
    const std::string maint = std::to_string(info.getProductVersionMaint());
    const std::string build = std::to_string(info.getProductBuild());
    CoXmlWriter writer(out);
    writer.openElement("node");
    writer.addAttrib("host", host.c_str(), true);
    writer.addAttrib("nodeid", "/", true);
    writer.addAttrib("type", "HOST", true);
    writer.addAttrib("ip", id.getHostName(), true);
    writer.addAttrib("port", port.c_str(), false);
    writer.addAttrib("label", label.c_str(), true);
    writer.addAttrib("storageId", info.getStorageId(), true);
    writer.addAttrib("database", info.getDatabase(), true);
    writer.addAttrib("version", version.c_str(), true);
    writer.addAttrib("versionmajor", major.c_str(), false);
    writer.addAttrib("versionminor", minor.c_str(), false);
    writer.addAttrib("versionmaint", maint.c_str(), false);
    writer.addAttrib("versionbuild", build.c_str(), false);
    writer.addAttrib("product", info.getProduct(), true);
    writer.addAttrib("vendor", info.getVendor(), true);
    writer.addAttrib("iscontainer", "1", false);
    writer.close();
    out.flush();
}
