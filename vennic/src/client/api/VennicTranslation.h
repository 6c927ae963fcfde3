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

class VennicHostTranslation {
public:
    struct Imp {
        std::string srcHost;
        std::string srcPath;
        std::string dstHost;
        std::string dstPath;
    };

    VennicHostTranslation() : imp_(new Imp) {}
    VennicHostTranslation(const VennicHostTranslation& o) : imp_(new Imp(*o.imp_)) {}
    VennicHostTranslation& operator=(const VennicHostTranslation& o) { return *this = *o.imp_; }
    VennicHostTranslation& operator=(const Imp& record)
    {
        if (imp_ == nullptr) imp_ = new Imp;
        if (imp_ != &record) *imp_ = record;
        return *this;
    }
    ~VennicHostTranslation() { delete imp_; }

    const char* getSrcHost() const { return imp_->srcHost.c_str(); }
    const char* getSrcPath() const { return imp_->srcPath.c_str(); }
    const char* getDstHost() const { return imp_->dstHost.c_str(); }
    const char* getDstPath() const { return imp_->dstPath.c_str(); }

private:
    Imp* imp_;
};

class VennicOsTypeTranslation {
public:
    struct Imp {
        std::string srcType;
        std::string srcPath;
        std::string dstType;
        std::string dstPath;
    };

    VennicOsTypeTranslation() : imp_(new Imp) {}
    VennicOsTypeTranslation(const VennicOsTypeTranslation& o) : imp_(new Imp(*o.imp_)) {}
    VennicOsTypeTranslation& operator=(const VennicOsTypeTranslation& o) { return *this = *o.imp_; }
    VennicOsTypeTranslation& operator=(const Imp& record)
    {
        if (imp_ == nullptr) imp_ = new Imp;
        if (imp_ != &record) *imp_ = record;
        return *this;
    }
    ~VennicOsTypeTranslation() { delete imp_; }

    const char* getSrcType() const { return imp_->srcType.c_str(); }
    const char* getSrcPath() const { return imp_->srcPath.c_str(); }
    const char* getDstType() const { return imp_->dstType.c_str(); }
    const char* getDstPath() const { return imp_->dstPath.c_str(); }

private:
    Imp* imp_;
};

class VennicTranslationGroupInfo {
public:
    struct Imp {
        std::string name;
        int os = 0;  // an OS type number; 0 (unknown) until set
        std::vector<std::string> hosts;
    };

    VennicTranslationGroupInfo() : imp_(new Imp) {}
    VennicTranslationGroupInfo(const VennicTranslationGroupInfo& o) : imp_(new Imp(*o.imp_)) {}
    VennicTranslationGroupInfo& operator=(const VennicTranslationGroupInfo& o) { return *this = *o.imp_; }
    VennicTranslationGroupInfo& operator=(const Imp& record)
    {
        if (imp_ == nullptr) imp_ = new Imp;
        if (imp_ != &record) *imp_ = record;
        return *this;
    }
    ~VennicTranslationGroupInfo() { delete imp_; }

    const char* getName() const { return imp_->name.c_str(); }
    const char* getOsTypeStr() const;
    int getNumHosts() const { return static_cast<int>(imp_->hosts.size()); }
    // An index outside 0 .. getNumHosts() - 1 gives the empty text.
    const char* getHost(int index) const
    {
        if (index < 0 || index >= getNumHosts()) return "";
        return imp_->hosts[static_cast<size_t>(index)].c_str();
    }

private:
    Imp* imp_;
};
