// nr_srvgroup.h: server groups: named sets of servers with a weight for the
// priority of the jobs assigned to them and two scheduling settings, and the
// collection the manager keeps them in (file "glsrvgroups.xml", protocol
// object "srvgroups").
//
// nrCServerGroupCollection owns its groups; nrCServerGroup is a light handle
// to one group inside a collection (copying it copies the reference). A
// handle stays valid until its group is deleted, its collection is reset or
// successfully reloaded, or the collection is destroyed. A load that fails
// leaves the collection, and every handle into it, as it was.
//
// Group identifiers come from one process-wide 16-bit counter (the first
// group of a process gets 1; after 65535 comes 0); they are not stored, so a
// group gets a new one each time it is created or read.
//
// Thread contract: no locking. A collection and its handles are used by one
// thread at a time (the manager changes and saves its collection under its
// own lock); identifiers may be drawn from any thread.
#pragma once

#include <utility>

#include "g_time.h"

class CSimpleStream;
class nrCServerGroupImpl;
class nrCServerGroupCollectionImpl;

// Element names of the server-group document.
extern const char* const XmlServerGroupList;           // "GroupList"
extern const char* const XmlServerGroupParent;         // "Group"
extern const char* const XmlServerGroupName;           // "GroupName"
extern const char* const XmlServerGroupMigrate;        // "CanMigrate"
extern const char* const XmlServerGroupSuspend;        // "SuspendCurrent"
extern const char* const XmlServerGroupWeight;         // "Weight"
extern const char* const XmlServerGroups;              // "GroupServers"
extern const char* const XmlServerGroupServerSection;  // "GServer"
extern const char* const XmlServerGroupServerHandle;   // "SHandle"
extern const char* const XmlServerGroupServerName;     // "SName"

// File name of the manager's groups in its network folder.
extern const char* const XmlServerGroupFile;           // "glsrvgroups.xml"

// The next group identifier of this process.
unsigned short createUniqueNumber();

// A reference to one group. On an empty handle every getter returns 0,
// false, 0.0 or null and every setter does nothing.
class nrCServerGroup {
public:
    nrCServerGroup() = default;
    explicit nrCServerGroup(nrCServerGroupImpl* group) : m_pImpl(group) {}
    nrCServerGroup(const nrCServerGroup& other) = default;
    nrCServerGroup& operator=(const nrCServerGroup& other) = default;
    ~nrCServerGroup() = default;

    bool IsEmpty() const { return m_pImpl == nullptr; }

    // Valid until the name is changed or the group ends.
    const char* GetGroupName() const;
    void SetGroupName(const char* name);            // null: the empty name
    unsigned short GetUniqueIdentifier() const;
    // Jobs assigned to the group run with priority x weight (fraction
    // dropped); 1.0 leaves them where they are.
    float GetWeight() const;
    void SetWeight(float weight);
    // The group's servers may be taken from other jobs.
    bool CanSuspendExisting() const;
    void SetSuspendExisting(bool suspend);
    // Jobs of the group may also get servers outside it.
    bool CanMigrate() const;
    void SetMigrate(bool migrate);

    int Count() const;                              // members
    // Appends a member (a server already in the group is appended again).
    bool AddServer(tag_GMAC handle, const char* name);
    bool HasServer(tag_GMAC handle) const;          // all 8 bytes
    bool HasServer(const char* name) const;         // exact name
    // Removes the first member with that tag / exact name.
    bool DeleteServer(tag_GMAC handle);
    bool DeleteServer(const char* name);
    // The member at index (0 <= index < Count()): its tag, its name
    // (valid while the member lasts). False / null outside the range.
    bool GetServer(int index, tag_GMAC& handle) const;
    const char* GetServerName(int index) const;

    nrCServerGroupImpl* Impl() const { return m_pImpl; }

private:
    nrCServerGroupImpl* m_pImpl = nullptr;
};

class nrCServerGroupCollection {
public:
    nrCServerGroupCollection();
    ~nrCServerGroupCollection();
    nrCServerGroupCollection(const nrCServerGroupCollection&) = delete;
    nrCServerGroupCollection& operator=(const nrCServerGroupCollection&) = delete;

    // Appends a new group (weight 1.0, both settings off, no members, a new
    // identifier) and sets the handle to the first group of that exact name,
    // which is an older one when the name was taken. False only for a null
    // name or when no memory is left.
    bool AddServerGroup(const char* name, nrCServerGroup& group);
    // The first group of that exact (case-sensitive) name / identifier;
    // false, handle unchanged, when none.
    bool GetServerGroup(const char* name, nrCServerGroup& group) const;
    bool GetServerGroup(unsigned short id, nrCServerGroup& group) const;
    bool HasServerGroup(const char* name) const;
    int Count() const;

    // A new array of one handle per group in order, its size in count; null
    // (count 0) when there are no groups. Release with ReleaseServerGroups.
    nrCServerGroup* GetServerGroups(unsigned int& count);
    static void ReleaseServerGroups(nrCServerGroup*& groups);

    // In every group, removes the first member with that tag / exact name;
    // true when at least one group lost a member.
    bool DeleteServer(tag_GMAC handle);
    bool DeleteServer(const char* name);
    // Destroys the first group with that identifier / exact name.
    bool DeleteGroup(unsigned short id);
    bool DeleteGroup(const char* name);
    void Reset();
    // Exchanges the groups of two collections; nothing is copied and no
    // memory is asked for. Group handles taken before follow their groups.
    void Swap(nrCServerGroupCollection& other) noexcept { std::swap(m_pImpl, other.m_pImpl); }

    // Appends the document ("GroupList") to the stream as text.
    bool Save(CSimpleStream& stream) const;
    // Writes the document into the file. The file is replaced only by a
    // complete document: it is written beside the target and renamed over
    // it, so a failed save leaves the previous file as it was. True when
    // the new file is on disk; `replaced`, when given, says whether the file
    // holds the new document (also when the result is false because only
    // the sync of its folder failed, after the rename).
    bool Save(const char* path, bool* replaced = nullptr) const;
    // Replaces the groups by those of the text / the file. All or nothing:
    // when the text is not well-formed or a group cannot be read the result
    // is false and the collection keeps its previous groups. Load(path)
    // throws nrApiError (code 18) by value when the file cannot be opened
    // or parsed, also leaving the collection as it was.
    bool Load(CSimpleStream& stream);
    bool Load(const char* path);

    nrCServerGroupCollectionImpl* Impl() const { return m_pImpl; }

private:
    nrCServerGroupCollectionImpl* m_pImpl;
};
