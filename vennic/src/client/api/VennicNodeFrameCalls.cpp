// The node client's frame calls: allocating frames, listing a node's frame
// ids and the file paths behind them, and linking a node to existing files.
#include <cstring>
#include <string>
#include <vector>

#include "VennicBaseInterface.h"
#include "VennicNodeClientAPI.h"
#include "VennicStrList.h"
#include "rcApi/rcAttrStream.h"

namespace {

// The result is a complete attribute stream in text form, which framesExParams stores as the
// single value "Fmt" of the outer stream.
std::string fmtText(const VennicClipFormat& format)
{
    Vennic::rcAttrStream fmt;
    VennicNodeClientAPI::addClipFormatAttributes(format, fmt);
    return fmt.str();
}

// The pieces of a comma list, in order; none for an empty reply.
std::vector<std::string> commaList(const std::string& reply)
{
    std::vector<std::string> out;
    if (reply.empty()) return out;
    VennicTokenizer tokens(reply.c_str(), ',');
    for (const char* t = tokens.next(); t != nullptr; t = tokens.next()) out.emplace_back(t);
    return out;
}

}  // namespace

// Fields are told apart by position: node token, count, format. The format text is appended
// directly behind the blank that ends the count, so a count of 3 gives the token, "3", then the
// format.
std::string VennicNodeClientAPI::allocateFramesParams(const VennicNodeId& node, int count,
                                                      const VennicClipFormat& format)
{
    std::string text = nodeToken(node.id()) + " " + std::to_string(count) + " ";
    appendClipFormatText(format, text);
    return text;
}

std::string VennicNodeClientAPI::getFramePathsParams(const VennicNodeId& node)
{
    return nodeToken(node.id()) + " " + getLocalHostName().c_str() + " " + std::to_string(VennicOsType::getLocalType()) +
           " \"" + VennicOsType::getLocalVersion().c_str() + "\"";
}

// Joins the paths into one comma-separated field, so "/a" and "/b" travel as "/a,/b". Nothing is
// escaped here, so setFramePaths has to refuse a path with a blank or comma before it calls this.
std::string VennicNodeClientAPI::setFramePathsParams(const VennicNodeId& node, const std::vector<std::string>& paths,
                                                     const VennicClipFormat& format)
{
    std::string text = nodeToken(node.id()) + " ";
    for (size_t i = 0; i < paths.size(); ++i) text += (i ? "," : "") + paths[i];
    text += std::string(" ") + getLocalHostName().c_str() + " " + std::to_string(VennicOsType::getLocalType()) + " " +
            VennicOsType::getLocalVersion().c_str() + " ";
    appendClipFormatText(format, text);
    return text;
}

// Serves the four Ex calls, with the method name deciding which attributes go in. The count is
// sent for AllocateFramesEx alone; the other callers pass 0, which is ignored. A null paths or
// format pointer leaves its attribute out altogether, while an empty path list still sends
// "Paths".
std::string VennicNodeClientAPI::framesExParams(const char* method, const VennicNodeId& node, int count,
                                                const std::vector<std::string>* paths,
                                                const VennicClipFormat* format)
{
    Vennic::rcAttrStream s;
    // "GetFramePathsEx" and "SetFramePathsEx" contain this text, "GetFramesEx" and
    // "AllocateFramesEx" do not. A method name added later is sorted by the same case-sensitive
    // test.
    bool pathCall = std::strstr(method, "Paths") != nullptr;
    s.addStringValue(pathCall ? "Parent" : "Node", node.id());
    if (std::strcmp(method, "AllocateFramesEx") == 0) s.addIntValue("NumFrames", count);
    if (paths != nullptr) s.addStringValue("Paths", joinStrList(*paths));
    if (pathCall) {
        s.addStringValue("HostName", getLocalHostName().c_str());
        s.addIntValue("OSType", VennicOsType::getLocalType());
        s.addStringValue("OSVersion", VennicOsType::getLocalVersion().c_str());
    }
    if (format != nullptr) s.addStringValue("Fmt", fmtText(*format));
    return s.str();
}

// New ids are appended to what the caller's list already holds, so a caller that wants only the
// new ones empties it first. When the id check or the call fails, the list is untouched.
bool VennicNodeClientAPI::allocateFrames(const VennicNodeId& node, int count, const VennicClipFormat& format,
                                         std::vector<VennicFrameId>& frames)
{
    std::string reply;
    if (!checkNodeId(node) || !call("AllocateFrames", allocateFramesParams(node, count, format), reply)) return false;
    for (const std::string& id : commaList(reply)) frames.emplace_back(id.c_str());
    return true;
}

bool VennicNodeClientAPI::getFrames(const VennicNodeId& node, std::vector<VennicFrameId>& frames)
{
    std::string reply;
    if (!checkNodeId(node) || !call("GetFrames", nodeToken(node.id()), reply)) return false;
    // Cleared only once the daemon has answered, so a failed call leaves the caller's old list in
    // place.
    frames.clear();
    for (const std::string& id : commaList(reply)) frames.emplace_back(id.c_str());
    return true;
}

bool VennicNodeClientAPI::getFramePaths(const VennicNodeId& node, std::vector<std::string>& paths)
{
    std::string reply;
    if (!checkNodeId(node) || !call("GetFramePaths", getFramePathsParams(node), reply)) return false;
    paths = commaList(reply);
    return true;
}

bool VennicNodeClientAPI::setFramePaths(const VennicNodeId& node, const std::vector<std::string>& paths,
                                        const VennicClipFormat& format)
{
    if (!checkNodeId(node)) return false;
    // The daemon splits this text at blanks and the list at commas.
    for (const std::string& p : paths) {
        // One bad path refuses the whole list before anything is sent: "/media/a b.mov" would
        // otherwise reach the daemon as two fields. setFramePathsEx has no such test, as it packs
        // its list with joinStrList instead.
        if (p.find_first_of(" ,") != std::string::npos) {
            setLastError("Invalid frame path: '" + p + "'.");
            return false;
        }
    }
    std::string reply;
    return call("SetFramePaths", setFramePathsParams(node, paths, format), reply);
}

namespace {

// The items of a counted list; false, with the error as the last error,
// when the reply held the list only in part (the items before the fault
// are appended).
template <class Append>
bool readList(VennicNodeClientAPI& api, const std::string& reply, const char* error, Append append)
{
    std::vector<std::string> items;
    bool ok = splitStrList(reply, items);
    // Items are handed over before the outcome is looked at, which is how a damaged reply still
    // yields its readable part.
    for (const std::string& item : items) append(item);
    if (!ok) api.setLastError(error);
    return ok;
}

}  // namespace

// Appends like allocateFrames. A reply that could be read only in part still returns true, so the
// return value alone does not prove the list whole; listCut_ records that, and is set anew after
// each answered call.
bool VennicNodeClientAPI::allocateFramesEx(const VennicNodeId& node, int count, const VennicClipFormat& format,
                                           std::vector<VennicFrameId>& frames)
{
    std::string params = framesExParams("AllocateFramesEx", node, count, nullptr, &format);
    std::string reply;
    if (!call("AllocateFramesEx", params, reply)) return false;
    listCut_ = !readList(*this, reply, "Invalid frame list",
                         [&](const std::string& id) { frames.emplace_back(id.c_str()); });
    return true;
}

bool VennicNodeClientAPI::getFramesEx(const VennicNodeId& node, std::vector<VennicFrameId>& frames)
{
    std::string reply;
    if (!call("GetFramesEx", framesExParams("GetFramesEx", node, 0, nullptr, nullptr), reply)) return false;
    frames.clear();
    listCut_ = !readList(*this, reply, "Invalid frame list",
                         [&](const std::string& id) { frames.emplace_back(id.c_str()); });
    return true;
}

bool VennicNodeClientAPI::getFramePathsEx(const VennicNodeId& node, std::vector<std::string>& paths)
{
    std::string reply;
    if (!call("GetFramePathsEx", framesExParams("GetFramePathsEx", node, 0, nullptr, nullptr), reply)) return false;
    // The old paths go only after a successful call. The items that follow may be fewer than the
    // node has, in which case listCut_ is true and the last error says why.
    paths.clear();
    listCut_ = !readList(*this, reply, "Invalid file list", [&](const std::string& p) { paths.push_back(p); });
    return true;
}

bool VennicNodeClientAPI::setFramePathsEx(const VennicNodeId& node, const std::vector<std::string>& paths,
                                          const VennicClipFormat& format)
{
    std::string reply;
    // The count of 0 is a filler, and the reply text is not looked at: success is whatever call
    // reports.
    return call("SetFramePathsEx", framesExParams("SetFramePathsEx", node, 0, &paths, &format), reply);
}
