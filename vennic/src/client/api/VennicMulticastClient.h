// VennicMulticastClient: the process-wide discovery client. It keeps the
// list of media-access daemons seen on the local network, owns the
// discovery sockets (one public socket joined to the group, one private
// socket per IPv4 multicast interface through which every request leaves)
// and the thread "Vennic Multicast" that listens on them, records
// announcements and answers and forgets daemons that fell silent. The
// daemon's discovery server (VennicMulticastServer) derives from it.
//
// Whom it believes: the public port is bound without reuse flags, so only
// one process of the host holds it (the daemon, or a client when no daemon
// runs here). A client that cannot bind it learns daemons only from answers
// to its own requests. An answer counts only while a request of this
// process is out (a few seconds), when it arrives on a socket that sent
// the request, from the address and port the request went to (any address
// for the group, but the discovery port). An answer or announcement from
// this host counts only when every address it names is this host's and the
// TCP port it names is held by root, by this process's own account or by an
// account of [Security] DaemonAccounts of the network configuration.
// Everything else is refused, logged once per reason and kept in
// refusedAnswers(). Answers from other hosts cannot be checked: a remote
// fake daemon stays possible (pin one by host and port to avoid it).
//
// Thread contract: every public operation may be called from any thread.
// The singleton is published only once it is built and started. Locks, in
// the order they are taken: the creation lock (construction and start), a
// derived server's record lock, _privateSocketsLock (the private socket list
// and the dropped flags), a private socket's send lock; _privateSocketsLock
// also comes before _serversLock (the daemon list) and _answersLock (the
// requests still out and the refusals), which is taken last and holds no
// other lock. Datagrams are read under
// _privateSocketsLock and handled after it is released, so a handler may
// send. The dispatcher's lock (held around observer callbacks) comes before
// _privateSocketsLock. Before the thread exists findServers reads the
// sockets in the caller's thread; afterwards only the thread reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "VennicDaemonInfo.h"
#include "network/CoMulticast.h"
#include "network/CoNetworkDispatcher.h"
#include "network/CoNetworkInterface.h"
#include "threads/CoMutex.h"
#include "threads/CoThread.h"

namespace Vennic {
class rcAttrStream;
}

class VennicMulticastClient {
public:
    static const char* const DEFAULT_SCOPE;

    // The singleton, created (and started, which may take two one-second
    // discovery attempts) on first use.
    static VennicMulticastClient* getInstance();
    // The discovery client when it has been made and started, else null;
    // never makes one (and so never waits for answers).
    static VennicMulticastClient* runningInstance();
    static void destroyInstance();
    static void threadCB(void* client);

    VennicMulticastClient(unsigned int port, const char* scope, unsigned int ttl);
    virtual ~VennicMulticastClient();

    // Control pipe and thread; with fetch, first asks the local daemon by
    // unicast and, when none answers, the network. Throws CoException when
    // the pipe cannot be made.
    void start(bool fetch);

    // The daemons known (of the database, when one is given), copied to
    // servers when given. Before the thread runs it first asks (unicast to
    // host, or the group) and waits up to one second for an answer.
    // The last discovery request could not be sent on any interface (no
    // multicast route, no interface up).
    bool lastRequestUnsent() const { return _requestUnsent.load(); }

    int findServers(std::list<VennicDaemonInfo>* servers, const char* database, const char* host,
                    unsigned int port);
    bool resolve(const VennicServerId& id, VennicDaemonInfo& info);
    void addServer(const VennicDaemonInfo& info);
    void removeServer(const VennicServerId& id);
    void touchServer(const VennicServerId& id);
    void requestServer(const char* storageId);
    void broadcastDiscoveryRequest(const char* database);
    void setServerList(const std::list<VennicDaemonInfo>& servers);
    // Asks the daemon for its own list ("GetDaemonList"); throws CoException
    // when the call fails.
    void fetchServerList(const VennicDaemonInfo& daemon, const char* database);
    void completeDaemonInfo(VennicDaemonInfo& info, const char* sender);

    unsigned int getPort() const { return _port; }
    // Whether this process holds the public discovery port; why not.
    bool holdsPublicPort() const { return _publicBound; }
    const std::string& publicPortError() const { return _publicPortError; }
    // One line per distinct reason an answer or announcement was refused,
    // with how many times ("... (N times)"); at most 16 reasons.
    std::vector<std::string> refusedAnswers() const;
    // Who holds the UDP port on this host, as "the account NAME (uid N)"
    // (several joined by " and "), or "an unknown process".
    static std::string portHolderText(unsigned int port);
    const std::string& getScope() const { return _scope; }
    bool isRunning() const { return _thread != nullptr; }

    class Observer : public Vennic::CoNetworkDispatcher::Observer {
    public:
        explicit Observer(VennicMulticastClient* client) : _client(client) {}
        void callback(int event, const Vennic::CoNetworkInterface* interface) override;

    private:
        VennicMulticastClient* _client;
    };

protected:
    // One received datagram, read under the socket lock and handled after.
    struct Datagram {
        std::string text;
        std::string address;
        unsigned int port = 0;
        // The socket it came in on (the public one, or a private one).
        Vennic::CoMulticast* socket = nullptr;
        bool viaPublic = false;
    };

    virtual bool handleRequest(int type, const Vennic::rcAttrStream& data, const Datagram& from);
    // Sends the record as an answer to the datagram's sender, through the
    // socket the datagram came in on (so the answer comes from the port
    // the request went to).
    void answer(const Datagram& to, const Vennic::rcAttrStream& data);
    // Whether an answer (DISCOVER_SERVERS_REPLY) is one this process asked
    // for; an announcement (DISCOVER_SERVERS, REMOVE_SERVER) counts only on
    // the public port. Refusals are noted.
    bool expected(int type, const Datagram& from);
    // Whether a record received from the sender may be believed (see the
    // head of this file); refusals are noted.
    bool believable(const VennicDaemonInfo& info, const Datagram& from);
    void noteRefused(const std::string& why);
    virtual void resync();
    virtual void sendRequest(int type, const Vennic::rcAttrStream& data, const char* host,
                             unsigned int port);
    virtual bool waitForRequests(int64_t timeoutUs);

    // Reads one datagram without waiting (at most 1024 bytes); false when
    // nothing was there.
    bool receiveRequest(Vennic::CoMulticast& socket, Datagram& datagram);
    // Decodes and hands one datagram to handleRequest; false when refused.
    bool processRequest(const Datagram& datagram);
    bool wakeThread();
    void stopThread();
    void run();

    // Makes the object the singleton (null: none); the creation lock is held.
    static void publish(VennicMulticastClient* client);
    static Vennic::CoMutex& creationLock();

    static int verboseLevel();
    static int64_t resyncTimeUs();

private:
    struct PrivateSocket {
        PrivateSocket(const Vennic::CoNetworkInterface& itf, unsigned int port, const char* scope,
                      unsigned int ttl);
        Vennic::CoNetworkInterface interface;
        std::unique_ptr<Vennic::CoMulticast> socket;
        Vennic::CoMutex sendLock;
        bool dropped = false;
    };

    // A request of this process that answers may still come for.
    struct Pending {
        int64_t until = 0;
        std::string host;  // numeric address; empty for the group
        unsigned int port = 0;
        std::vector<const Vennic::CoMulticast*> sockets;
    };

    unsigned int _port;
    std::string _scope;
    bool _publicBound = false;
    bool _publicJoined = false;   // the group's membership, left at the end
    std::string _publicPortError;
    std::vector<uid_t> _daemonAccounts;
    std::list<Pending> _pending;
    std::list<std::pair<std::string, unsigned>> _refused;
    mutable Vennic::CoMutex _answersLock;
    unsigned int _ttl;
    std::list<VennicDaemonInfo> _servers;
    Vennic::CoMutex _serversLock;
    Vennic::CoThread* _thread = nullptr;
    std::unique_ptr<Vennic::CoMulticast> _publicSocket;
    std::atomic<int64_t> _nextResync{0};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _requestUnsent{false};
    int _controlPipe[2] = {-1, -1};
    std::list<PrivateSocket*> _privateSockets;
    Vennic::CoMutex _privateSocketsLock;
    Observer* _observer = nullptr;
    std::unique_ptr<Vennic::CoNetworkDispatcher> _dispatcher;
};
