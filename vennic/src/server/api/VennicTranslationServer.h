// VennicTranslationServer: one loaded copy of the path translation database,
// the XML file that says how a path written on one host (or one OS type) is
// written on another. The constructor reads the file into a tree of path
// components carrying host, group and OS-type rules, plus the three lists it
// reports; translate walks the tree.
//
// File: the root element's direct children named "group" (attributes
// "name", "os"; children "host" with "name") and "map" (a host map with
// src_host, src_path, dst_host, dst_path, else an OS-type map with src_os,
// src_path, dst_os, dst_path; anything else is skipped). Groups are read
// before maps, every map works both ways, and a host attribute that names a
// group means the group.
//
// Every list here is self-organising: the newest element comes first and a
// lookup moves what it found to the front, so among rules that match on one
// node the one added last wins unless an earlier lookup moved another.
//
// Thread contract: not safe for concurrent use, not even for lookups (they
// reorder the lists); the translation service calls it under its lock.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "VennicTranslation.h"

class VennicTranslationGroup {
public:
    explicit VennicTranslationGroup(const std::string& name) : name_(name) {}
    virtual ~VennicTranslationGroup() = default;

    const std::string& name() const { return name_; }
    void addHost(const std::string& host) { hosts_.push_front(host); }
    // Exact comparison; a host found moves to the front.
    bool hasHost(const std::string& host);

private:
    std::string name_;
    std::list<std::string> hosts_;
};

class VennicTranslationGroupList {
public:
    // Exact comparison; a group found moves to the front. Null when none.
    VennicTranslationGroup* find(const std::string& name);
    VennicTranslationGroup* add(const std::string& name);

private:
    std::list<std::unique_ptr<VennicTranslationGroup>> groups_;
};

struct VennicOsTypeRule {
    int srcType;
    int dstType;
    std::string dstPath;
};

struct VennicHostRule {
    std::string srcHost;
    std::string dstHost;
    std::string dstPath;
};

struct VennicGroupRule {
    VennicTranslationGroup* srcGroup;  // owned by the server's group list
    VennicTranslationGroup* dstGroup;
    std::string dstPath;
};

class VennicTranslationNode {
public:
    VennicTranslationNode(const std::string& name, VennicTranslationNode* parent) : name_(name), parent_(parent) {}
    virtual ~VennicTranslationNode() = default;
    VennicTranslationNode(const VennicTranslationNode&) = delete;
    VennicTranslationNode& operator=(const VennicTranslationNode&) = delete;

    const std::string& name() const { return name_; }
    VennicTranslationNode* parent() const { return parent_; }

    VennicTranslationNode* addChild(const std::string& name);
    // A child found moves to the front. Without caseSensitive, ASCII
    // letters compare without regard to case.
    VennicTranslationNode* findChild(const std::string& name, bool caseSensitive);

    void addOsTypeRule(int srcType, int dstType, const std::string& dstPath);
    void addHostRule(const std::string& srcHost, const std::string& dstHost, const std::string& dstPath);
    void addGroupRule(VennicTranslationGroup* src, VennicTranslationGroup* dst, const std::string& dstPath);
    // The first matching rule, moved to the front; null when none matches.
    const VennicOsTypeRule* findOsTypeRule(int srcType, int dstType);
    const VennicHostRule* findHostRule(const std::string& srcHost, const std::string& dstHost);
    const VennicGroupRule* findGroupRule(const std::string& srcHost, const std::string& dstHost);

private:
    std::string name_;
    VennicTranslationNode* parent_;
    std::list<std::unique_ptr<VennicTranslationNode>> children_;
    std::list<VennicOsTypeRule> osTypeRules_;
    std::list<VennicHostRule> hostRules_;
    std::list<VennicGroupRule> groupRules_;
};

class VennicTranslationServer {
public:
    // Loads the file; throws CoException "Invalid path translation
    // database" when it is missing, unreadable or not well formed.
    explicit VennicTranslationServer(const char* path);
    virtual ~VennicTranslationServer();
    VennicTranslationServer(const VennicTranslationServer&) = delete;
    VennicTranslationServer& operator=(const VennicTranslationServer&) = delete;

    // True with result set when a rule applies; false, result untouched,
    // otherwise. OS types are VennicOsType numbers (0: not given).
    bool translate(const char* srcHost, int srcOsType, const char* path, const char* dstHost, int dstOsType,
                   std::string& result);

    // Copies of the lists in file order; always true.
    bool getGroups(std::vector<VennicTranslationGroupInfo>& out) const;
    bool getHostTranslations(std::vector<VennicHostTranslation>& out) const;
    bool getOsTypeTranslations(std::vector<VennicOsTypeTranslation>& out) const;

    // The node of the path, made with its missing components: split at '/'
    // and '\', a leading separator giving an empty first component;
    // components are matched without regard to case.
    VennicTranslationNode* getNode(const std::string& path);
    void addHostTranslation(const std::string& fromHost, const std::string& fromPath, const std::string& toHost,
                            const std::string& toPath);
    void addOsTypeTranslation(int fromType, const std::string& fromPath, int toType, const std::string& toPath);
    // The first group description (file order) named host or holding it.
    bool findGroupInfo(const std::string& host, VennicTranslationGroupRecord& info) const;

private:
    void load(const char* path);

    VennicTranslationGroupList groups_;
    VennicTranslationNode root_{"", nullptr};
    std::vector<VennicTranslationGroupRecord> groupInfos_;
    std::vector<VennicHostTranslationRecord> hostTranslations_;
    std::vector<VennicOsTypeTranslationRecord> osTypeTranslations_;
};
