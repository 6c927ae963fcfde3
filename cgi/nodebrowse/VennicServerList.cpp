/*
 * Puts an indexed, sorted list and two kinds of lookup on top of the process-wide multicast
 * client. `getNumServers` fills the list that `getServer` reads, so it has to run first; the
 * lookups ask the client directly and leave the list alone. Exceptions caught from the client
 * become a false result and the text in `error_`, which a later success does not clear.
 */
#include "VennicServerList.h"

#include <cstdio>
#include <exception>

#include "VennicMulticastClient.h"

VennicServerList::VennicServerList(const char* database, const char* address, int port) : imp_(new Imp)
{
    imp_->database_ = database ? database : "";
    imp_->address_ = address ? address : "";
    imp_->port_ = port;
}

// Takes over only the search settings: the copy starts with no servers and no error text, and
// needs its own `getNumServers`.
VennicServerList::VennicServerList(const VennicServerList& other)
    : VennicServerList(other.imp_->database_.c_str(), other.imp_->address_.c_str(), other.imp_->port_)
{
}

VennicServerList& VennicServerList::operator=(const VennicServerList& other)
{
    if (this != &other) {
        // Built completely before the swap, so an allocation failure leaves this list as it was.
        // The swap frees the old `Imp`, and with it the text behind pointers from `lastError` and
        // `getAddress`.
        std::unique_ptr<Imp> fresh(new Imp);
        fresh->database_ = other.imp_->database_;
        fresh->address_ = other.imp_->address_;
        fresh->port_ = other.imp_->port_;
        imp_ = std::move(fresh);
    }
    return *this;
}

VennicServerList::~VennicServerList() = default;

bool VennicServerList::getNumServers(int& count)
{
    count = 0;
    try {
        VennicMulticastClient* client = VennicMulticastClient::getInstance();
        // Empty settings are passed as null, so a null and an empty constructor argument act
        // alike.
        const int found = client->findServers(&imp_->servers_,
                                              imp_->database_.empty() ? nullptr : imp_->database_.c_str(),
                                              imp_->address_.empty() ? nullptr : imp_->address_.c_str(),
                                              static_cast<unsigned int>(imp_->port_));
        // list::sort is stable: equal servers keep the discovery order.
        imp_->servers_.sort();
        count = found;
        return true;
    } catch (const std::exception& e) {
        imp_->error_ = e.what();
        return false;
    }
}

// Steps through a linked list, so the cost grows with the index. On a bad index `info` stays
// untouched.
bool VennicServerList::getServer(int index, VennicServerInfo& info)
{
    const int size = static_cast<int>(imp_->servers_.size());
    if (index >= 0 && index < size) {
        auto it = imp_->servers_.begin();
        std::advance(it, index);
        info = *it;
        return true;
    }
    char text[96];
    std::snprintf(text, sizeof(text), "Index %d is out of the bounds 0,%d.", index, size);
    imp_->error_ = text;
    return false;
}

const char* VennicServerList::lastError() const
{
    return imp_->error_.c_str();
}

const char* VennicServerList::getAddress() const
{
    return imp_->address_.c_str();
}

int VennicServerList::getPort() const
{
    return imp_->port_;
}

bool VennicServerList::requestDiscovery()
{
    try {
        VennicMulticastClient::getInstance()->broadcastDiscoveryRequest(nullptr);
        return true;
    } catch (const std::exception& e) {
        imp_->error_ = e.what();
        return false;
    }
}

// A server that is not found and a client that throws both end in false; only the error text tells
// them apart.
bool VennicServerList::lookUp(const VennicServerId& id, VennicDaemonInfo& daemon)
{
    try {
        if (VennicMulticastClient::getInstance()->resolve(id, daemon))
            return true;
        imp_->error_ = "Server not found";
    } catch (const std::exception& e) {
        imp_->error_ = e.what();
    }
    return false;
}

bool VennicServerList::findServerByStorageId(const char* storageId, VennicServerId& id)
{
    VennicServerId wanted;
    // The wanted id carries nothing but the storage id; the full id comes from the daemon that
    // answers, and `id` is written only on success.
    wanted.setStorageId(storageId ? storageId : "");
    VennicDaemonInfo daemon;
    if (!lookUp(wanted, daemon))
        return false;
    id = VennicServerInfo(daemon).getServerId();
    return true;
}

bool VennicServerList::resolve(const VennicServerId& id, VennicServerInfo& info)
{
    VennicDaemonInfo daemon;
    if (!lookUp(id, daemon))
        return false;
    info = daemon;
    return true;
}
