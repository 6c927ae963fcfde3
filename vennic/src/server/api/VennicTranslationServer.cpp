/*
 * Turns a path as written on one host or OS type into the form used on another. load fills a tree
 * of path components: getNode finds or makes the node for a map's path, and a rule is attached
 * there for each direction. translate walks that tree with search up to three times, for host
 * rules, then group rules, then OS-type rules, and the first walk that hits decides. Beside the
 * tree, load keeps flat records in file order, which the get methods copy out and findGroupInfo
 * reads for OS types. Lookups in the tree reorder its lists, so translate changes state even when
 * it finds nothing.
 */
#include "VennicTranslationServer.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "VennicTypes.h"
#include "osal/CoException.h"
#include "xml/CoXmlDocument.h"

using namespace Vennic;

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b)
{
    // The size test must come first: std::equal takes its length from a alone and would read past
    // the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter because tolower is undefined for negative values other than EOF,
               // which a plain char above 127 may be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Moves the first element that matches to the front; its iterator, or end.
template <typename List, typename Pred>
typename List::iterator findToFront(List& list, Pred pred)
{
    auto it = std::find_if(list.begin(), list.end(), pred);
    // splice relinks the list node without copying or moving the element, so pointers to elements
    // handed out earlier stay valid. That lets search hold a child pointer while deeper lookups
    // reorder other lists.
    if (it != list.end() && it != list.begin()) list.splice(list.begin(), list, it);
    return it == list.end() ? it : list.begin();
}

bool attribute(CoXmlElement& element, const char* name, std::string& value)
{
    // Cleared first, so that a string reused for several attributes, as src and dst are in load,
    // cannot carry an earlier value over.
    value.clear();
    return element.getAttribute(name, value);
}

// The rule's destination joined with the rest of the source path.
std::string joinPath(const std::string& dstPath, const std::string& rest)
{
    if (rest.empty()) return dstPath;
    if (dstPath.empty()) return rest;
    std::string out = dstPath;
    if (out.back() != '/') out += '/';
    // Exactly one '/' is put between the parts: "/mnt/p" and "a/b" give "/mnt/p/a/b". The rest
    // begins with '/' when the source path doubles a separator below the matched node, or when the
    // rule sits on the root and the path is absolute.
    out += rest[0] == '/' ? rest.substr(1) : rest;
    return out;
}

// The deepest node along the path's components (compared case-sensitively)
// that carries a rule the test accepts; the test answers the rule's
// destination path or null.
template <typename Test>
bool search(VennicTranslationNode& node, const std::string& p, Test test, std::string& result)
{
    if (!p.empty()) {
        size_t sep = p.find_first_of("/\\");
        // For "/a/b" the first component is empty and the rest is "a/b", which agrees with how
        // getNode splits. Without a separator, substr(0, npos) takes the whole string.
        std::string component = p.substr(0, sep);
        std::string rest = sep == std::string::npos ? std::string() : p.substr(sep + 1);
        VennicTranslationNode* child = node.findChild(component, true);
        // Children are tried before this node's own rules, which makes the deepest rule win. A
        // child whose subtree has no accepted rule is no dead end: control falls through to the
        // test below.
        if (child != nullptr && search(*child, rest, test, result)) return true;
    }
    const std::string* dst = test(node);
    if (dst == nullptr) return false;
    // Here p is what remains below this node. With a rule on "/proj" leading to "/mnt/p", the path
    // "/proj/x/y" reaches the node "proj" with p "x/y" and gives "/mnt/p/x/y".
    result = joinPath(*dst, p);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

bool VennicTranslationGroup::hasHost(const std::string& host)
{
    return findToFront(hosts_, [&](const std::string& h) { return h == host; }) != hosts_.end();
}

VennicTranslationGroup* VennicTranslationGroupList::find(const std::string& name)
{
    auto it = findToFront(groups_, [&](const std::unique_ptr<VennicTranslationGroup>& g) { return g->name() == name; });
    return it == groups_.end() ? nullptr : it->get();
}

VennicTranslationGroup* VennicTranslationGroupList::add(const std::string& name)
{
    // No check for an existing group of that name: a second one is a separate group, and find
    // meets the newer first.
    groups_.emplace_front(new VennicTranslationGroup(name));
    return groups_.front().get();
}

VennicTranslationNode* VennicTranslationNode::addChild(const std::string& name)
{
    children_.emplace_front(new VennicTranslationNode(name, this));
    return children_.front().get();
}

VennicTranslationNode* VennicTranslationNode::findChild(const std::string& name, bool caseSensitive)
{
    auto it = findToFront(children_, [&](const std::unique_ptr<VennicTranslationNode>& c) {
        return caseSensitive ? c->name() == name : sameIgnoringCase(c->name(), name);
    });
    return it == children_.end() ? nullptr : it->get();
}

void VennicTranslationNode::addOsTypeRule(int srcType, int dstType, const std::string& dstPath)
{
    osTypeRules_.push_front({srcType, dstType, dstPath});
}

void VennicTranslationNode::addHostRule(const std::string& srcHost, const std::string& dstHost,
                                        const std::string& dstPath)
{
    hostRules_.push_front({srcHost, dstHost, dstPath});
}

void VennicTranslationNode::addGroupRule(VennicTranslationGroup* src, VennicTranslationGroup* dst,
                                         const std::string& dstPath)
{
    groupRules_.push_front({src, dst, dstPath});
}

const VennicOsTypeRule* VennicTranslationNode::findOsTypeRule(int srcType, int dstType)
{
    auto it = findToFront(osTypeRules_,
                          [&](const VennicOsTypeRule& r) { return r.srcType == srcType && r.dstType == dstType; });
    return it == osTypeRules_.end() ? nullptr : &*it;
}

const VennicHostRule* VennicTranslationNode::findHostRule(const std::string& srcHost, const std::string& dstHost)
{
    auto it = findToFront(hostRules_,
                          [&](const VennicHostRule& r) { return r.srcHost == srcHost && r.dstHost == dstHost; });
    return it == hostRules_.end() ? nullptr : &*it;
}

const VennicGroupRule* VennicTranslationNode::findGroupRule(const std::string& srcHost, const std::string& dstHost)
{
    // The source must be a member host, while the destination may be a member or the group's own
    // name. hasHost reorders the hosts inside a group, not the rule list being walked, so the
    // iteration stays valid.
    auto it = findToFront(groupRules_, [&](const VennicGroupRule& r) {
        return r.srcGroup->hasHost(srcHost) && (r.dstGroup->name() == dstHost || r.dstGroup->hasHost(dstHost));
    });
    return it == groupRules_.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------------------

VennicTranslationServer::VennicTranslationServer(const char* path)
{
    try {
        load(path);
    } catch (const CoException&) {
        throw;
    } catch (const std::exception& e) {
        throw CoException(e.what(), __LINE__, __FILE__);
    }
}

// Members go in reverse order of declaration, so root_ with its group rules is destroyed before
// groups_, to which those rules hold raw pointers.
VennicTranslationServer::~VennicTranslationServer() = default;

void VennicTranslationServer::load(const char* path)
{
    CoXmlDocument document(path, CoXmlDocument::XML_FILENAME);
    CoXmlElement root;
    if (!document.isValid() || !document.getRootElement(root))
        throw CoException("Invalid path translation database", __LINE__, __FILE__);

    // Groups first, wherever they stand, so a map may name a later group.
    CoXmlElement child;
    {
        CoXmlElementIterator it(root);
        while (it.next(child)) {
            if (child.getName() != "group") continue;
            std::string name, os, host;
            attribute(child, "name", name);
            // A group is kept twice: in groups_ for matching rules, and as a record in groupInfos_
            // for reports and for its OS type.
            VennicTranslationGroup* group = groups_.add(name);
            VennicTranslationGroupRecord info;
            info.name = name;
            if (attribute(child, "os", os)) info.os = VennicOsType::getTypeFromStr(os.c_str());
            CoXmlElement member;
            CoXmlElementIterator hosts(child);
            while (hosts.next(member)) {
                if (member.getName() != "host" || !attribute(member, "name", host)) continue;
                group->addHost(host);
                info.hosts.push_back(host);
            }
            groupInfos_.push_back(info);
        }
    }
    CoXmlElementIterator it(root);
    while (it.next(child)) {
        if (child.getName() != "map") continue;
        std::string srcPath, dstPath, src, dst;
        // The single & reads both attributes whatever the first answers. A map lacking either path
        // is skipped.
        bool paths = attribute(child, "src_path", srcPath) & attribute(child, "dst_path", dstPath);
        if (!paths) continue;
        // A map with only one of the two host attributes is still tried as an OS-type map.
        if (attribute(child, "src_host", src) & attribute(child, "dst_host", dst)) {
            hostTranslations_.push_back({src, srcPath, dst, dstPath});
            // One record but two rules: a map of "/a" on h1 to "/b" on h2 puts h1 to h2 on node
            // "/a" and h2 to h1 on node "/b".
            addHostTranslation(src, srcPath, dst, dstPath);
            addHostTranslation(dst, dstPath, src, srcPath);
        } else if (attribute(child, "src_os", src) & attribute(child, "dst_os", dst)) {
            int srcType = VennicOsType::getTypeFromStr(src.c_str());
            int dstType = VennicOsType::getTypeFromStr(dst.c_str());
            // The record holds the names getTypeStr gives for the parsed types, not the text of
            // the file.
            osTypeTranslations_.push_back(
                {VennicOsType::getTypeStr(srcType), srcPath, VennicOsType::getTypeStr(dstType), dstPath});
            addOsTypeTranslation(srcType, srcPath, dstType, dstPath);
            addOsTypeTranslation(dstType, dstPath, srcType, srcPath);
        }
    }
}

VennicTranslationNode* VennicTranslationServer::getNode(const std::string& path)
{
    std::vector<std::string> components;
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/' && path[i] != '\\') continue;
        components.push_back(path.substr(start, i - start));
        start = i + 1;
    }
    // A trailing separator adds no component, so "/a/b/" and "/a/b" name the same node; an empty
    // path names the root.
    if (start < path.size()) components.push_back(path.substr(start));
    VennicTranslationNode* node = &root_;
    for (const std::string& c : components) {
        VennicTranslationNode* child = node->findChild(c, false);
        // A new node keeps the spelling of the path that first made it.
        node = child != nullptr ? child : node->addChild(c);
    }
    return node;
}

void VennicTranslationServer::addHostTranslation(const std::string& fromHost, const std::string& fromPath,
                                                 const std::string& toHost, const std::string& toPath)
{
    VennicTranslationNode* node = getNode(fromPath);
    // Names are resolved here once, so groups must already be loaded; one added later would not
    // change this rule.
    VennicTranslationGroup* fromGroup = groups_.find(fromHost);
    VennicTranslationGroup* toGroup = groups_.find(toHost);
    if (fromGroup == nullptr && toGroup == nullptr) {
        node->addHostRule(fromHost, toHost, toPath);
        return;
    }
    // The side that names a host becomes a group of its own, unlisted.
    if (fromGroup == nullptr) {
        fromGroup = groups_.add("");
        fromGroup->addHost(fromHost);
    }
    if (toGroup == nullptr) {
        toGroup = groups_.add("");
        toGroup->addHost(toHost);
    }
    // With a group on either side the rule is a group rule, which translate consults only after
    // every host rule on the path has failed.
    node->addGroupRule(fromGroup, toGroup, toPath);
}

void VennicTranslationServer::addOsTypeTranslation(int fromType, const std::string& fromPath, int toType,
                                                   const std::string& toPath)
{
    getNode(fromPath)->addOsTypeRule(fromType, toType, toPath);
}

bool VennicTranslationServer::findGroupInfo(const std::string& host, VennicTranslationGroupRecord& info) const
{
    for (const VennicTranslationGroupRecord& g : groupInfos_) {
        // Unlike the list lookups this reorders nothing, so a host in several groups gets the
        // first one's record each time. info is written only on a match.
        if (g.name == host || std::find(g.hosts.begin(), g.hosts.end(), host) != g.hosts.end()) {
            info = g;
            return true;
        }
    }
    return false;
}

bool VennicTranslationServer::translate(const char* srcHostText, int srcOsType, const char* pathText,
                                        const char* dstHostText, int dstOsType, std::string& result)
{
    const std::string srcHost = srcHostText ? srcHostText : "";
    const std::string dstHost = dstHostText ? dstHostText : "";
    const std::string path = pathText ? pathText : "";
    std::string found;
    int destType = dstOsType;
    // The kind of rule outweighs depth: a host rule on "/proj" beats a group rule on
    // "/proj/shots", because the whole path is searched for host rules first.
    bool ok = search(root_, path,
                     [&](VennicTranslationNode& n) -> const std::string* {
                         const VennicHostRule* r = n.findHostRule(srcHost, dstHost);
                         return r ? &r->dstPath : nullptr;
                     },
                     found) ||
              search(root_, path,
                     [&](VennicTranslationNode& n) -> const std::string* {
                         const VennicGroupRule* r = n.findGroupRule(srcHost, dstHost);
                         return r ? &r->dstPath : nullptr;
                     },
                     found);
    if (!ok) {
        VennicTranslationGroupRecord info;
        int srcType = srcOsType;
        if (srcOsType == 0) {
            // Without a given source type the local one is assumed, unless a group record covers
            // the source host.
            srcType = VennicOsType::getLocalType();
            if (findGroupInfo(srcHost, info)) srcType = info.os;
        }
        // Only this branch takes the destination type from a group; after a host or group rule,
        // destType is still the caller's value.
        if (dstOsType == 0 && findGroupInfo(dstHost, info)) destType = info.os;
        ok = search(root_, path,
                    [&](VennicTranslationNode& n) -> const std::string* {
                        const VennicOsTypeRule* r = n.findOsTypeRule(srcType, destType);
                        return r ? &r->dstPath : nullptr;
                    },
                    found);
        if (!ok) return false;
    }
    // Rule path and remainder may mix separators, as in "P:\proj/x/y", so the whole string is
    // converted to the destination's style. For other types it stays as joined.
    if (destType == VennicOsType::WINDOWS_NT)
        std::replace(found.begin(), found.end(), '/', '\\');
    else if (destType == VennicOsType::IRIX || destType == VennicOsType::LINUX || destType == VennicOsType::MAC_OSX)
        std::replace(found.begin(), found.end(), '\\', '/');
    // result is assigned only once a rule has been found, which keeps the caller's string
    // untouched on failure.
    result = found;
    return true;
}

bool VennicTranslationServer::getGroups(std::vector<VennicTranslationGroupInfo>& out) const
{
    // Whatever the caller's vector held is replaced, and sizing it first makes the indexed
    // assignments below valid.
    out.assign(groupInfos_.size(), VennicTranslationGroupInfo());
    for (size_t i = 0; i < groupInfos_.size(); ++i) out[i] = groupInfos_[i];
    return true;
}

bool VennicTranslationServer::getHostTranslations(std::vector<VennicHostTranslation>& out) const
{
    out.assign(hostTranslations_.size(), VennicHostTranslation());
    for (size_t i = 0; i < hostTranslations_.size(); ++i) out[i] = hostTranslations_[i];
    return true;
}

bool VennicTranslationServer::getOsTypeTranslations(std::vector<VennicOsTypeTranslation>& out) const
{
    out.assign(osTypeTranslations_.size(), VennicOsTypeTranslation());
    for (size_t i = 0; i < osTypeTranslations_.size(); ++i) out[i] = osTypeTranslations_[i];
    return true;
}
