/*
 * Turns operations on a remote node tree into text requests, sends them over the connection and
 * reads the text replies back into ids, lists, clip formats and streams. Requests take one of two
 * shapes: positional fields separated by blanks, or named records written by an rcAttrStream. They
 * go out through call(), which turns an exception into a false result and a last error text.
 * Metadata is read by a loop that carries a cursor and a version from one reply into the next
 * request, and noPieces_ remembers for later reads that only whole streams can be had.
 */
#include "VennicNodeClientAPI.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "VennicBaseInterface.h"
#include "VennicClientConnection.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcParam.h"

namespace {

// Building a std::string from a null pointer is undefined, so optional C strings pass through here
// first and null counts as empty.
const char* orEmpty(const char* s)
{
    return s ? s : "";
}

// Quoted when the daemon's unquote step would change it or its blank split
// would cut it.
std::string token(const char* text)
{
    text = orEmpty(text);
    // An empty or null text holds none of the three characters, so it comes back empty and without
    // quotes.
    if (std::strpbrk(text, " \"\\") == nullptr) return text;
    return Vennic::rcParamString::quote(text);
}

// A reader of "GetClipFormat" replies, in the manner of the scanf pattern
// "%d %d %d %d %d %g %g %s %d %s %4095c" but bounded: each step fails
// (and ends the reading) where the pattern would have stopped.
class ReplyReader {
public:
    // Only the pointer is kept, so the text must end in a NUL and outlive the reader.
    explicit ReplyReader(const char* text) : p_(text) {}

    bool readInt(int& out)
    {
        skipBlanks();
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(p_, &end, 10);
        // No digits were found: out keeps its value and the caller stops reading. Otherwise the
        // position moves just past the number, so "12x" gives 12 and leaves "x" for the next step.
        if (end == p_) return false;
        p_ = end;
        // A long can be wider than an int, so the value is clamped rather than cut to its low
        // bits: 3000000000 becomes INT_MAX.
        out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
        return true;
    }
    bool readFloat(float& out)
    {
        skipBlanks();
        char* end = nullptr;
        // A number too large for a float is not refused; strtof gives an infinity, which is passed
        // on.
        float v = std::strtof(p_, &end);
        if (end == p_) return false;
        p_ = end;
        out = v;
        return true;
    }
    // One word, kept up to limit bytes; the rest of a longer word is passed.
    bool readWord(std::string& out, size_t limit)
    {
        skipBlanks();
        const char* start = p_;
        while (*p_ && !std::isspace(static_cast<unsigned char>(*p_))) ++p_;
        if (p_ == start) return false;
        size_t n = static_cast<size_t>(p_ - start);
        // The position has already moved past the full word. With a limit of 255, a word of 300
        // bytes gives its first 255, and the next field starts after byte 300 instead of inside
        // the word.
        out.assign(start, n < limit ? n : limit);
        return true;
    }
    // After the blanks, up to limit bytes of anything.
    void readRest(std::string& out, size_t limit)
    {
        // This step cannot fail and does not move the position, so it has to be the last read. At
        // the end of the text it gives an empty string.
        skipBlanks();
        size_t n = std::strlen(p_);
        out.assign(p_, n < limit ? n : limit);
    }

private:
    // The casts to unsigned char here and in readWord matter: isspace is undefined for the
    // negative values that bytes from 0x80 up have where char is signed.
    void skipBlanks()
    {
        while (*p_ && std::isspace(static_cast<unsigned char>(*p_))) ++p_;
    }
    const char* p_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Frame

bool VennicNodeClientAPI::call(const char* method, const std::string& params, std::string& reply)
{
    // Cleared before each request, so that lastListCut() speaks of the latest call alone. A method
    // that wants to set the flag must do so after call() returns.
    listCut_ = false;
    try {
        // Failure arrives as an exception, not as a return value. What derives from std::exception
        // becomes the last error; anything else passes through to the caller.
        connection_->callMethod(method, params.c_str(), true, reply, VennicClientConnection::callTimeoutMs());
        return true;
    } catch (const std::exception& e) {
        setLastError(e.what());
        return false;
    }
}

// The comma is the separator in a "GetChildren" reply, so an id that holds one could not come back
// from such a list in one piece.
bool VennicNodeClientAPI::checkNodeId(const VennicNodeId& node)
{
    if (std::strchr(node.id(), ',') == nullptr) return true;
    setLastError(std::string("Invalid node id: '") + node.id() + "'.");
    return false;
}

// Names go into the request unquoted, so a blank inside one would shift each field after it. An
// empty name passes, and so do bytes from 0x80 up.
bool VennicNodeClientAPI::isValidStreamName(const char* name)
{
    if (name == nullptr) return false;
    for (const char* p = name; *p; ++p) {
        // Compared as unsigned, since a signed char from 0x80 up would be negative and be refused
        // as a control character.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ' || c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool VennicNodeClientAPI::checkStreamName(const char* name)
{
    if (isValidStreamName(name)) return true;
    setLastError(std::string("Invalid metadata stream name: '") + orEmpty(name) + "'.");
    return false;
}

std::string VennicNodeClientAPI::nodeToken(const char* id)
{
    return token(id);
}

// ---------------------------------------------------------------------------
// Tree calls

bool VennicNodeClientAPI::getRootNode(VennicNodeId& root)
{
    std::string reply;
    if (!call("GetRootNode", "", reply)) return false;
    root = reply.c_str();
    return true;
}

bool VennicNodeClientAPI::getParentNode(const VennicNodeId& node, VennicNodeId& parent)
{
    // call() catches only what is thrown inside it; this block also covers building the request
    // and storing the parent id.
    try {
        Vennic::rcAttrStream s;
        s.addStringValue("Node", node.id());
        std::string reply;
        if (!call("GetParentNode", s.str(), reply)) return false;
        parent = reply.c_str();
        return true;
    } catch (const std::exception& e) {
        setLastError(e.what());
        return false;
    }
}

// The node is both input and output: the id in the reply replaces the caller's. Copies of the old
// id held elsewhere are not updated.
bool VennicNodeClientAPI::renameNode(VennicNodeId& node, const char* displayName)
{
    Vennic::rcAttrStream s;
    s.addStringValue("Node", node.id());
    s.addStringValue("Displ", convertLocaleToUtf8(orEmpty(displayName)));
    std::string reply;
    if (!call("RenameNode", s.str(), reply)) return false;
    node = reply.c_str();
    return true;
}

bool VennicNodeClientAPI::destroyNode(const VennicNodeId& node)
{
    // The reply text is dropped; only success or failure is reported.
    std::string reply;
    return call("DestroyNode", token(node.id()), reply);
}

namespace {

// Whether the record whose value the reader gave at (start, length) states
// a longer value than the reply holds: the reader cuts such a value at the
// end of the text. Its stated length is the digits before the value's blank.
bool runsPastTheEnd(const std::string& reply, size_t start, size_t length)
{
    // A value that ends before the reply does cannot have been cut, and one at position 0 has no
    // room for a length in front of it.
    if (start == 0 || start + length < reply.size()) return false;
    // Starts at the blank before the value and walks back over the digits. In "x 5 abc" the value
    // starts at 4 with length 3; first goes from 3 to 2, the digits are "5", and 5 > 3 means the
    // value was cut. With "x 3 abc" it is whole.
    size_t first = start - 1;
    while (first > 0 && std::isdigit(static_cast<unsigned char>(reply[first - 1]))) --first;
    const std::string digits = reply.substr(first, start - 1 - first);
    return !digits.empty() && std::strtoull(digits.c_str(), nullptr, 10) > length;
}

}  // namespace

// Appends to the list without clearing it. The reply gives the id before the name, the reverse of
// NodeInfo's constructor: "7,Bin,9" adds one child named Bin with id 7.
void VennicNodeClientAPI::parseChildren(const std::string& reply, NodeInfoList& children)
{
    if (reply.empty()) return;
    // The tokenizer is given a writable buffer while the reply is const, so it works on a copy,
    // which must live as long as the tokenizer.
    std::string text = reply;
    VennicTokenizer tok(text.data(), ',');
    while (const char* id = tok.next()) {
        // Copied before the next token is fetched, so the id does not depend on the tokenizer's
        // pointer staying valid.
        std::string nodeId = id;
        const char* name = tok.next();
        if (name == nullptr) break;  // an odd last token has no partner
        children.emplace_back(name, nodeId);
    }
}

bool VennicNodeClientAPI::getChildren(const VennicNodeId& node, NodeInfoList& children)
{
    if (!checkNodeId(node)) return false;
    std::string reply;
    if (!call("GetChildren", token(node.id()), reply)) return false;
    // Cleared only once the call has succeeded, so a failed call leaves the caller's list as it
    // was.
    children.clear();
    parseChildren(reply, children);
    return true;
}

bool VennicNodeClientAPI::getChildrenEx(const VennicNodeId& node, NodeInfoList& children)
{
    std::string reply;
    if (!call("GetChildrenEx", node.id(), reply)) return false;
    children.clear();
    if (reply.empty()) return true;
    // The reply is a stream of records whose values are record streams themselves, one per child.
    // The outer record's name is not looked at.
    Vennic::rcAttrStream outer(reply);
    Vennic::rcAttrStream::ConstIterator it(outer);
    size_t ns, nl, vs, vl;
    while (it.next(ns, nl, vs, vl)) {
        // Must come before the inner parse: a cut record would most likely lack a field and turn a
        // usable partial list into a failure.
        if (runsPastTheEnd(reply, vs, vl)) {
            // The children before it are the answer, but not the whole list.
            setLastError("Invalid children list");
            // The result is true although the last error is set, so a caller that needs the full
            // list has to ask lastListCut() as well.
            listCut_ = true;
            return true;
        }
        Vennic::rcAttrStream inner(std::string(it.data() + vs, vl));
        std::string id, name;
        // One child without an id or a name fails the whole call; the children read before it are
        // still in the list.
        if (!inner.getStringValue("Id", id) || !inner.getStringValue("Displ", name)) {
            setLastError("Invalid children list");
            return false;
        }
        // Only the name is converted; the id keeps its bytes, since it is sent back to the daemon
        // raw or as a token.
        convertUtf8ToLocale(name);
        children.emplace_back(name, id);
    }
    return true;
}

std::string VennicNodeClientAPI::createNodeParams(const VennicNodeId& parent, const char* displayName, int nodeType,
                                                  const char* extendedType, const VennicClipFormat& format)
{
    std::string text = token(parent.id());
    text += ' ';
    // The display name is quoted even when it holds no blank, unlike the parent id, and goes out
    // in the caller's encoding. The "Ex" form converts it to UTF-8 instead.
    text += Vennic::rcParamString::quote(orEmpty(displayName));
    text += ' ';
    text += std::to_string(nodeType);
    text += ' ';
    text += orEmpty(extendedType);
    text += ' ';
    appendClipFormatText(format, text);
    return text;
}

bool VennicNodeClientAPI::createNode(const VennicNodeId& parent, const char* displayName, int nodeType,
                                     const char* extendedType, const VennicClipFormat& format, VennicNodeId& newNode)
{
    std::string params = createNodeParams(parent, displayName, nodeType, extendedType, format);
    if (!checkNodeId(parent)) return false;
    std::string reply;
    if (!call("CreateNode", params, reply)) return false;
    newNode = reply.c_str();
    return true;
}

std::string VennicNodeClientAPI::createNodeExParams(const VennicNodeId& parent, const char* displayName,
                                                    int nodeType, const char* extendedType,
                                                    const VennicClipFormat& format)
{
    Vennic::rcAttrStream s;
    s.addStringValue("Parent", parent.id());
    s.addStringValue("Displ", convertLocaleToUtf8(orEmpty(displayName)));
    s.addIntValue("Type", nodeType);
    // A null or empty extended type leaves the record out altogether instead of sending an empty
    // value.
    if (extendedType && *extendedType) s.addStringValue("ExType", extendedType);
    // The format gets a stream of its own, whose text becomes the single value "Fmt"; this is the
    // same nesting that getChildrenEx takes apart.
    Vennic::rcAttrStream fmt;
    addClipFormatAttributes(format, fmt);
    s.addStringValue("Fmt", fmt.str());
    return s.str();
}

bool VennicNodeClientAPI::createNodeEx(const VennicNodeId& parent, const char* displayName, int nodeType,
                                       const char* extendedType, const VennicClipFormat& format,
                                       VennicNodeId& newNode)
{
    std::string reply;
    if (!call("CreateNodeEx", createNodeExParams(parent, displayName, nodeType, extendedType, format), reply))
        return false;
    newNode = reply.c_str();
    return true;
}

// ---------------------------------------------------------------------------
// Property calls

bool VennicNodeClientAPI::getNodeType(const VennicNodeId& node, int& flag, int& type)
{
    std::string reply;
    if (!call("GetNodeType", token(node.id()), reply)) return false;
    int first = 0;  // no number at all reads as flag 0
    // A reply of "1 4" gives flag 1 and type 4. A reply of "1" leaves type at the caller's value
    // and still returns true, so callers should set it beforehand.
    std::sscanf(reply.c_str(), "%d %d", &first, &type);
    flag = first;
    return true;
}

bool VennicNodeClientAPI::getNodeTypeStr(const VennicNodeId& node, std::string& type)
{
    return call("GetNodeTypeStr", token(node.id()), type);
}

bool VennicNodeClientAPI::getDisplayName(const VennicNodeId& node, std::string& name)
{
    if (!checkNodeId(node)) return false;
    return call("GetDisplayName", token(node.id()), name);
}

bool VennicNodeClientAPI::getDisplayNameEx(const VennicNodeId& node, std::string& name)
{
    if (!call("GetDisplayNameEx", node.id(), name)) return false;
    convertUtf8ToLocale(name);
    return true;
}

bool VennicNodeClientAPI::getNbReadAheads(const VennicNodeId& node, int& count)
{
    std::string reply;
    if (!call("GetNbReadAheads", token(node.id()), reply)) return false;
    // A reply without a number reads as 0 and counts as success; large values are clamped to the
    // range of int.
    long v = std::strtol(reply.c_str(), nullptr, 10);
    count = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return true;
}

bool VennicNodeClientAPI::getStreamId(const VennicNodeId& node, VennicStr& id)
{
    std::string reply;
    if (!call("GetStreamId", token(node.id()), reply)) return false;
    id = reply.c_str();
    return true;
}

bool VennicNodeClientAPI::getStorageId(std::string& id)
{
    return call("GetStorageId", "", id);
}

bool VennicNodeClientAPI::queryNodePlugInVersion(int& major, int& minor)
{
    std::string reply;
    if (!call("QueryNodePlugInVersion", "", reply)) return false;
    // A number the reply does not hold leaves its output at the caller's value, and the result is
    // still true.
    std::sscanf(reply.c_str(), "%d %d", &major, &minor);
    return true;
}

bool VennicNodeClientAPI::queryNodePlugInProduct(std::string& product)
{
    return call("QueryNodePlugInProduct", "", product);
}

bool VennicNodeClientAPI::queryNodePlugInVendor(std::string& vendor)
{
    return call("QueryNodePlugInVendor", "", vendor);
}

// ---------------------------------------------------------------------------
// Clip format and metadata calls

void VennicNodeClientAPI::appendClipFormatText(const VennicClipFormat& f, std::string& text)
{
    char num[64];
    // The value goes through snprintf's variable arguments, so its type must fit the pattern
    // exactly: int for "%d", double for "%g". Each field brings its own trailing blank.
    auto add = [&](const char* fmt, auto v) {
        std::snprintf(num, sizeof(num), fmt, v);
        text += num;
        text += ' ';
    };
    add("%d", f.width());
    add("%d", f.height());
    add("%d", f.bitsPerPixel());
    add("%d", f.numChannels());
    add("%d", f.frameBufferSize());
    // "%g" keeps six significant digits, so a ratio of 1.7777778 travels as 1.77778.
    add("%g", static_cast<double>(f.frameAspectRatio()));
    add("%g", static_cast<double>(f.frameRate()));
    text += f.formatTag();
    text += ' ';
    add("%d", f.scanFormat());
    text += f.metaDataTag();
    text += ' ';
    // Metadata may hold blanks, so it is quoted and comes last. The order of the fields is the one
    // parseClipFormat reads and has to stay in step with it.
    text += Vennic::rcParamString::quote(f.metaData());
}

void VennicNodeClientAPI::addClipFormatAttributes(const VennicClipFormat& f, Vennic::rcAttrStream& s)
{
    s.addIntValue("w", f.width());
    s.addIntValue("h", f.height());
    s.addIntValue("bpp", f.bitsPerPixel());
    s.addIntValue("nch", f.numChannels());
    s.addIntValue("sz", f.frameBufferSize());
    s.addFloatValue("asp", f.frameAspectRatio());
    s.addFloatValue("rate", f.frameRate());
    s.addStringValue("fmt", f.formatTag());
    s.addIntValue("scan", f.scanFormat());
    s.addStringValue("metag", f.metaDataTag());
    s.addStringValue("meta", f.metaData());
}

VennicClipFormat VennicNodeClientAPI::parseClipFormat(const char* reply)
{
    VennicClipFormat f;
    ReplyReader r(orEmpty(reply));
    int i = 0;
    float x = 0;
    std::string word;
    // Each step that fails returns what has been set so far: "1920 1080 24 3" fills four fields
    // and leaves the frame buffer size and everything after it at their defaults.
    if (!r.readInt(i)) return f;
    f.setWidth(i);
    if (!r.readInt(i)) return f;
    f.setHeight(i);
    if (!r.readInt(i)) return f;
    f.setBitsPerPixel(i);
    if (!r.readInt(i)) return f;
    f.setNumChannels(i);
    if (!r.readInt(i)) return f;
    f.setFrameBufferSize(i);
    if (!r.readFloat(x)) return f;
    f.setFrameAspectRatio(x);
    if (!r.readFloat(x)) return f;
    f.setFrameRate(x);
    if (!r.readWord(word, MAX_TAG)) return f;
    f.setFormatTag(word.c_str());
    if (!r.readInt(i)) return f;
    f.setScanFormat(i);
    if (!r.readWord(word, MAX_TAG)) return f;
    f.setMetaDataTag(word.c_str());
    // Takes the remainder as it stands, inner blanks included and without unquoting.
    r.readRest(word, MAX_METADATA);
    f.setMetaData(word.c_str());
    return f;
}

bool VennicNodeClientAPI::getClipFormat(const VennicNodeId& node, VennicClipFormat& format)
{
    std::string reply;
    if (!call("GetClipFormat", token(node.id()), reply)) return false;
    // Replaces the whole format, so a field the reply did not reach ends up at its default and not
    // at the caller's earlier value.
    format = parseClipFormat(reply.c_str());
    return true;
}

std::string VennicNodeClientAPI::getMetaDataParams(const VennicNodeId& node, const char* name, const char* filter,
                                                   int depth)
{
    // Node a, name seg, filter "x y" and depth 0 give: a seg "x y" 0. The piecewise read appends
    // its cursor and version to this same text.
    return token(node.id()) + ' ' + orEmpty(name) + ' ' + token(filter) + ' ' + std::to_string(depth);
}

std::string VennicNodeClientAPI::setMetaDataParams(const VennicNodeId& node, const char* name, const char* data)
{
    std::string text = token(node.id()) + ' ' + orEmpty(name) + ' ';
    // Null data adds nothing after the name, while an empty string still goes through quote().
    if (data) text += Vennic::rcParamString::quote(data);
    return text;
}

bool VennicNodeClientAPI::parsePiece(const std::string& reply, VennicStreamPiece& piece)
{
    return piece.readReply(reply);
}

bool VennicNodeClientAPI::refused()
{
    // Only has meaning right after a failed call, before anything else uses the connection.
    return connection_->isConnected();
}

bool VennicNodeClientAPI::readWhole(const std::string& params, const PieceSink& sink)
{
    std::string reply;
    if (!call("GetMetaData", params, reply)) return false;
    return sink(reply);
}

bool VennicNodeClientAPI::readMetaData(const VennicNodeId& node, const char* name, const char* filter, int depth,
                                       const PieceSink& sink, const std::function<void()>& restart)
{
    if (!checkStreamName(name)) return false;
    const std::string params = getMetaDataParams(node, name, filter, depth);
    if (noPieces_) return readWhole(params, sink);
    std::string reply;
    // Each turn is one full attempt. A first request ends in "0 0"; if the reply names next 4096
    // and version 7, the following one ends in "4096 7", and a next of 0 ends the read.
    for (int restarts = 0;; ++restarts) {
        VennicStreamPiece piece;
        unsigned long long cursor = 0;
        unsigned long long version = 0;
        bool changed = false;
        do {
            if (!call("GetMetaDataPiece",
                      params + ' ' + std::to_string(cursor) + ' ' + std::to_string(version), reply)) {
                // The daemon answered with a refusal (its connection stands).
                // Of the first piece of a read: a daemon of the time before
                // pieces, or a stream it refuses whole as well; it is asked
                // for the whole stream, which reads it or gives the reason.
                // The call layer's own answer to an unknown method spares
                // that question from then on.
                if (cursor == 0 && restarts == 0 && refused()) {
                    if (Vennic::rcAPI::isUnknownMethod(lastError(), "GetMetaDataPiece")) noPieces_ = true;
                    return readWhole(params, sink);
                }
                // Of a later piece: the stream changed since the read began
                // (or its rest is gone); the read starts again when the
                // caller can take it.
                if (cursor != 0 && refused()) {
                    // The daemon's reason stays in the last error, which is what the caller sees
                    // if no restart is possible.
                    changed = true;
                    break;
                }
                return false;
            }
            // A cursor that does not move on would never end the read.
            if (!parsePiece(reply, piece) || (piece.next != 0 && piece.next <= cursor)) {
                setLastError("Malformed reply to GetMetaDataPiece.");
                return false;
            }
            reply.clear();
            // A daemon that names versions names one for every piece.
            if (cursor != 0 && version != 0 && piece.version != version) {
                setLastError("The stream changed while it was read.");
                changed = true;
                break;
            }
            // No error text is set here, so a sink that stops the read should set the last error
            // itself.
            if (!sink(piece.data)) return false;
            cursor = piece.next;
            // Zero stands for "no version known" and switches off the comparison for the next
            // piece.
            version = piece.versioned ? piece.version : 0;
        } while (cursor != 0);
        if (!changed) return true;
        // With kReadRestarts at 3 there are at most four attempts, numbered 0 to 3; a change
        // during the last one gives "changed 4 times".
        if (!restart || restarts >= kReadRestarts) {
            if (restart)
                setLastError("The stream changed " + std::to_string(restarts + 1) +
                             " times while it was read: " + lastError());
            return false;
        }
        // Lets the caller throw away the pieces it has, since the next attempt delivers the stream
        // from its beginning again.
        restart();
    }
}

bool VennicNodeClientAPI::getMetaData(const VennicNodeId& node, const char* name, const char* filter, int depth,
                                      std::string& data)
{
    // Collected apart from data, so a failed read leaves the caller's string untouched.
    std::string whole;
    if (!readMetaData(
            node, name, filter, depth,
            [&](const std::string& piece) {
                // Written as a subtraction so that the sum cannot overflow; the first test keeps
                // it from going below zero. With a limit of 100 and a piece of 30, 70 bytes held
                // are accepted and 71 are refused.
                if (piece.size() > maxStreamBytes_ || whole.size() > maxStreamBytes_ - piece.size()) {
                    setLastError("The stream is longer than this client takes (" + std::to_string(maxStreamBytes_) +
                                 " bytes).");
                    return false;
                }
                whole += piece;
                return true;
            },
            [&] { whole.clear(); }))
        return false;
    data.swap(whole);
    return true;
}

bool VennicNodeClientAPI::setMetaData(const VennicNodeId& node, const char* name, const char* data)
{
    if (!checkStreamName(name)) return false;
    std::string reply;
    return call("SetMetaData", setMetaDataParams(node, name, data), reply);
}

bool VennicNodeClientAPI::queryMetaDataSupport(const VennicNodeId& node, std::vector<std::string>& names)
{
    std::string reply;
    if (!call("QueryMetaDataSupport", token(node.id()), reply)) return false;
    names.clear();
    if (reply.empty()) return true;
    // Tokenises the reply in place, which is fine for a local string that is not read afterwards.
    VennicTokenizer tok(reply.data(), ',');
    while (const char* t = tok.next()) names.emplace_back(t);
    return true;
}
