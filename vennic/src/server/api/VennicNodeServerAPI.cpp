/*
 * Answers remote calls about a tree of nodes, their frames, clip formats and metadata. The
 * registration table ties a call name to a handler, its result type and its parameter table; the
 * handler unpacks the parameters, calls the one node server object and writes the answer into the
 * result as text. Failures leave as exceptions: a false from the server is raised with its last
 * error text, and bad input is raised before the server is asked. Several calls exist twice, with
 * positional parameters and comma lists, or as an Ex form built on attribute streams and string
 * lists. The server must be constructed before attachToServerContext registers the handlers, since
 * they find it through a shared pointer. The member functions at the end are default answers and
 * vector forms of the list calls.
 */
#include "VennicNodeServerAPI.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VennicBaseInterface.h"
#include "VennicBaseServerAPI.h"
#include "VennicServerContext.h"
#include "VennicServerMessages.h"
#include "VennicStrList.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcMethod.h"

using namespace Vennic;

namespace {

// The server the handlers work on. The constructor sets it and the destructor clears it, so it is
// null before and after a server's life.
VennicNodeServerAPI* serverInstance = nullptr;

// Messages raised to the caller. They are kept as entries, and text() is called when the error is
// raised, not when the entry is built.
VennicLocalizedEntry invalidScanFormat("VennicNodeServer:InvalidScanFormat", "Invalid scan format");
VennicLocalizedEntry badParams("VennicNodeServer:BadParams", "Invalid or missing parameters in request");
VennicLocalizedEntry invalidNodeType("VennicNodeServer:InvalidNodeType", "Invalid node type");
VennicLocalizedEntry serviceUnavail("VennicNodeServer:ServiceUnavailable", "Service unavailable");
VennicLocalizedEntry illegalFramePath("VennicNodeServer:IllegalFramePath", "Illegal character in frame path");

// Raises the entry's message with an empty detail text. Being noreturn, it lets functions such as
// resolveExtendedType end on it without a return value.
[[noreturn]] void fail(const VennicLocalizedEntry& entry)
{
    CO_RAISE(entry.text(), "%s", "");
}

// Raises the bad parameter message with the whole stream as detail, so the error shows what was
// sent and not just that a key was missing.
[[noreturn]] void failBadStream(const rcAttrStream& stream)
{
    CO_RAISE(badParams.text(), "%s", stream.c_str());
}

// The way handlers reach the server: with none constructed, the call ends in a "Service
// unavailable" exception instead of a null dereference.
VennicNodeServerAPI& server()
{
    if (serverInstance == nullptr) fail(serviceUnavail);
    return *serverInstance;
}

// Turns a server method's false into an exception carrying that server's last error. The method
// runs as the argument, so the error text is read right after it failed; do not put another server
// call in between, as it could replace the text.
void check(bool ok, VennicNodeServerAPI& s)
{
    if (!ok) CO_RAISE(s.lastError().c_str(), "%s", "");
}

// Handlers ask this before logCall so that the arguments of a debug record, some of them long
// joined lists, are not built when nobody reads them.
bool debugOn()
{
    return CoMsg::getLevel() > 3;
}

// A debug record of a node call, behind "Connection [serial]. ".
void logCall(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logCall(const char* fmt, ...)
{
    VennicBaseServerAPI* base = VennicBaseServerAPI::getInstance();
    // Debug records take the connection's serial from the base server, so with debugging on a base
    // server must exist as well as the node server.
    CO_ASSERT(base != nullptr);
    va_list args;
    va_start(args, fmt);
    // The arguments are walked twice, once to measure and once to write. A va_list is used up by
    // the first walk, hence the copy.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A negative n means the format failed and leaves the record empty. Otherwise the string gets
    // n characters, and the second call is told n + 1 because it also writes the terminator, which
    // lands on the string's own.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size() + 1, fmt, args);
    va_end(args);
    CO_MSG_DEBUG("Connection [%u]. %s", static_cast<unsigned>(base->getClientSerial()), text.c_str());
}

// The parameter's text as it came. Use unquoted() for parameters that clients send in quoted form;
// the two are not interchangeable.
std::string str(const rcParam::Array& p, size_t i)
{
    return p[i].toStr();
}

std::string unquoted(const rcParam::Array& p, size_t i)
{
    return rcParamString::unquote(p[i].toStr().c_str());
}

// The value of a key that must be there; a missing one ends the call through failBadStream, so
// handlers can use the answer unchecked.
std::string streamString(rcAttrStream& s, const char* key)
{
    std::string v;
    if (!s.getStringValue(key, v)) failBadStream(s);
    return v;
}

// Like streamString, for a whole number: a key that cannot be read as one raises instead of giving
// 0.
int streamInt(rcAttrStream& s, const char* key)
{
    int v = 0;
    if (!s.getIntValue(key, v)) failBadStream(s);
    return v;
}

// Reads the eleven clip parameters that start at index first, in the order of RC_CLIP. In
// CreateNode first is 4, so the width is p[4], the scan format p[12] and the metadata p[14].
VennicClipFormat clipFormatFromParams(const rcParam::Array& p, size_t first)
{
    int scan = p[first + 8].getInt();
    // The cast lets one comparison refuse both ends: -1 becomes 4294967295, which is above 4, so 0
    // to 4 pass.
    if (static_cast<unsigned>(scan) > 4) fail(invalidScanFormat);
    // The constructor wants the frame rate before the aspect ratio, while the parameters bring the
    // ratio (first + 5) before the rate (first + 6); the crossed indexes are intended. Of the
    // three texts just the metadata is unquoted.
    return VennicClipFormat(p[first].getInt(), p[first + 1].getInt(), p[first + 2].getInt(), p[first + 3].getInt(),
                            p[first + 4].getInt(), p[first + 6].getFloat(), p[first + 5].getFloat(), scan,
                            str(p, first + 7).c_str(), str(p, first + 9).c_str(), unquoted(p, first + 10).c_str());
}

// The named counterpart of clipFormatFromParams: the same eleven values by key, in any order the
// stream has them. None is optional.
VennicClipFormat clipFormatFromStream(const std::string& text)
{
    rcAttrStream s(text);
    int w, h, bpp, nch, sz, scan;
    float asp, rate;
    std::string fmt, metag, meta;
    // The chain stops at the first key that fails and raises, so the variables left without a
    // value above are never read.
    if (!s.getIntValue("w", w) || !s.getIntValue("h", h) || !s.getIntValue("bpp", bpp) ||
        !s.getIntValue("nch", nch) || !s.getIntValue("sz", sz) || !s.getFloatValue("asp", asp) ||
        !s.getFloatValue("rate", rate) || !s.getStringValue("fmt", fmt) || !s.getIntValue("scan", scan) ||
        !s.getStringValue("metag", metag) || !s.getStringValue("meta", meta))
        failBadStream(s);
    // Same range test as in clipFormatFromParams, but raised as a bad parameter with the refused
    // number as detail.
    if (static_cast<unsigned>(scan) > 4) CO_RAISE(badParams.text(), "scan: %d", scan);
    VennicClipFormat f;
    f.setWidth(w);
    f.setHeight(h);
    f.setBitsPerPixel(bpp);
    f.setNumChannels(nch);
    f.setFrameBufferSize(sz);
    f.setFrameRate(rate);
    f.setFrameAspectRatio(asp);
    f.setScanFormat(scan);
    f.setFormatTag(fmt.c_str());
    f.setMetaDataTag(metag.c_str());
    f.setMetaData(meta.c_str());
    return f;
}

// Keeps empty pieces, so positions are preserved: "a,,b" gives "a", "" and "b", and "a," gives "a"
// and "".
std::vector<std::string> splitCommas(const std::string& text)
{
    std::vector<std::string> out;
    // Without this an empty text would come back as one empty piece, and SetFramePaths would pass
    // on one empty path instead of none.
    if (text.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t c = text.find(',', start);
        // With no further comma the rest of the text is the last piece; otherwise c - start is the
        // length up to the comma, which is left out.
        out.push_back(text.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    return out;
}

// Joins ids with commas. A reader of such a list cannot tell a comma inside an id from a
// separator, so replies pass refuseCommas and raise on one; debug records pass false and print it
// as it is.
std::string frameIdsToStr(const std::list<VennicFrameId>& ids, bool refuseCommas)
{
    std::string out;
    for (const VennicFrameId& id : ids) {
        if (refuseCommas && std::strchr(id.id(), ',') != nullptr) fail(illegalFramePath);
        if (!out.empty()) out += ',';
        out += id.id();
    }
    return out;
}

// For replies of calls that promise UTF-8: a server whose names are already UTF-8 passes through,
// others are converted from the locale.
std::string toUtf8IfNeeded(VennicNodeServerAPI& s, const std::string& text)
{
    return s.namesAreUtf8() ? text : convertLocaleToUtf8(text.c_str());
}

// The opposite direction of toUtf8IfNeeded, for names arriving from a client; it changes the text
// in place.
void fromUtf8IfNeeded(VennicNodeServerAPI& s, std::string& text)
{
    if (!s.namesAreUtf8()) convertUtf8ToLocale(text);
}

// Asks the server for the name first, then accepts a number. "12" gives 12 when the server knows
// no such name, while "" and "-1" raise, because the first character must be a digit.
int resolveExtendedType(VennicNodeServerAPI& s, const std::string& text)
{
    int type = 0;
    if (s.getNodeTypeFromStr(text.c_str(), type)) return type;
    // The cast to unsigned char is needed because isdigit is undefined for negative values, which
    // a plain char above 127 may have. The empty test must come first, before text[0] is judged.
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) return std::atoi(text.c_str());
    fail(invalidNodeType);
}

// Orders children by display name without regard to case. Names that differ in case alone count as
// equal, and std::sort promises no order among those.
void sortChildren(VennicNodeInterface::NodeInfoList& children)
{
    std::sort(children.begin(), children.end(),
              [](const VennicNodeInterface::NodeInfo& a, const VennicNodeInterface::NodeInfo& b) {
                  return strcasecmp(a.displayName(), b.displayName()) < 0;
              });
}

// ----- node tree calls ------------------------------------------------------

bool hGetRootNode(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    if (debugOn()) logCall("Calling getRootNode().");
    VennicNodeId root;
    // A false from the server raises here, so the result is filled from a valid root id.
    check(s.getRootNode(root), s);
    result.setFromStr(root.id());
    if (debugOn()) logCall("Finished getRootNode(): %s.", root.id());
    return true;
}

// The single parameter is an attribute stream, with the child's id under "Node".
bool hGetParentNode(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    rcAttrStream in(str(p, 0));
    VennicNodeId node(streamString(in, "Node").c_str());
    if (debugOn()) logCall("Calling getParentNode( %s ).", node.id());
    VennicNodeId parent;
    check(s.getParentNode(node, parent), s);
    result.setFromStr(parent.id());
    if (debugOn()) logCall("Finished getParentNode( %s ): %s.", node.id(), parent.id());
    return true;
}

// Shared end of CreateNode and CreateNodeEx, entered once both have their parameters in the same
// form. The answer is the new node's id.
void createWith(VennicNodeServerAPI& s, const std::string& parent, const std::string& name, int nodeType,
                const std::string& exType, VennicClipFormat& format, rcParam& result)
{
    if (debugOn())
        logCall("Calling createNode( %s, %s, %d, %s ).", parent.c_str(), name.c_str(), nodeType, exType.c_str());
    // Resolved before the server is asked to create anything, so an unknown type raises without
    // leaving a node behind.
    int extended = resolveExtendedType(s, exType);
    VennicNodeId newNode;
    check(s.createNode(VennicNodeId(parent.c_str()), name.c_str(), nodeType, extended, format, newNode), s);
    result.setFromStr(newNode.id());
    if (debugOn()) logCall("Finished createNode(): %s.", newNode.id());
}

bool hCreateNode(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    std::string parent = unquoted(p, 0), name = unquoted(p, 1), exType = str(p, 3);
    int nodeType = p[2].getInt();
    // The clip parameters follow the four read above, hence index 4. It moves if pCreateNode gains
    // a parameter before RC_CLIP.
    VennicClipFormat format = clipFormatFromParams(p, 4);
    createWith(s, parent, name, nodeType, exType, format, result);
    return true;
}

bool hCreateNodeEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    rcAttrStream in(str(p, 0));
    std::string parent = streamString(in, "Parent");
    std::string name = streamString(in, "Displ");
    int nodeType = streamInt(in, "Type");
    std::string exType = streamString(in, "ExType");
    // The format is a stream within the stream: its text is taken out under "Fmt" here and parsed
    // by clipFormatFromStream below.
    std::string fmt = streamString(in, "Fmt");
    // The Ex calls carry names in UTF-8; the server must get them in its own encoding. hCreateNode
    // passes its name on unconverted.
    fromUtf8IfNeeded(s, name);
    VennicClipFormat format = clipFormatFromStream(fmt);
    createWith(s, parent, name, nodeType, exType, format, result);
    return true;
}

bool hRenameNode(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    rcAttrStream in(str(p, 0));
    std::string node = streamString(in, "Node");
    std::string name = streamString(in, "Displ");
    fromUtf8IfNeeded(s, name);
    if (debugOn()) logCall("Calling renameNode( %s, %s ).", node.c_str(), name.c_str());
    // renameNode takes the id by reference and may change it, so a named variable is needed and
    // the reply is read from it afterwards.
    VennicNodeId id(node.c_str());
    check(s.renameNode(id, name.c_str()), s);
    result.setStr(toUtf8IfNeeded(s, id.id()));
    if (debugOn()) logCall("Finished renameNode()");
    return true;
}

bool hDestroyNode(void*, const rcMethod&, const rcParam::Array& p, rcParam&)
{
    VennicNodeServerAPI& s = server();
    std::string node = unquoted(p, 0);
    if (debugOn()) logCall("Calling destroyNode( %s ).", node.c_str());
    check(s.destroyNode(VennicNodeId(node.c_str())), s);
    if (debugOn()) logCall("Finished destroyNode().");
    return true;
}

// Both GetChildren forms. The plain reply is one flat list, "id1,name1,id2,name2"; the Ex reply is
// a stream with one entry per child, itself a stream of "Id" and "Displ".
bool getChildrenCall(const std::string& node, bool ex, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    if (debugOn()) logCall("Calling getChildren( %s ).", node.c_str());
    VennicNodeInterface::NodeInfoList children;
    check(s.getChildren(VennicNodeId(node.c_str()), children), s);
    // Must precede the loops: the Ex form numbers the children in this order, and the plain form
    // lists them in it.
    sortChildren(children);
    std::string reply;
    if (ex) {
        rcAttrStream out;
        int i = 0;
        char key[16];
        for (const auto& c : children) {
            rcAttrStream one;
            one.addStringValue("Id", c.nodeId());
            one.addStringValue("Displ", toUtf8IfNeeded(s, c.displayName()).c_str());
            // Keys count from "0", so three children come under "0", "1" and "2". Sixteen bytes
            // hold the longest int, eleven characters and the terminator.
            std::snprintf(key, sizeof key, "%d", i++);
            out.addStringValue(key, one.c_str());
        }
        reply.assign(out.c_str(), out.length());
    } else {
        for (const auto& c : children) {
            if (!reply.empty()) reply += ',';
            reply += c.nodeId();
            reply += ',';
            reply += c.displayName();
        }
    }
    if (debugOn()) logCall("Finished getChildren(): %s.", reply.c_str());
    result.setStr(reply);
    return true;
}

bool hGetChildren(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    // Called for its check alone: without a server the client is told so before its parameters are
    // looked at. Other handlers below do the same.
    server();
    return getChildrenCall(unquoted(p, 0), false, result);
}

bool hGetChildrenEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    server();
    // Unlike GetChildren, the id is taken as it came, without unquoting.
    return getChildrenCall(str(p, 0), true, result);
}

bool hGetNodeType(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    std::string node = unquoted(p, 0);
    if (debugOn()) logCall("Calling getNodeType( %s ).", node.c_str());
    int type = 0, extended = 0;
    check(s.getNodeType(VennicNodeId(node.c_str()), type, extended), s);
    // Two ints of at most eleven characters, a blank and the terminator need 24 bytes, so 32
    // cannot be too short.
    char text[32];
    std::snprintf(text, sizeof text, "%d %d", type, extended);
    result.setFromStr(text);
    if (debugOn()) logCall("Finished getNodeType(): %s.", text);
    return true;
}

// A call that answers one text of the node ("getNodeTypeStr",
// "getDisplayName"), its node id unquoted.
bool nodeTextCall(const rcParam::Array& p, rcParam& result,
                  bool (VennicNodeInterface::*op)(const VennicNodeId&, std::string&), const char* name)
{
    VennicNodeServerAPI& s = server();
    std::string node = unquoted(p, 0);
    if (debugOn()) logCall("Calling %s( %s ).", name, node.c_str());
    std::string text;
    // op picks the method, so one body serves both text queries; a failure is still reported by
    // the server's own error.
    check((s.*op)(VennicNodeId(node.c_str()), text), s);
    result.setStr(text);
    if (debugOn()) logCall("Finished %s(): %s.", name, text.c_str());
    return true;
}

bool hGetNodeTypeStr(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    return nodeTextCall(p, result, &VennicNodeInterface::getNodeTypeStr, "getNodeTypeStr");
}

bool hGetDisplayName(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    return nodeTextCall(p, result, &VennicNodeInterface::getDisplayName, "getDisplayName");
}

// GetDisplayName for clients that expect UTF-8: the id is not unquoted and the name is converted
// before it is logged and sent.
bool hGetDisplayNameEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    std::string node = str(p, 0);
    if (debugOn()) logCall("Calling getDisplayNameEx( %s ).", node.c_str());
    std::string name;
    check(s.getDisplayName(VennicNodeId(node.c_str()), name), s);
    std::string reply = toUtf8IfNeeded(s, name);
    if (debugOn()) logCall("Finished getDisplayNameEx(): %s.", reply.c_str());
    result.setStr(reply);
    return true;
}

// ----- frame calls ----------------------------------------------------------

void framesCall(const std::string& node, bool ex, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    if (debugOn()) logCall("Calling getFrames( %s ).", node.c_str());
    std::list<VennicFrameId> ids;
    check(s.getFrames(VennicNodeId(node.c_str()), ids), s);
    // Joined with commas allowed, so that turning on debugging cannot make a call fail that would
    // otherwise succeed.
    if (debugOn()) logCall("Finished getFrames(): %s.", frameIdsToStr(ids, false).c_str());
    // The Ex form uses joinStrList, which the comma test does not apply to; the plain form raises
    // when an id holds a comma.
    if (ex) {
        std::vector<std::string> items;
        for (const VennicFrameId& id : ids) items.emplace_back(id.id());
        result.setStr(joinStrList(items));
    } else {
        result.setStr(frameIdsToStr(ids, true));
    }
}

bool hGetFrames(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    framesCall(unquoted(p, 0), false, result);
    return true;
}

bool hGetFramesEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    // The parameter is declared as nodeId in the table, yet it carries a stream with the id under
    // "Node". GetChildrenEx and GetDisplayNameEx, declared alike, take the bare id.
    rcAttrStream in(str(p, 0));
    framesCall(streamString(in, "Node"), true, result);
    return true;
}

// Shared end of both AllocateFrames forms; ex chooses how the new frames' ids are packed, as in
// framesCall.
void allocateCall(const std::string& node, int count, VennicClipFormat& format, bool ex, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    if (debugOn()) logCall("Calling allocateFrames( %s, %d, <format> ).", node.c_str(), count);
    std::list<VennicFrameId> ids;
    check(s.allocateFrames(VennicNodeId(node.c_str()), count, format, ids), s);
    if (debugOn()) logCall("Finished allocateFrames(): %s.", frameIdsToStr(ids, false).c_str());
    if (ex) {
        std::vector<std::string> items;
        for (const VennicFrameId& id : ids) items.emplace_back(id.id());
        result.setStr(joinStrList(items));
    } else {
        result.setStr(frameIdsToStr(ids, true));
    }
}

bool hAllocateFrames(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    std::string node = unquoted(p, 0);
    int count = p[1].getInt();
    // Two parameters come before the clip values here, so the scan format is p[10].
    VennicClipFormat format = clipFormatFromParams(p, 2);
    allocateCall(node, count, format, false, result);
    return true;
}

bool hAllocateFramesEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    rcAttrStream in(str(p, 0));
    std::string node = streamString(in, "Node");
    int count = streamInt(in, "NumFrames");
    VennicClipFormat format = clipFormatFromStream(streamString(in, "Fmt"));
    allocateCall(node, count, format, true, result);
    return true;
}

// Rewrites paths from one host and operating system to another through the base server. Callers
// choose the direction by the order of hosts and types. A missing base server is raised to the
// client here, not asserted.
std::list<std::string> translated(const std::list<std::string>& paths, const char* srcHost, const char* dstHost,
                                  int srcOs, int dstOs)
{
    VennicBaseServerAPI* base = VennicBaseServerAPI::getInstance();
    if (base == nullptr) fail(serviceUnavail);
    std::list<std::string> out;
    base->translatePaths(paths, out, srcHost, dstHost, srcOs, dstOs);
    return out;
}

// Shared end of both GetFramePaths forms: the server's paths are translated from this host to the
// client's before they are packed.
void framePathsCall(const std::string& node, const std::string& host, int osType, bool ex, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    if (debugOn()) logCall(ex ? "Calling getFramePathsEx( %s )." : "Calling getFramePaths( %s ).", node.c_str());
    std::list<std::string> paths;
    check(s.getFramePaths(VennicNodeId(node.c_str()), paths), s);
    // The host name's c_str() may point into a temporary, which lives until this whole statement
    // ends, after translated has returned its own list.
    std::list<std::string> out =
        translated(paths, getLocalHostName().c_str(), host.c_str(), VennicOsType::getLocalType(), osType);
    std::string reply;
    if (ex) {
        reply = joinStrList(std::vector<std::string>(out.begin(), out.end()));
    } else {
        // A flag, not a test for an empty reply, decides on the separator: after an empty first
        // path the second still gets its comma, so "" and "a" give ",a" and the count is kept.
        bool first = true;
        for (const std::string& path : out) {
            if (path.find(',') != std::string::npos) fail(illegalFramePath);
            if (!first) reply += ',';
            reply += path;
            first = false;
        }
    }
    if (debugOn())
        logCall(ex ? "Finished getFramePathsEx(): %s." : "Finished getFramePaths(): %s.", reply.c_str());
    result.setStr(reply);
}

bool hGetFramePaths(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    server();
    framePathsCall(unquoted(p, 0), str(p, 1), p[2].getInt(), false, result);
    return true;
}

bool hGetFramePathsEx(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    server();
    rcAttrStream in(str(p, 0));
    // Here the node's id comes under "Parent", not "Node" as in GetFramesEx.
    std::string node = streamString(in, "Parent");
    std::string host = streamString(in, "HostName");
    int os = streamInt(in, "OSType");
    framePathsCall(node, host, os, true, result);
    return true;
}

// Shared end of both SetFramePaths forms, and the mirror of framePathsCall: the client's host and
// type are now the source, this host the target, so the server receives paths it can use locally.
void setFramePathsCall(const std::string& node, const std::list<std::string>& paths, const std::string& host,
                       int osType, VennicClipFormat& format, bool ex)
{
    VennicNodeServerAPI& s = server();
    std::list<std::string> local =
        translated(paths, host.c_str(), getLocalHostName().c_str(), osType, VennicOsType::getLocalType());
    if (debugOn())
        logCall(ex ? "Calling setFramePathsEx( %s, ... )." : "Calling setFramePaths( %s, ... ).", node.c_str());
    check(s.setFramePaths(VennicNodeId(node.c_str()), local, format), s);
    if (debugOn()) logCall(ex ? "Finished setFramePathsEx()." : "Finished setFramePaths().");
}

bool hSetFramePaths(void*, const rcMethod&, const rcParam::Array& p, rcParam&)
{
    server();
    std::string node = unquoted(p, 0);
    // The list is split at every comma, so a path that itself holds one cannot be sent this way;
    // SetFramePathsEx uses a string list instead.
    std::vector<std::string> pieces = splitCommas(str(p, 1));
    std::string host = str(p, 2);
    int os = p[3].getInt();
    // The clip values start at 5, after the node, the paths and three parameters about the client.
    VennicClipFormat format = clipFormatFromParams(p, 5);
    setFramePathsCall(node, std::list<std::string>(pieces.begin(), pieces.end()), host, os, format, false);
    return true;
}

bool hSetFramePathsEx(void*, const rcMethod&, const rcParam::Array& p, rcParam&)
{
    server();
    rcAttrStream in(str(p, 0));
    std::string node = streamString(in, "Parent");
    std::string pathsText = streamString(in, "Paths");
    std::string host = streamString(in, "HostName");
    int os = streamInt(in, "OSType");
    std::string fmt = streamString(in, "Fmt");
    std::vector<std::string> items;
    // A list that cannot be split refuses the whole request before the server is called, so no
    // part of the paths is set.
    if (!splitStrList(pathsText, items)) failBadStream(in);
    std::list<std::string> paths(items.begin(), items.end());
    VennicClipFormat format = clipFormatFromStream(fmt);
    setFramePathsCall(node, paths, host, os, format, true);
    return true;
}

bool hGetClipFormat(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    std::string node = unquoted(p, 0);
    if (debugOn()) logCall("Calling getClipFormat( %s ).", node.c_str());
    VennicClipFormat f;
    check(s.getClipFormat(VennicNodeId(node.c_str()), f), s);
    // Follows the order of RC_CLIP, with the ratio before the rate. %g keeps six significant
    // digits: a ratio of 1.7777778 is sent as 1.77778 and a rate of 24 as 24.
    const char* fmt = "%d %d %d %d %d %g %g %s %d %s %s";
    // This first call writes nothing and gives the length; the tags and the metadata have no fixed
    // limit. Both calls must be given the same arguments, or the text is cut off or padded with
    // zero bytes.
    int n = std::snprintf(nullptr, 0, fmt, f.width(), f.height(), f.bitsPerPixel(), f.numChannels(),
                          f.frameBufferSize(), static_cast<double>(f.frameAspectRatio()),
                          static_cast<double>(f.frameRate()), f.formatTag(), f.scanFormat(), f.metaDataTag(),
                          f.metaData());
    std::string text(static_cast<size_t>(n), '\0');
    std::snprintf(&text[0], text.size() + 1, fmt, f.width(), f.height(), f.bitsPerPixel(), f.numChannels(),
                  f.frameBufferSize(), static_cast<double>(f.frameAspectRatio()),
                  static_cast<double>(f.frameRate()), f.formatTag(), f.scanFormat(), f.metaDataTag(),
                  f.metaData());
    result.setStr(text);
    if (debugOn()) logCall("Finished getClipFormat(): %s.", text.c_str());
    return true;
}

bool hGetNbReadAheads(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    std::string node = unquoted(p, 0);
    if (debugOn()) logCall("Calling getNbReadAheads( %s ).", node.c_str());
    int count = 0;
    check(s.getNbReadAheads(VennicNodeId(node.c_str()), count), s);
    std::string text = std::to_string(count);
    result.setStr(text);
    if (debugOn()) logCall("Finished getNbReadAheads(): %s.", text.c_str());
    return true;
}

// ----- metadata and plug-in queries -----------------------------------------

VennicDaemonInfo daemonInfo()
{
    // The record is returned by value, so a caller keeps one consistent copy even if the daemon's
    // record is replaced meanwhile.
    VennicBaseServerAPI* base = VennicBaseServerAPI::getInstance();
    CO_ASSERT(base != nullptr);
    return base->getDaemonInfo();
}

// A plug-in query that answers one text of the daemon record.
bool recordTextCall(rcParam& result, const char* (VennicDaemonInfo::*get)() const, const char* name)
{
    // Must stay a local variable: the getter returns a pointer to text, which is used while this
    // copy is alive.
    VennicDaemonInfo info = daemonInfo();
    if (debugOn()) logCall("Calling %s().", name);
    result.setFromStr((info.*get)());
    if (debugOn()) logCall("Finished %s().", name);
    return true;
}

bool hQueryVendor(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    return recordTextCall(result, &VennicDaemonInfo::getVendor, "queryNodePlugInVendor");
}

bool hQueryVersion(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    VennicDaemonInfo info = daemonInfo();
    if (debugOn()) logCall("Calling queryNodePlugInVersion().");
    char text[32];
    // Major and minor version with a blank between: 3 and 2 give "3 2".
    std::snprintf(text, sizeof text, "%d %d", info.getProductVersionMajor(), info.getProductVersionMinor());
    result.setFromStr(text);
    if (debugOn()) logCall("Finished queryNodePlugInVersion(): %s.", text);
    return true;
}

bool hQueryProduct(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    return recordTextCall(result, &VennicDaemonInfo::getProduct, "queryNodePlugInProduct");
}

bool hGetStorageId(void*, const rcMethod&, const rcParam::Array&, rcParam& result)
{
    return recordTextCall(result, &VennicDaemonInfo::getStorageId, "getStorageId");
}

bool hGetMetaData(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    // The node and the filter are unquoted, the stream name is taken as it came.
    std::string node = unquoted(p, 0), name = str(p, 1), filter = unquoted(p, 2);
    int depth = p[3].getInt();
    if (debugOn())
        logCall("Calling getMetaData( %s, %s, %s, %d ).", node.c_str(), name.c_str(), filter.c_str(), depth);
    std::string data;
    check(s.getMetaData(VennicNodeId(node.c_str()), name.c_str(), filter.c_str(), depth, data), s);
    // Has to come before the next line, which moves the text away. adoptStr takes the string over,
    // which spares a copy of what may be a large stream.
    if (debugOn()) logCall("Finished getMetaData(): %s.", data.c_str());
    result.adoptStr(std::move(data));
    return true;
}

// The reply: the next piece's cursor (and the piece's version when the
// client sent one), one blank, the piece (VennicStreamPiece).
bool hGetMetaDataPiece(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    std::string node = unquoted(p, 0), name = str(p, 1), filter = unquoted(p, 2);
    int depth = p[3].getInt();
    VennicStreamPiece piece;
    const std::string cursor = str(p, 4), version = str(p, 5);
    // An empty version parameter means that the client knows no versions; it is then not parsed,
    // and the piece is marked so that the reply fits that client.
    piece.versioned = !version.empty();
    // A cursor must be a number no greater than 9223372036854775807, the largest signed 64-bit
    // value. The detail shows at most 40 characters of what was sent.
    if (!VennicStreamPiece::readNumber(cursor, piece.cursor) || piece.cursor > 0x7FFFFFFFFFFFFFFFull)
        CO_RAISE(badParams.text(), "cursor: %.40s", cursor.c_str());
    // The version has no such upper bound and may use all 64 bits.
    if (piece.versioned && !VennicStreamPiece::readNumber(version, piece.version))
        CO_RAISE(badParams.text(), "version: %.40s", version.c_str());
    if (debugOn())
        logCall("Calling getMetaDataPiece( %s, %s, %s, %d, %llu, %s ).", node.c_str(), name.c_str(), filter.c_str(),
                depth, piece.cursor, version.c_str());
    // The piece goes both ways: it brings the cursor and the versioned mark in, and carries the
    // next cursor, the version and the data out.
    check(s.getMetaDataPiece(VennicNodeId(node.c_str()), name.c_str(), filter.c_str(), depth, piece), s);
    if (debugOn()) logCall("Finished getMetaDataPiece(): %llu, %zu bytes.", piece.next, piece.data.size());
    result.adoptStr(piece.reply());
    return true;
}

bool hSetMetaData(void*, const rcMethod&, const rcParam::Array& p, rcParam&)
{
    VennicNodeServerAPI& s = server();
    std::string node = unquoted(p, 0), name = str(p, 1);
    // The stream's text, which may be big, is taken out of its parameter
    // and unquoted where it lies: the call holds it once.
    std::string data = p.release(2);
    rcParamString::unquoteInPlace(data);
    // The record repeats the whole stream, so with debugging on the text is held more than once.
    // It is written before takeMetaData is given the string, which that call may change.
    if (debugOn()) logCall("Calling setMetaData( %s, %s, %s ).", node.c_str(), name.c_str(), data.c_str());
    check(s.takeMetaData(VennicNodeId(node.c_str()), name.c_str(), data), s);
    if (debugOn()) logCall("Finished setMetaData().");
    return true;
}

bool hQueryMetaDataSupport(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    std::string node = unquoted(p, 0);
    if (debugOn()) logCall("Calling queryMetaDataSupport( %s ).", node.c_str());
    std::vector<std::string> names;
    check(s.queryMetaDataSupport(VennicNodeId(node.c_str()), names), s);
    std::string reply;
    bool first = true;
    for (const std::string& n : names) {
        // The reply is a comma list without escaping, so a server's stream names must not contain
        // commas. This is a rule for the server, not for client input, hence an assertion.
        CO_ASSERT(n.find(',') == std::string::npos);
        if (!first) reply += ',';
        reply += n;
        first = false;
    }
    result.setStr(reply);
    if (debugOn()) logCall("Finished queryMetaDataSupport(): %s.", reply.c_str());
    return true;
}

bool hGetStreamId(void*, const rcMethod&, const rcParam::Array& p, rcParam& result)
{
    VennicNodeServerAPI& s = server();
    std::string node = unquoted(p, 0);
    if (debugOn()) logCall("Calling getStreamId( %s ).", node.c_str());
    VennicStr id;
    check(s.getStreamId(VennicNodeId(node.c_str()), id), s);
    result.setFromStr(id.c_str());
    if (debugOn()) logCall("Finished getStreamId(): %s.", id.c_str());
    return true;
}

// ----- parameter tables -----------------------------------------------------

#define RC_STR(n) {&rcParamString::TYPE, n}
#define RC_INT(n) {&rcParamInt::TYPE, n}
#define RC_FLOAT(n) {&rcParamFloat::TYPE, n}
// The clip parameters as a block. clipFormatFromParams reads them by offset from the first, so a
// change of order or number here must be made there too.
#define RC_CLIP                                                                                     \
    RC_INT("width"), RC_INT("height"), RC_INT("bitsPerPixel"), RC_INT("numChannels"),               \
        RC_INT("frameBufferSize"), RC_FLOAT("pixelRatio"), RC_FLOAT("frameRate"), RC_STR("formatTag"), \
        RC_INT("scanFormat"), RC_STR("metaDataTag"), RC_STR("metaData")
// Closes a parameter table, which carries no count; the null entry marks where it stops.
#define RC_END {nullptr, nullptr}

const rcParam::Decl pNone[] = {RC_END};
// For calls that pack their arguments into one attribute stream: the keys are checked by the
// handler, not by this table.
const rcParam::Decl pNodeAttribs[] = {RC_STR("nodeAttribs"), RC_END};
const rcParam::Decl pNodeId[] = {RC_STR("nodeId"), RC_END};
// The handlers read parameters by position, so an entry's place in these tables is its index in p.
// RC_CLIP here starts at 4, in pAllocateFrames at 2 and in pSetFramePaths at 5.
const rcParam::Decl pCreateNode[] = {RC_STR("parentNodeId"), RC_STR("displayName"), RC_INT("nodeType"),
                                     RC_STR("extendedNodeType"), RC_CLIP, RC_END};
const rcParam::Decl pAllocateFrames[] = {RC_STR("nodeId"), RC_INT("numFrames"), RC_CLIP, RC_END};
const rcParam::Decl pGetFramePaths[] = {RC_STR("nodeId"), RC_STR("host"), RC_INT("osType"), RC_STR("osVer"),
                                        RC_END};
const rcParam::Decl pSetFramePaths[] = {RC_STR("nodeId"),       RC_STR("framePaths"), RC_STR("clientHostname"),
                                        RC_INT("clientOsType"), RC_STR("clientOsVer"), RC_CLIP,
                                        RC_END};
const rcParam::Decl pGetMetaData[] = {RC_STR("nodeId"), RC_STR("name"), RC_STR("filter"), RC_INT("depth"), RC_END};
// The cursor and the version are 64-bit numbers, read from their texts;
// clients that predate versions send none.
const rcParam::Decl pGetMetaDataPiece[] = {RC_STR("nodeId"), RC_STR("name"),   RC_STR("filter"),
                                           RC_INT("depth"),  RC_STR("cursor"), RC_STR("version"), RC_END};
const rcParam::Decl pSetMetaData[] = {RC_STR("nodeId"), RC_STR("name"), RC_STR("metaData"), RC_END};

// One callable method. The pointers refer to the static tables above and own nothing.
struct Registration {
    const char* name;
    rcMethodHandler handler;
    const rcParam::Type* result;
    const rcParam::Decl* params;
};

// Result types for the table below: S for calls registered with a text result, V for DestroyNode
// and SetMetaData, which have none.
const rcParam::Type* const S = &rcParamString::TYPE;
const rcParam::Type* const V = &rcParamVoid::TYPE;

// The names are what clients call, so renaming one breaks them. The parameter table must have the
// entries the handler indexes; the compiler does not check that the two agree.
const Registration registrations[] = {
    {"GetRootNode", hGetRootNode, S, pNone},
    {"GetParentNode", hGetParentNode, S, pNodeAttribs},
    {"CreateNode", hCreateNode, S, pCreateNode},
    {"CreateNodeEx", hCreateNodeEx, S, pNodeAttribs},
    {"RenameNode", hRenameNode, S, pNodeAttribs},
    {"DestroyNode", hDestroyNode, V, pNodeId},
    {"GetChildren", hGetChildren, S, pNodeId},
    {"GetChildrenEx", hGetChildrenEx, S, pNodeId},
    {"GetNodeType", hGetNodeType, S, pNodeId},
    {"GetNodeTypeStr", hGetNodeTypeStr, S, pNodeId},
    {"GetDisplayName", hGetDisplayName, S, pNodeId},
    {"GetDisplayNameEx", hGetDisplayNameEx, S, pNodeId},
    {"AllocateFramesEx", hAllocateFramesEx, S, pNodeAttribs},
    {"AllocateFrames", hAllocateFrames, S, pAllocateFrames},
    {"GetFramesEx", hGetFramesEx, S, pNodeId},
    {"GetFrames", hGetFrames, S, pNodeId},
    {"GetFramePaths", hGetFramePaths, S, pGetFramePaths},
    {"GetFramePathsEx", hGetFramePathsEx, S, pNodeAttribs},
    {"SetFramePaths", hSetFramePaths, S, pSetFramePaths},
    {"SetFramePathsEx", hSetFramePathsEx, S, pNodeAttribs},
    {"GetClipFormat", hGetClipFormat, S, pNodeId},
    {"GetNbReadAheads", hGetNbReadAheads, S, pNodeId},
    {"QueryNodePlugInVendor", hQueryVendor, S, pNone},
    {"QueryNodePlugInVersion", hQueryVersion, S, pNone},
    {"QueryNodePlugInProduct", hQueryProduct, S, pNone},
    {"GetStorageId", hGetStorageId, S, pNone},
    {"GetMetaData", hGetMetaData, S, pGetMetaData},
    {"GetMetaDataPiece", hGetMetaDataPiece, S, pGetMetaDataPiece},
    {"SetMetaData", hSetMetaData, V, pSetMetaData},
    {"QueryMetaDataSupport", hQueryMetaDataSupport, S, pNodeId},
    {"GetStreamId", hGetStreamId, S, pNodeId},
};

}  // namespace

// Makes this object the one the handlers serve; if several are constructed, the last one wins.
VennicNodeServerAPI::VennicNodeServerAPI()
{
    serverInstance = this;
}

VennicNodeServerAPI::~VennicNodeServerAPI()
{
    // Clears the pointer if it is still this object's. When a newer server has taken over,
    // destroying the older one leaves the newer in place.
    if (serverInstance == this) serverInstance = nullptr;
}

// Null when no server exists; the handlers use server() instead, which raises in that case.
VennicNodeServerAPI* VennicNodeServerAPI::getInstance()
{
    return serverInstance;
}

// Registers the table's methods with the context. To add a call, write its handler and add a table
// row; nothing here changes.
void VennicNodeServerAPI::attachToServerContext(VennicServerContext& context)
{
    // The handlers ignore the object pointer they are given and go to serverInstance, so attaching
    // any other server would register calls that a different object answers.
    CO_ASSERT(serverInstance == this);
    for (const Registration& r : registrations) {
        context.registerMethod(rcMethod(&context, r.name, r.handler, r.result, r.params, false));
        // Refers to the method by name, and so follows its registration.
        context.runOffLoop(r.name);
    }
    // A server can ask for long calls to run beside the others; callRunsLong then decides per
    // call. The function handed over holds this, so the server must live as long as the context
    // may call it.
    if (runsLongCallsBeside())
        context.runLongCallsBeside(
            [this](const std::string& method, std::string_view argument) { return callRunsLong(method, argument); },
            longCallWorkers());
}

// For a server that does not cut its streams: the whole stream is one piece, with next left at 0
// and the version at 0.
bool VennicNodeServerAPI::getMetaDataPiece(const VennicNodeId& node, const char* streamName, const char* filter,
                                           int depth, VennicStreamPiece& piece)
{
    piece.next = 0;
    piece.version = 0;
    // This form hands out no cursor but 0, so any other did not come from it. It is refused, as
    // answering would send the whole stream a second time.
    if (piece.cursor != 0) {
        setLastError(badParams.text());
        return false;
    }
    return getMetaData(node, streamName, filter, depth, piece.data);
}

// Refuses, and sets an error text because check() raises whatever the last error says; without it
// the client would see an older message.
bool VennicNodeServerAPI::createNode(const VennicNodeId&, const char*, int, int, const VennicClipFormat&,
                                     VennicNodeId&)
{
    setLastError("Not implemented");
    return false;
}

// Refuses like createNode, for servers whose nodes cannot be renamed.
bool VennicNodeServerAPI::renameNode(VennicNodeId&, const char*)
{
    setLastError("Not implemented");
    return false;
}

// Two read-aheads for any node, without looking at it.
bool VennicNodeServerAPI::getNbReadAheads(const VennicNodeId&, int& count)
{
    count = 2;
    return true;
}

// Reports success without looking at the node, so GetStreamId does not raise for a server that
// keeps this default.
bool VennicNodeServerAPI::getStreamId(const VennicNodeId&, VennicStr& id)
{
    id = "";
    return true;
}

// Knows no type names, which leaves resolveExtendedType with its numeric fallback.
bool VennicNodeServerAPI::getNodeTypeFromStr(const char*, int&)
{
    return false;
}

// Leaves the server info as the caller filled it.
void VennicNodeServerAPI::fillServerInfo(VennicServerInfo&) {}

// Accepts whichever client asks; a server that wants to choose has to replace this.
bool VennicNodeServerAPI::acceptClient(const VennicClientDescription&)
{
    return true;
}

// Vector form over the list form. New frames are appended to what the vector holds, unlike
// getFrames, which replaces it; on failure the vector is untouched.
bool VennicNodeServerAPI::allocateFrames(const VennicNodeId& node, int count, const VennicClipFormat& format,
                                         std::vector<VennicFrameId>& frames)
{
    // The list form needs a format it may change. It gets a copy, so the caller's stays as it was
    // and changes are not reported back.
    VennicClipFormat asked(format);
    std::list<VennicFrameId> made;
    if (!allocateFrames(node, count, asked, made)) return false;
    frames.insert(frames.end(), made.begin(), made.end());
    return true;
}

// Vector form over the list form. The ids are gathered aside first, so a failure leaves the
// caller's vector as it was and success replaces its content.
bool VennicNodeServerAPI::getFrames(const VennicNodeId& node, std::vector<VennicFrameId>& frames)
{
    std::list<VennicFrameId> ids;
    if (!getFrames(node, ids)) return false;
    frames.assign(ids.begin(), ids.end());
    return true;
}

// Works as getFrames does: the paths replace the vector's content on success and leave it alone on
// failure. They are the server's own, not translated for a client.
bool VennicNodeServerAPI::getFramePaths(const VennicNodeId& node, std::vector<std::string>& paths)
{
    std::list<std::string> found;
    if (!getFramePaths(node, found)) return false;
    paths.assign(found.begin(), found.end());
    return true;
}

// Copies the paths into a list and the format into a local for the list form. The paths must
// already be valid on this host, since translation happens in the handlers.
bool VennicNodeServerAPI::setFramePaths(const VennicNodeId& node, const std::vector<std::string>& paths,
                                        const VennicClipFormat& format)
{
    VennicClipFormat given(format);
    return setFramePaths(node, std::list<std::string>(paths.begin(), paths.end()), given);
}
