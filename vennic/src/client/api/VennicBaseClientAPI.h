// VennicBaseClientAPI: the base remote calls every media-access daemon
// answers ("RegisterEvents", "UnregisterEvents", "Shutdown", "QueryVersion",
// "Ping") over one client connection it does not own, and the daemon record
// of that connection. Every operation returns false with the failure's text
// as the last error; no success clears it.
//
// Thread contract: one thread at a time (the last error has no lock); the
// connection serialises the calls of several clients.
#pragma once

#include "VennicClientConnection.h"

class VennicBaseClientAPI : public VennicBaseInterface {
public:
    explicit VennicBaseClientAPI(VennicClientConnection* connection) : connection_(connection) {}
    ~VennicBaseClientAPI() override = default;

    bool RegisterEvents(int port, int connectionId, const VennicNodeId& subject);
    bool UnregisterEvents(int port, int connectionId, const VennicNodeId& subject);
    bool Shutdown() override;
    // The reply read as "%d %d": an output the reply does not reach keeps
    // its value, and the call still succeeds.
    bool QueryVersion(int& major, int& minor);
    bool Ping(unsigned int timeoutMs);
    // A copy of the connection's record, refreshed first when stale.
    bool GetDaemonInfo(VennicDaemonInfo& info);

    bool isConnected() { return connection_->isConnected(); }
    void addConnectCallback(VennicClientConnection::ConnectCallback* cb) { connection_->addConnectCallback(cb); }
    void removeConnectCallback(VennicClientConnection::ConnectCallback* cb)
    {
        connection_->removeConnectCallback(cb);
    }
    VennicClientConnection* getConnection() const { return connection_; }

    // The parameter text of "RegisterEvents" and "UnregisterEvents".
    static std::string eventsParams(int port, int connectionId, const VennicNodeId& subject);

protected:
    // The frame of every base call: false with the exception's text as the
    // last error when the call raised.
    bool call(const char* method, const std::string& params, std::string& reply, unsigned int timeoutMs);

private:
    VennicClientConnection* connection_;
};
