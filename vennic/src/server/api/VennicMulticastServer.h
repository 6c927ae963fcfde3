// VennicMulticastServer: the discovery side of a media-access daemon. It is
// the process's discovery client (and singleton) and on top of it announces
// the daemon's own record at every resync step and whenever the record
// changes, answers FIND_SERVERS requests and other daemons' announcements,
// and announces the daemon's shutdown. With broadcast off it never sends its
// own record.
//
// Thread contract: setDaemonInfo, createInstance and destroyInstance run in
// the daemon's threads, handleRequest in the discovery thread, resync in
// both. _daemonInfoLock is held for a whole send: it comes before the
// client's _privateSocketsLock and a private socket's send lock.
#pragma once

#include "VennicMulticastClient.h"
#include "rcApi/rcAttrStream.h"

class VennicMulticastServer : public VennicMulticastClient {
public:
    // Builds the server (thread started, no discovery attempts) and makes it
    // the process's singleton.
    static void createInstance(unsigned int port, const char* scope, unsigned int ttl, bool broadcast);
    static VennicMulticastClient* getInstance() { return VennicMulticastClient::getInstance(); }
    static void destroyInstance() { VennicMulticastClient::destroyInstance(); }

    VennicMulticastServer(unsigned int port, const char* scope, unsigned int ttl, bool broadcast);
    ~VennicMulticastServer() override;

    void setDaemonInfo(const VennicDaemonInfo& info);
    // Sends the own record as a request of that type (host null: the group;
    // port 0: the discovery port); nothing while it has no storage id.
    void sendDaemonInfo(int type, const char* host, unsigned int port);

protected:
    bool handleRequest(int type, const Vennic::rcAttrStream& data, const Datagram& from) override;
    void resync() override;

private:
    VennicDaemonInfo _daemonInfo;
    Vennic::rcAttrStream _daemonInfoStream;
    Vennic::CoMutex _daemonInfoLock;
    bool _broadcast;
    std::atomic<bool> _localMode{true};
};
