// The objects behind the server-group handles: one group (name, members,
// weight, settings, identifier) and the collection that owns the groups.
//
// Thread contract: none; see nr_srvgroup.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "g_time.h"
#include "nr_srvgroup.h"

class nrXml;
class TiXmlNode;

// One member of a group.
struct ServerGroupServer {
    std::string name;
    tag_GMAC handle{};

    // Equal tags in all 8 bytes.
    bool operator==(const ServerGroupServer& other) const;
    // By the first four bytes of the tag read as a little-endian number.
    bool operator<(const ServerGroupServer& other) const;
};

class nrCServerGroupImpl {
public:
    // Longest group name kept when a group is read from a document.
    static constexpr size_t kMaxReadName = 255;

    explicit nrCServerGroupImpl(const char* name);   // takes a new identifier

    const char* GetGroupName() const { return m_name.c_str(); }
    void SetGroupName(const char* name) { m_name = name ? name : ""; }
    unsigned short GetUniqueIdentifier() const { return m_id; }
    float GetWeight() const { return m_weight; }
    void SetWeight(float weight) { m_weight = weight; }
    bool CanSuspendExisting() const { return m_suspend; }
    void SetSuspendExisting(bool suspend) { m_suspend = suspend; }
    bool CanMigrate() const { return m_migrate; }
    void SetMigrate(bool migrate) { m_migrate = migrate; }

    int Count() const { return static_cast<int>(m_members.size()); }
    bool AddServer(tag_GMAC handle, const char* name);
    bool HasServer(tag_GMAC handle) const;
    bool HasServer(const char* name) const;
    bool DeleteServer(tag_GMAC handle);
    bool DeleteServer(const char* name);
    const ServerGroupServer* Member(int index) const;

    // Writes / reads one "Group" element.
    bool save(TiXmlNode* node, nrXml& xml) const;
    bool load(TiXmlNode* node, nrXml& xml);

    // Names compared without regard to letter case.
    bool operator<(const nrCServerGroupImpl& other) const;
    bool operator==(const nrCServerGroupImpl& other) const;

private:
    std::string m_name;
    std::vector<ServerGroupServer> m_members;
    float m_weight = 1.0f;
    bool m_suspend = false;
    bool m_migrate = false;
    unsigned short m_id;
};

class nrCServerGroupCollectionImpl {
public:
    nrCServerGroupCollectionImpl() = default;
    nrCServerGroupCollectionImpl(const nrCServerGroupCollectionImpl&) = delete;
    nrCServerGroupCollectionImpl& operator=(const nrCServerGroupCollectionImpl&) = delete;

    nrCServerGroupImpl* AddServerGroup(const char* name);
    nrCServerGroupImpl* GetServerGroup(const char* name) const;
    nrCServerGroupImpl* GetServerGroup(unsigned short id) const;
    int Count() const { return static_cast<int>(m_groups.size()); }
    nrCServerGroupImpl* At(int index) const;
    bool DeleteServer(tag_GMAC handle);
    bool DeleteServer(const char* name);
    bool DeleteGroup(unsigned short id);
    bool DeleteGroup(const char* name);
    void Reset() { m_groups.clear(); }
    // Takes over the other's groups (its own end); the other is left empty.
    void Swap(nrCServerGroupCollectionImpl& other) { m_groups.swap(other.m_groups); }

    // The whole document into / out of an nrXml object. Load appends to the
    // groups present; groups read before a failing one stay.
    bool Save(nrXml& xml) const;
    bool Load(nrXml& xml);
    // Text and file forms; they append too (the public collection reads into
    // a fresh object and swaps on success).
    bool Save(CSimpleStream& stream) const;
    bool Save(const char* path, bool* replaced) const;
    bool Load(CSimpleStream& stream);
    bool Load(const char* path);   // throws nrApiError by value (see nrXml)

private:
    std::vector<std::unique_ptr<nrCServerGroupImpl>> m_groups;
};
