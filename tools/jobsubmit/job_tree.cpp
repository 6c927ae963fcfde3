// The node tree operations through the media-access client library. Each
// call takes a fresh node handle, so no answer comes from a cache.
#include "job_tree.h"

#include "VennicNodeHandle.h"
#include "VennicServerHandle.h"

bool VennicJobTree::createNode(const std::string& parent, const std::string& displayName,
                               const char* nodeType, std::string& childId)
{
    VennicNodeHandle list(server_, parent.c_str());
    // Starts with an empty id and is filled in by createNode; childId is written only on success,
    // so a failure leaves the caller's text as it was.
    VennicNodeHandle child(server_, "");
    if (!list.createNode(displayName.c_str(), nodeType, child))
        return false;
    childId = child.getNodeId().id();
    return true;
}

bool VennicJobTree::setMetaData(const std::string& node, const char* stream, const std::string& text)
{
    VennicNodeHandle handle(server_, node.c_str());
    // Passed as a C string without a length, so the text must not contain a zero byte.
    return handle.setMetaData(stream, text.c_str());
}

bool VennicJobTree::getMetaData(const std::string& node, const char* stream, int depth, std::string& text,
                                const char* filter)
{
    VennicNodeHandle handle(server_, node.c_str());
    VennicStr data;
    // A null filter is turned into an empty string before the library sees it. The text is
    // assigned only after success.
    if (!handle.getMetaData(stream, filter ? filter : "", depth, data))
        return false;
    text = data.c_str();
    return true;
}

bool VennicJobTree::pushFile(const std::string& node, const std::string& localPath)
{
    // Goes straight to the server handle, as the push needs no node handle of its own.
    return server_.pushFile(node.c_str(), localPath.c_str());
}

bool VennicJobTree::destroyNode(const std::string& node)
{
    VennicNodeHandle handle(server_, node.c_str());
    return handle.destroyNode();
}

bool VennicJobTree::getDisplayName(const std::string& node, std::string& name)
{
    VennicNodeHandle handle(server_, node.c_str());
    VennicStr text;
    if (!handle.getDisplayName(text))
        return false;
    name = text.c_str();
    return true;
}

bool VennicJobTree::getNumChildren(const std::string& node, int& count)
{
    VennicNodeHandle handle(server_, node.c_str());
    // Here the library writes into the caller's variable directly, so count should be used only
    // when the call returns true.
    return handle.getNumChildren(count);
}

bool VennicJobTree::getChild(const std::string& node, int index, std::string& childId)
{
    VennicNodeHandle handle(server_, node.c_str());
    VennicNodeHandle child(server_, "");
    // The index is passed on unchecked; callers take its range from getNumChildren.
    if (!handle.getChild(index, child))
        return false;
    childId = child.getNodeId().id();
    return true;
}

std::string VennicJobTree::lastError() const
{
    const char* text = server_.lastError();
    // Building a std::string from a null pointer is undefined, so a missing reason becomes an
    // empty text.
    return text ? text : "";
}

unsigned long VennicJobTree::callsSent() const
{
    return server_.callsSent();
}
