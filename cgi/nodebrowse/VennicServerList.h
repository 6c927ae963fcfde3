// The media-access servers that multicast discovery knows, as an indexed
// list sorted for display (display name, then database, byte order, stable),
// optionally only those of one database; lookups by storage id and by
// server id. Failures of the discovery client become a false result and the
// text of lastError().
//
// Thread contract: one thread per list; the discovery client it reads is
// the process's one, which guards itself.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "VennicDaemonInfo.h"
#include "VennicTypes.h"

class VennicServerList {
public:
    VennicServerList(const char* database, const char* address, int port);
    VennicServerList(const VennicServerList& other);
    VennicServerList& operator=(const VennicServerList& other);
    ~VennicServerList();

    bool getNumServers(int& count);
    bool getServer(int index, VennicServerInfo& info);
    const char* lastError() const;
    const char* getAddress() const;
    int getPort() const;
    bool requestDiscovery();
    bool findServerByStorageId(const char* storageId, VennicServerId& id);
    bool resolve(const VennicServerId& id, VennicServerInfo& info);

private:
    // The known server that answers to the id; false with the error text set.
    bool lookUp(const VennicServerId& id, VennicDaemonInfo& daemon);

    struct Imp {
        std::string error_;
        std::string database_;
        std::string address_;
        int port_ = 0;
        std::list<VennicDaemonInfo> servers_;
    };
    std::unique_ptr<Imp> imp_;
};
