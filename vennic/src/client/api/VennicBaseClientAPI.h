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
#include "VennicTranslation.h"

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

    // Path translation (VennicTranslationCalls.cpp). Hosts and paths travel
    // between double quotes without escapes: a host or path holding a
    // double quote, and a path holding a comma, is refused unsent.
    bool TranslatePaths(const VennicStrList& srcPaths, VennicStrList& dstPaths, const char* srcHost,
                        const char* dstHost, int srcOs, int dstOs);
    bool GetTranslationGroups(std::vector<VennicTranslationGroupInfo::Imp>& groups);
    bool GetHostTranslations(std::vector<VennicHostTranslation::Imp>& translations);
    bool GetOsTypeTranslations(std::vector<VennicOsTypeTranslation::Imp>& translations);
    // The parameter text of "TranslatePaths", or false with the refusal.
    static bool translatePathsParams(const VennicStrList& srcPaths, const char* srcHost, const char* dstHost,
                                     int srcOs, int dstOs, std::string& params, std::string& error);
    // Readers of the three list replies; a count is honoured up to the
    // reply's length in bytes.
    static void parseTranslationGroups(const std::string& reply, std::vector<VennicTranslationGroupInfo::Imp>& out);
    static void parseHostTranslations(const std::string& reply, std::vector<VennicHostTranslation::Imp>& out);
    static void parseOsTypeTranslations(const std::string& reply, std::vector<VennicOsTypeTranslation::Imp>& out);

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
