// Path translation records: one translation between hosts, one between OS
// types, one translation group, as the daemon's translation database lists
// them ("GetHostTranslations", "GetOsTypeTranslations",
// "GetTranslationGroups"), and the public value types through which
// programs read single entries (VennicServerHandle's accessors). The texts
// these hand out stay valid until the object is assigned or destroyed.
//
// Thread contract: plain values, one thread at a time.
#pragma once

#include <string>
#include <vector>

// The owned record behind each public value type: a copy of its own,
// created on the first assignment when it was still missing.
template <typename Record>
class VennicRecordHolder {
public:
    using Imp = Record;

    VennicRecordHolder() : imp_(new Record) {}
    VennicRecordHolder(const VennicRecordHolder& o) : imp_(new Record(*o.imp_)) {}
    VennicRecordHolder& operator=(const VennicRecordHolder& o) { return assign(*o.imp_); }
    ~VennicRecordHolder() { delete imp_; }

protected:
    VennicRecordHolder& assign(const Record& record)
    {
        if (imp_ == nullptr) imp_ = new Record;
        if (imp_ != &record) *imp_ = record;
        return *this;
    }
    Record* imp_;
};

struct VennicHostTranslationRecord {
    std::string srcHost;
    std::string srcPath;
    std::string dstHost;
    std::string dstPath;
};

class VennicHostTranslation : public VennicRecordHolder<VennicHostTranslationRecord> {
public:
    VennicHostTranslation& operator=(const Imp& record)
    {
        assign(record);
        return *this;
    }

    const char* getSrcHost() const { return imp_->srcHost.c_str(); }
    const char* getSrcPath() const { return imp_->srcPath.c_str(); }
    const char* getDstHost() const { return imp_->dstHost.c_str(); }
    const char* getDstPath() const { return imp_->dstPath.c_str(); }
};

struct VennicOsTypeTranslationRecord {
    std::string srcType;
    std::string srcPath;
    std::string dstType;
    std::string dstPath;
};

class VennicOsTypeTranslation : public VennicRecordHolder<VennicOsTypeTranslationRecord> {
public:
    VennicOsTypeTranslation& operator=(const Imp& record)
    {
        assign(record);
        return *this;
    }

    const char* getSrcType() const { return imp_->srcType.c_str(); }
    const char* getSrcPath() const { return imp_->srcPath.c_str(); }
    const char* getDstType() const { return imp_->dstType.c_str(); }
    const char* getDstPath() const { return imp_->dstPath.c_str(); }
};

struct VennicTranslationGroupRecord {
    std::string name;
    int os = 0;  // an OS type number; 0 (unknown) until set
    std::vector<std::string> hosts;
};

class VennicTranslationGroupInfo : public VennicRecordHolder<VennicTranslationGroupRecord> {
public:
    VennicTranslationGroupInfo& operator=(const Imp& record)
    {
        assign(record);
        return *this;
    }

    const char* getName() const { return imp_->name.c_str(); }
    const char* getOsTypeStr() const;
    int getNumHosts() const { return static_cast<int>(imp_->hosts.size()); }
    // An index outside 0 .. getNumHosts() - 1 gives the empty text.
    const char* getHost(int index) const
    {
        if (index < 0 || index >= getNumHosts()) return "";
        return imp_->hosts[static_cast<size_t>(index)].c_str();
    }
};
