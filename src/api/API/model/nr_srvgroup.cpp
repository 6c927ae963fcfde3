// Server groups: the handles, the group and collection objects, and the
// "GroupList" document.
#include "nr_srvgroup.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "g_coding.h"
#include "nr_api_xml.h"
#include "nr_srvgroup_imp.h"
#include "nr_xml_file.h"
#include "qv_parse.h"

// Keeps named groups of servers in memory and turns them into a "GroupList" document and back, as
// a stream or a file. The collection object owns the groups; the public classes are thin handles
// that forward to it, so a handle is usable only while its group is still in the collection.
// Saving walks collection, group and member in turn, and loading follows the same path down. The
// public loads fill a fresh collection and swap it in on success, so a refused document leaves the
// present groups alone.
const char* const XmlServerGroupList = "GroupList";
// Writer and reader share these element names, so a changed spelling affects documents already
// stored: a renamed "Weight" would quietly load as 1.0, while a renamed "SHandle" would make the
// load of a group with members fail.
const char* const XmlServerGroupParent = "Group";
const char* const XmlServerGroupName = "GroupName";
const char* const XmlServerGroupMigrate = "CanMigrate";
const char* const XmlServerGroupSuspend = "SuspendCurrent";
const char* const XmlServerGroupWeight = "Weight";
const char* const XmlServerGroups = "GroupServers";
const char* const XmlServerGroupServerSection = "GServer";
const char* const XmlServerGroupServerHandle = "SHandle";
const char* const XmlServerGroupServerName = "SName";
const char* const XmlServerGroupFile = "glsrvgroups.xml";

namespace {

// Shared by all collections in the process, hence atomic. Identifiers are not written to the
// document, so a group gets a different one when it is loaded again.
std::atomic<unsigned short> g_groupCounter{0};

std::string rootPath()
{
    return std::string("/") + XmlServerGroupList;
}

// Removes the first item that matches; false when none does.
template <typename Items, typename Match>
bool EraseFirst(Items& items, Match match)
{
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (match(*it)) {
            // The erase invalidates the iterator, so the loop has to end here. Later items move
            // down one index; for the group list the erase also destroys the group itself.
            items.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace

// The increment comes before the read, so the first identifier is 1. The counter is 16 bits wide:
// after 65535 it goes on with 0 and then repeats earlier values.
unsigned short createUniqueNumber()
{
    return static_cast<unsigned short>(++g_groupCounter);
}

// ---- ServerGroupServer ------------------------------------------------------

bool ServerGroupServer::operator==(const ServerGroupServer& other) const
{
    return handle == other.handle;
}

// Tags that differ only in their last four bytes tie here although operator== tells them apart.
// The first byte weighs least: a tag starting 01 00 00 00 reads as 1 and sorts before one starting
// 00 01 00 00, which reads as 256.
bool ServerGroupServer::operator<(const ServerGroupServer& other) const
{
    return gcode::GetU32LE(handle.mac) < gcode::GetU32LE(other.handle.mac);
}

// ---- nrCServerGroupImpl -----------------------------------------------------

nrCServerGroupImpl::nrCServerGroupImpl(const char* name)
    : m_name(name ? name : ""), m_id(createUniqueNumber())
{
}

// No check for duplicates: a server added twice is held twice, counted twice and needs two
// deletions. A null name is stored as an empty one.
bool nrCServerGroupImpl::AddServer(tag_GMAC handle, const char* name)
{
    ServerGroupServer member;
    member.name = name ? name : "";
    member.handle = handle;
    m_members.push_back(std::move(member));
    return true;
}

bool nrCServerGroupImpl::HasServer(tag_GMAC handle) const
{
    for (const ServerGroupServer& m : m_members)
        if (m.handle == handle) return true;
    return false;
}

// An exact comparison, letter case included, unlike the comparison of group names in the operators
// below.
bool nrCServerGroupImpl::HasServer(const char* name) const
{
    if (!name) return false;
    for (const ServerGroupServer& m : m_members)
        if (m.name == name) return true;
    return false;
}

// Takes out one entry per call, the earliest with this tag; false means that the group held none.
bool nrCServerGroupImpl::DeleteServer(tag_GMAC handle)
{
    return EraseFirst(m_members, [&](const ServerGroupServer& m) { return m.handle == handle; });
}

bool nrCServerGroupImpl::DeleteServer(const char* name)
{
    if (!name) return false;
    return EraseFirst(m_members, [&](const ServerGroupServer& m) { return m.name == name; });
}

// The pointer leads into the member vector, so it holds only until a member is added or removed or
// the group is loaded anew.
const ServerGroupServer* nrCServerGroupImpl::Member(int index) const
{
    if (index < 0 || index >= Count()) return nullptr;
    return &m_members[static_cast<size_t>(index)];
}

// Stops at the first element that cannot be added and leaves what was written so far under the
// node, so after false the caller has to drop the document.
bool nrCServerGroupImpl::save(TiXmlNode* node, nrXml& xml) const
{
    if (!node) return false;
    if (!xml.AddValue(node, XmlServerGroupName, m_name.c_str()) ||
        !xml.AddValue(node, XmlServerGroupMigrate, m_migrate) ||
        !xml.AddValue(node, XmlServerGroupSuspend, m_suspend) ||
        !xml.AddValue(node, XmlServerGroupWeight, m_weight))
        return false;
    // Written for a group without members too; load accepts both an empty list and a missing one.
    TiXmlNode* servers = xml.AddItem(node, XmlServerGroups);
    if (!servers) return false;
    for (const ServerGroupServer& m : m_members) {
        TiXmlNode* entry = xml.AddItem(servers, XmlServerGroupServerSection);
        if (!entry || !xml.AddValue(entry, XmlServerGroupServerHandle, m.handle) ||
            !xml.AddValue(entry, XmlServerGroupServerName, m.name.c_str()))
            return false;
    }
    return true;
}

// Name, switches and weight are optional and fall back to defaults; a listed member must have both
// its handle and its name. After false the object may be partly filled, which is why the
// collection loads into a new group and appends it only on success.
bool nrCServerGroupImpl::load(TiXmlNode* node, nrXml& xml)
{
    char name[kMaxReadName + 1] = {0};
    if (xml.GetValue(node, XmlServerGroupName, name, sizeof(name)))
        m_name = name;
    else
        m_name.clear();
    // Set before reading, so that an element missing from the document gives the default and not
    // the value of an earlier load.
    m_migrate = false;
    m_suspend = false;
    m_weight = 1.0f;
    xml.GetValue(node, XmlServerGroupMigrate, &m_migrate);
    xml.GetValue(node, XmlServerGroupSuspend, &m_suspend);
    float weight = 1.0f;
    if (xml.GetValue(node, XmlServerGroupWeight, &weight)) {
        // A weight that is no finite number cannot scale a priority.
        if (!std::isfinite(weight)) return false;
        m_weight = weight;
    }
    m_members.clear();
    TiXmlNode* servers = xml.FindElement(node, XmlServerGroups);
    if (!servers || !xml.IsElement(servers)) return true;
    TiXmlNode* entry = xml.FindElement(servers, XmlServerGroupServerSection);
    // NextSibling steps through every kind of node, comments included, so each one is checked
    // again for being a "GServer" element.
    for (; entry; entry = entry->NextSibling()) {
        if (!xml.IsElement(entry) || std::strcmp(entry->Value(), XmlServerGroupServerSection) != 0)
            continue;
        ServerGroupServer member;
        if (!xml.GetValue(entry, XmlServerGroupServerHandle, &member.handle)) return false;
        if (!xml.GetValue(entry, XmlServerGroupServerName, member.name)) return false;
        m_members.push_back(std::move(member));
    }
    return true;
}

// Ignores letter case, whereas the collection finds and deletes groups by exact name: "Alpha" and
// "alpha" are equal here but are two different groups to GetServerGroup.
bool nrCServerGroupImpl::operator<(const nrCServerGroupImpl& other) const
{
    return strcasecmp(m_name.c_str(), other.m_name.c_str()) < 0;
}

bool nrCServerGroupImpl::operator==(const nrCServerGroupImpl& other) const
{
    return strcasecmp(m_name.c_str(), other.m_name.c_str()) == 0;
}

// ---- nrCServerGroupCollectionImpl -------------------------------------------

nrCServerGroupImpl* nrCServerGroupCollectionImpl::AddServerGroup(const char* name)
{
    if (!name) return nullptr;
    // Each group is allocated on its own, so its address stays the same when the vector grows and
    // handles given out earlier remain valid.
    m_groups.push_back(std::make_unique<nrCServerGroupImpl>(name));
    return GetServerGroup(name);
}

// Names need not be unique in the collection; among groups of the same name the one added first is
// found.
nrCServerGroupImpl* nrCServerGroupCollectionImpl::GetServerGroup(const char* name) const
{
    if (!name) return nullptr;
    for (const auto& g : m_groups)
        if (std::strcmp(g->GetGroupName(), name) == 0) return g.get();
    return nullptr;
}

nrCServerGroupImpl* nrCServerGroupCollectionImpl::GetServerGroup(unsigned short id) const
{
    for (const auto& g : m_groups)
        if (g->GetUniqueIdentifier() == id) return g.get();
    return nullptr;
}

nrCServerGroupImpl* nrCServerGroupCollectionImpl::At(int index) const
{
    if (index < 0 || index >= Count()) return nullptr;
    return m_groups[static_cast<size_t>(index)].get();
}

bool nrCServerGroupCollectionImpl::DeleteServer(tag_GMAC handle)
{
    bool any = false;
    for (auto& g : m_groups)
        any = g->DeleteServer(handle) || any;
    return any;
}

bool nrCServerGroupCollectionImpl::DeleteServer(const char* name)
{
    bool any = false;
    for (auto& g : m_groups)
        any = g->DeleteServer(name) || any;
    return any;
}

// Destroys the group, so handles to it must not be used afterwards.
bool nrCServerGroupCollectionImpl::DeleteGroup(unsigned short id)
{
    return EraseFirst(m_groups, [&](const auto& g) { return g->GetUniqueIdentifier() == id; });
}

bool nrCServerGroupCollectionImpl::DeleteGroup(const char* name)
{
    if (!name) return false;
    return EraseFirst(m_groups, [&](const auto& g) { return std::strcmp(g->GetGroupName(), name) == 0; });
}

// An empty collection still gets its root element, and Load reads that back as no groups.
bool nrCServerGroupCollectionImpl::Save(nrXml& xml) const
{
    if (!xml.Save()) return false;
    xml.CreateBasic();
    TiXmlNode* root = xml.ResetPath(rootPath().c_str());
    if (!root) return false;
    for (const auto& g : m_groups) {
        TiXmlNode* item = xml.AddItem(root, XmlServerGroupParent);
        if (!item || !g->save(item, xml)) return false;
    }
    return true;
}

bool nrCServerGroupCollectionImpl::Load(nrXml& xml)
{
    // Looks up "/GroupList/Group", the first group. When there is none the list counts as empty
    // and the load succeeds.
    std::string first = rootPath() + "/" + XmlServerGroupParent;
    TiXmlNode* node = xml.FindPath(first.c_str());
    if (!node) return true;
    for (; node; node = node->NextSibling()) {
        // Only "Group" elements are groups: a comment or a foreign element
        // between them would otherwise turn into an unnamed group.
        if (!xml.IsElement(node) || std::strcmp(node->Value(), XmlServerGroupParent) != 0) continue;
        auto group = std::make_unique<nrCServerGroupImpl>("");
        if (!group->load(node, xml)) return false;
        m_groups.push_back(std::move(group));
    }
    return true;
}

bool nrCServerGroupCollectionImpl::Save(CSimpleStream& stream) const
{
    nrXml xml;
    if (!Save(xml)) return false;
    return xml.WriteBuffer(stream) >= 0;
}

// The result and "replaced" answer different questions: false with *replaced set to true means
// that the new file is in place but was not confirmed as synced. The flag is cleared first, so it
// is also valid after an early return.
bool nrCServerGroupCollectionImpl::Save(const char* path, bool* replaced) const
{
    if (replaced) *replaced = false;
    if (!path || !*path) return false;
    nrXml xml;
    if (!Save(xml)) return false;
    // Replaced whole, so the stored groups are never left half written,
    // not even by a power cut.
    if (!xml.Save()) return false;
    const gReplaceOutcome written = nrReplaceXmlFile(xml, path);
    if (replaced) *replaced = written.Replaced();
    return written.Synced();
}

bool nrCServerGroupCollectionImpl::Load(CSimpleStream& stream)
{
    nrXml xml;
    if (!xml.Parse(stream.Data())) return false;
    if (!xml.Load()) return false;
    return Load(xml);
}

bool nrCServerGroupCollectionImpl::Load(const char* path)
{
    nrXml xml(path);
    return Load(xml);
}

// ---- nrCServerGroup ---------------------------------------------------------

const char* nrCServerGroup::GetGroupName() const { return m_pImpl ? m_pImpl->GetGroupName() : nullptr; }
void nrCServerGroup::SetGroupName(const char* name)
{
    if (m_pImpl) m_pImpl->SetGroupName(name);
}
// An empty handle answers with neutral values, here 0, and its setters do nothing. Its weight
// reads 0.0, not the 1.0 a new group starts with.
unsigned short nrCServerGroup::GetUniqueIdentifier() const { return m_pImpl ? m_pImpl->GetUniqueIdentifier() : 0; }
float nrCServerGroup::GetWeight() const { return m_pImpl ? m_pImpl->GetWeight() : 0.0f; }
void nrCServerGroup::SetWeight(float weight)
{
    if (m_pImpl) m_pImpl->SetWeight(weight);
}
bool nrCServerGroup::CanSuspendExisting() const { return m_pImpl && m_pImpl->CanSuspendExisting(); }
void nrCServerGroup::SetSuspendExisting(bool suspend)
{
    if (m_pImpl) m_pImpl->SetSuspendExisting(suspend);
}
bool nrCServerGroup::CanMigrate() const { return m_pImpl && m_pImpl->CanMigrate(); }
void nrCServerGroup::SetMigrate(bool migrate)
{
    if (m_pImpl) m_pImpl->SetMigrate(migrate);
}
int nrCServerGroup::Count() const { return m_pImpl ? m_pImpl->Count() : 0; }
bool nrCServerGroup::AddServer(tag_GMAC handle, const char* name)
{
    return m_pImpl && m_pImpl->AddServer(handle, name);
}
bool nrCServerGroup::HasServer(tag_GMAC handle) const { return m_pImpl && m_pImpl->HasServer(handle); }
bool nrCServerGroup::HasServer(const char* name) const { return m_pImpl && m_pImpl->HasServer(name); }
bool nrCServerGroup::DeleteServer(tag_GMAC handle) { return m_pImpl && m_pImpl->DeleteServer(handle); }
bool nrCServerGroup::DeleteServer(const char* name) { return m_pImpl && m_pImpl->DeleteServer(name); }

// On an empty handle or an index out of range the caller's handle is left unchanged.
bool nrCServerGroup::GetServer(int index, tag_GMAC& handle) const
{
    const ServerGroupServer* m = m_pImpl ? m_pImpl->Member(index) : nullptr;
    if (!m) return false;
    handle = m->handle;
    return true;
}

// The text belongs to the member entry; copy it before changing the group's members or deleting
// the group.
const char* nrCServerGroup::GetServerName(int index) const
{
    const ServerGroupServer* m = m_pImpl ? m_pImpl->Member(index) : nullptr;
    return m ? m->name.c_str() : nullptr;
}

// ---- nrCServerGroupCollection -----------------------------------------------

nrCServerGroupCollection::nrCServerGroupCollection() : m_pImpl(new nrCServerGroupCollectionImpl) {}

// The groups go with the collection, so no handle taken from it may outlive it.
nrCServerGroupCollection::~nrCServerGroupCollection()
{
    delete m_pImpl;
}

bool nrCServerGroupCollection::AddServerGroup(const char* name, nrCServerGroup& group)
{
    nrCServerGroupImpl* g = nullptr;
    // Running out of memory is reported as false, like a null name; in both cases the caller's
    // handle stays as it was.
    try {
        g = m_pImpl->AddServerGroup(name);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!g) return false;
    group = nrCServerGroup(g);
    return true;
}

bool nrCServerGroupCollection::GetServerGroup(const char* name, nrCServerGroup& group) const
{
    nrCServerGroupImpl* g = m_pImpl->GetServerGroup(name);
    if (!g) return false;
    group = nrCServerGroup(g);
    return true;
}

bool nrCServerGroupCollection::GetServerGroup(unsigned short id, nrCServerGroup& group) const
{
    nrCServerGroupImpl* g = m_pImpl->GetServerGroup(id);
    if (!g) return false;
    group = nrCServerGroup(g);
    return true;
}

bool nrCServerGroupCollection::HasServerGroup(const char* name) const
{
    return m_pImpl->GetServerGroup(name) != nullptr;
}

int nrCServerGroupCollection::Count() const { return m_pImpl->Count(); }

// Gives a new array of handles, not copies of the groups: a change made through one shows in the
// collection. The caller hands the array back to ReleaseServerGroups. Null with a count of 0 is
// returned both for an empty collection and when memory runs out; Count() tells the two apart.
nrCServerGroup* nrCServerGroupCollection::GetServerGroups(unsigned int& count)
{
    count = static_cast<unsigned int>(m_pImpl->Count());
    if (count == 0) return nullptr;
    nrCServerGroup* groups = new (std::nothrow) nrCServerGroup[count];
    if (!groups) {
        count = 0;
        return nullptr;
    }
    for (unsigned int i = 0; i < count; ++i)
        groups[i] = nrCServerGroup(m_pImpl->At(static_cast<int>(i)));
    return groups;
}

// Frees the handles only, the groups stay in the collection. The caller's pointer is set to null,
// so a second call does nothing.
void nrCServerGroupCollection::ReleaseServerGroups(nrCServerGroup*& groups)
{
    delete[] groups;
    groups = nullptr;
}

bool nrCServerGroupCollection::DeleteServer(tag_GMAC handle) { return m_pImpl->DeleteServer(handle); }
bool nrCServerGroupCollection::DeleteServer(const char* name) { return m_pImpl->DeleteServer(name); }
bool nrCServerGroupCollection::DeleteGroup(unsigned short id) { return m_pImpl->DeleteGroup(id); }
bool nrCServerGroupCollection::DeleteGroup(const char* name) { return m_pImpl->DeleteGroup(name); }
void nrCServerGroupCollection::Reset() { m_pImpl->Reset(); }

bool nrCServerGroupCollection::Save(CSimpleStream& stream) const { return m_pImpl->Save(stream); }
bool nrCServerGroupCollection::Save(const char* path, bool* replaced) const
{
    return m_pImpl->Save(path, replaced);
}

bool nrCServerGroupCollection::Load(CSimpleStream& stream)
{
    nrCServerGroupCollectionImpl fresh;
    if (!fresh.Load(stream)) return false;
    // After the swap the local object holds the former groups and destroys them on return. Handles
    // taken before a successful load are therefore invalid and must be fetched again.
    m_pImpl->Swap(fresh);
    return true;
}

bool nrCServerGroupCollection::Load(const char* path)
{
    nrCServerGroupCollectionImpl fresh;
    // An exception thrown while the file is read also leaves before the swap, so the present
    // groups survive it as they do a false result.
    if (!fresh.Load(path)) return false;
    m_pImpl->Swap(fresh);
    return true;
}
