/*
 * Finds daemons by UDP multicast and keeps a searchable list of them. sendRequest sends through
 * the private per-interface sockets and notes the request in _pending; waitForRequests gathers
 * datagrams from those sockets and the public port, and handleRequest checks, completes and stores
 * the records in _servers. After start this receiving runs on the object's own thread, which also
 * discards stale entries; before that, findServers drives it on the caller's thread. _serversLock
 * guards the list, _privateSocketsLock the sockets and _answersLock the pending requests and
 * refusals; where the last two nest, the socket lock comes first.
 */
#include "VennicMulticastClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "VennicDaemonListFetch.h"
#include "VennicMulticastProtocol.h"
#include "loggerBase/CoMsg.h"
#include "network/CoNetwork.h"
#include "network/CoNetworkConfig.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "osal/CoUtil.h"
#include "osal/EnvVar.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoPeerIdentity.h"
#include "threads/CoLockGuard.h"
#include "threads/CoThreadMgr.h"

using Vennic::CoException;
using Vennic::CoLockGuard;
using Vennic::CoMulticast;
using Vennic::CoNetworkInterface;
using Vennic::rcAttrStream;
namespace P = VennicMulticastProtocol;

// The all-hosts group of IPv4, which routers do not forward, so by default discovery stays on the
// local link. The configured scope replaces it in getInstance.
const char* const VennicMulticastClient::DEFAULT_SCOPE = "224.0.0.1";

namespace {

// Above 0 the events are logged (sent, received, added, discarded); above 1 also the waits and the
// text of the datagrams.
Vennic::EnvVar<int> s_verbose{"VENNIC_MULTICAST_DEBUG", 0};
Vennic::RegEnvVar<int> s_regVerbose(__FILE__, &s_verbose);
// In seconds. An entry is discarded once it has not been seen for two of these periods: 600
// seconds with the default of 300.
Vennic::EnvVar<int> s_resyncTime{"VENNIC_MULTICAST_RESYNC_TIME", 300};
Vennic::RegEnvVar<int> s_regResyncTime(__FILE__, &s_resyncTime);

constexpr int64_t kSecondUs = 1000000;
// How long answers to a request are taken after it went out.
constexpr int64_t kAnswerWindowUs = 3 * kSecondUs;
// Beyond this many noted requests the oldest is forgotten, and an answer to it is then refused
// even inside its window, unless a later request covers the same socket, host and port.
constexpr size_t kMostPending = 16;
// Bounds the memory that refusals can take, since their texts contain sender addresses and ports
// and so can differ without end.
constexpr size_t kMostReasons = 16;

// The singleton: published (with release) only once built and started;
// `registered` is the object that exists, published or not (creation lock).
std::atomic<VennicMulticastClient*> s_instance{nullptr};
std::atomic<VennicMulticastClient*> s_registered{nullptr};

// One clock for deadlines, answer windows and the comparison with getLastSeen, so these values can
// be set against each other directly.
int64_t nowUs()
{
    return Vennic::getTimeUs();
}

std::string timeText(int64_t us)
{
    return Vennic::formatTime(us, "%X");
}

// The stream of a blank record that carries only a database or a storage id.
std::unique_ptr<rcAttrStream> filterStream(const char* database, const char* storageId)
{
    // A null argument leaves its field blank, so the record narrows the search by just the field
    // that was given.
    VennicDaemonInfo blank;
    if (database) blank.setDatabase(database);
    if (storageId) blank.setStorageId(storageId);
    return std::unique_ptr<rcAttrStream>(blank.toStream());
}

std::string ipList(const VennicDaemonInfo& d, bool frame)
{
    std::string s;
    for (int i = 0; i < VennicDaemonInfo::MAX_IPS; ++i) {
        const char* ip = frame ? d.getFrameIP(i) : d.getIP(i);
        // The first empty slot ends the list, so addresses must be stored without gaps;
        // completeDaemonInfo closes up the slots when it drops some.
        if (*ip == '\0') break;
        s += ip;
        s += ' ';
    }
    return s;
}

// The numeric IPv4 address of a host name or literal; the text itself when
// it resolves to none.
std::string numericAddress(const char* host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    std::string text = host;
    if (::getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
        char buf[INET_ADDRSTRLEN];
        const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) != nullptr) text = buf;
    }
    if (found != nullptr) ::freeaddrinfo(found);
    return text;
}

// True when the text names this host: a loopback or interface address (any
// of 127.0.0.0/8 too), or this host's name.
bool thisHost(const char* text)
{
    if (isLocalHost(text)) return true;
    // Texts that isLocalHost does not know are tried as IPv4, then as IPv6 literals. Anything else
    // is not this host: no name lookup is made here, so the check cannot wait on a name server.
    sockaddr_storage a{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (::inet_pton(AF_INET, text, &a4->sin_addr) == 1)
        a.ss_family = AF_INET;
    else if (::inet_pton(AF_INET6, text, &a6->sin6_addr) == 1)
        a.ss_family = AF_INET6;
    else
        return false;
    return Vennic::coIsLocalAddress(a);
}

// The uid is printed in any case; the name becomes "?" when the account does not exist or its
// entry does not fit the 4096-byte buffer.
std::string accountText(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    char buf[4096];
    std::string name = ::getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found != nullptr
                           ? std::string(found->pw_name)
                           : std::string("?");
    return "the account " + name + " (uid " + std::to_string(uid) + ")";
}

// [Security] DaemonAccounts of the network configuration: account names or
// uids, separated by commas or blanks; unknown names are left out.
std::vector<uid_t> readDaemonAccounts()
{
    std::string text;
    Vennic::CoNetworkConfig::getInstance().getStringValue("Security", "DaemonAccounts", text, "");
    std::vector<uid_t> uids;
    // Stream extraction splits at white space, so turning commas into blanks is enough to accept
    // both separators: "0,1001 1002" yields three words, and repeated separators yield no empty
    // ones.
    for (char& c : text)
        if (c == ',' || c == '\t') c = ' ';
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        passwd entry{};
        passwd* found = nullptr;
        char buf[4096];
        // The word is tried as an account name first, so an account whose name is all digits wins
        // over the uid of the same number. Digits that name no account are taken as a uid, even
        // when no account has that uid.
        if (::getpwnam_r(word.c_str(), &entry, buf, sizeof buf, &found) == 0 && found != nullptr)
            uids.push_back(found->pw_uid);
        else if (word.find_first_not_of("0123456789") == std::string::npos)
            uids.push_back(static_cast<uid_t>(std::stoul(word)));
        else
            CO_MSG_WARNING("DaemonAccounts names the unknown account '%s'", word.c_str());
    }
    return uids;
}

}  // namespace

std::string VennicMulticastClient::portHolderText(unsigned int port)
{
    std::vector<uid_t> holders = Vennic::coPortHolders(false, port);
    // One account may hold the port through several sockets. Sorting brings equal uids together so
    // that unique removes every repeat: 1001, 0, 1001 becomes 0, 1001, and the text then joins two
    // accounts with " and ".
    std::sort(holders.begin(), holders.end());
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    if (holders.empty()) return "an unknown process";
    std::string text;
    for (uid_t uid : holders) text += (text.empty() ? "" : " and ") + accountText(uid);
    return text;
}

int VennicMulticastClient::verboseLevel()
{
    return s_verbose.getValue();
}

// 64-bit throughout: long periods neither overflow nor go negative. A period
// below one second would make the thread spin, so it is one second at least.
int64_t VennicMulticastClient::resyncTimeUs()
{
    int64_t seconds = s_resyncTime.getValue();
    if (seconds < 1) seconds = 1;
    return seconds * kSecondUs;
}

// A function-local static is built on first use, so the lock exists even when getInstance is
// called while other static objects are still being initialized.
Vennic::CoMutex& VennicMulticastClient::creationLock()
{
    static Vennic::CoMutex lock;
    return lock;
}

// The release store pairs with the acquire loads in getInstance and runningInstance: a thread that
// sees the pointer also sees everything written to the object before it was published.
void VennicMulticastClient::publish(VennicMulticastClient* client)
{
    s_instance.store(client, std::memory_order_release);
}

VennicMulticastClient* VennicMulticastClient::getInstance()
{
    // The usual path costs one atomic load and no lock. After the lock is taken the pointer is
    // read again, because another thread may have finished creating the instance while this one
    // waited.
    VennicMulticastClient* p = s_instance.load(std::memory_order_acquire);
    if (p) return p;
    CoLockGuard guard(creationLock());
    p = s_instance.load(std::memory_order_acquire);
    if (p) return p;
    if (VennicMulticastClient* built = s_registered.load()) {
        // Built directly (a daemon's server is published by its creator).
        publish(built);
        return built;
    }
    int port = static_cast<int>(P::DEFAULT_PORT);
    std::string scope = DEFAULT_SCOPE;
    int ttl = 1;
    Vennic::CoNetworkConfig& cfg = Vennic::CoNetworkConfig::getInstance();
    std::string badPort;
    // A false return without a text is not an error, and creation goes on. A text describes an
    // unusable setting and is thrown before anything is built, so a later call reads the
    // configuration afresh.
    if (!cfg.getSelfDiscoveryPort(port, &badPort) && !badPort.empty())
        throw CoException(badPort.c_str(), __LINE__, __FILE__);
    cfg.getSelfDiscoveryScope(scope);
    cfg.getSelfDiscoveryTTL(ttl);
    auto* client = new VennicMulticastClient(static_cast<unsigned>(port), scope.c_str(),
                                             static_cast<unsigned>(ttl));
    try {
        // Runs with the creation lock held, and its search may wait for answers, so other threads
        // making their first call wait here too. They then get the published object instead of
        // building a second one.
        client->start(true);
    } catch (...) {
        publish(client);  // usable without its thread; later calls return it
        throw;
    }
    publish(client);
    return client;
}

// Unlike getInstance this creates nothing: it returns null before the first publication and after
// destroyInstance.
VennicMulticastClient* VennicMulticastClient::runningInstance()
{
    return s_instance.load(std::memory_order_acquire);
}

void VennicMulticastClient::destroyInstance()
{
    // The order matters: the pointer is withdrawn first, so new callers no longer get the dying
    // object, and s_registered is cleared last because the destructor asserts that it still names
    // the object. Pointers handed out earlier dangle after the delete, so their users must be
    // finished by now.
    CoLockGuard guard(creationLock());
    VennicMulticastClient* p = s_registered.load();
    publish(nullptr);
    delete p;
    s_registered.store(nullptr);
}

void VennicMulticastClient::threadCB(void* client)
{
    CO_ASSERT(client != nullptr);
    static_cast<VennicMulticastClient*>(client)->run();
}

// ---------------------------------------------------------------------------

VennicMulticastClient::PrivateSocket::PrivateSocket(const CoNetworkInterface& itf, unsigned int port,
                                                   const char* scope, unsigned int ttl)
    : interface(itf),
      socket(new CoMulticast(static_cast<int>(port), scope, itf.getAddress()))
{
    if (verboseLevel() > 0)
        CO_MSG_DEBUG("Vennic Multicast: multicast on %s '%s:%u/%s/%u'", itf.getName(), itf.getAddress(),
                     port, scope, ttl);
    // A failure here is logged and not passed on, so the object still joins the socket list and
    // sendRequest still tries it. A failure of the CoMulticast constructor lies outside this try
    // and reaches the observer's own handler.
    try {
        socket->setTimeToLive(ttl);
        // With loopback on, a group request also reaches daemons running on this same host.
        socket->setLoopback(true);
        socket->bind(true);
    } catch (const CoException& e) {
        CO_MSG_ERROR("Could not bind private multicast socket on '%s' '%s:%u/%s/%u': %s", itf.getName(),
                     itf.getAddress(), port, scope, ttl, e.what());
    }
    if (verboseLevel() > 1)
        CO_MSG_DEBUG("Vennic Multicast: opened private socket '%d' on  '%s' '%s:%u/%s/%u'",
                     socket->getSocket(), itf.getName(), itf.getAddress(), port, scope, ttl);
}

VennicMulticastClient::VennicMulticastClient(unsigned int port, const char* scope, unsigned int ttl)
    : _port(port),
      _scope(scope ? scope : ""),
      _ttl(ttl),
      _publicSocket(new CoMulticast(static_cast<int>(port), _scope.c_str(), nullptr)),
      _dispatcher(new Vennic::CoNetworkDispatcher(true))
{
    // The interface observer and the locality tests need the network layer
    // (its monitor and the host name): counted, so the program's own start
    // and stop stay balanced.
    Vennic::CoNetwork::init();
    VennicMulticastClient* none = nullptr;
    // Enforces a single live object: the exchange succeeds only while s_registered is null, so
    // building a second one before the first is destroyed trips the assertion.
    CO_ASSERT(s_registered.compare_exchange_strong(none, this));
    _observer = new Observer(this);
    // The callback reads _port, _scope, _ttl and the socket list through the client, so the
    // observer is registered only after the initializer list has set them up.
    _dispatcher->addObserver(_observer);
    _dispatcher->refresh(true);
    // Read once per object: a change of DaemonAccounts takes effect when the client is next
    // created.
    _daemonAccounts = readDaemonAccounts();
    // The public port is taken only when it is free: when a daemon of this
    // host holds it, answers to this process's own requests are enough.
    try {
        _publicSocket->setTimeToLive(ttl);
        _publicSocket->bind(false);
        // Set between bind and joinGroup so that the handler can tell the two failures apart: with
        // the flag false the port is held by someone else; with it true the port is ours and just
        // the group could not be joined. resync also relies on it to decide whether to ask again.
        _publicBound = true;
        _publicSocket->joinGroup();
        _publicJoined = true;
    } catch (const CoException& e) {
        if (!_publicBound) {
            _publicPortError = e.what();
            CO_MSG_DEBUG("The discovery port %u is held by %s: learning daemons from answers to requests", port,
                         portHolderText(port).c_str());
        } else {
            // Most often the host has no route for multicast (a container,
            // a host with only a default route): the program runs on, but
            // the group's requests do not reach it. At the error level, so
            // that a program's console shows it.
            std::string why = e.what();
            if (!why.empty() && why.back() == '.') why.pop_back();
            CO_MSG_ERROR("Discovery by multicast is off on this host: the group %s (UDP port %u) cannot be "
                           "joined (%s), so programs on other hosts do not find this one by automatic search; "
                           "name its host and node port to them (jobsubmit -manager HOST -port 7549, 7549 being "
                           "the default NodePort), or add a multicast route, e.g. "
                           "'ip route add 224.0.0.0/4 dev IFACE'.",
                           _scope.c_str(), port, why.c_str());
        }
    }
}

VennicMulticastClient::~VennicMulticastClient()
{
    CO_ASSERT(s_registered.load() == this);
    // Teardown runs against the order of use. The observer goes first so that no interface change
    // adds a socket, then the thread is stopped because it polls the private sockets, then those
    // are deleted. The dispatcher must be gone before uninit gives back the network layer that the
    // constructor's init counted.
    _dispatcher->removeObserver(_observer);
    delete _observer;
    _observer = nullptr;
    try {
        if (_publicJoined) _publicSocket->leaveGroup();
    } catch (const CoException& e) {
        CO_MSG_ERROR("Could not uninitialize public multicast socket ['%s']: %s", _scope.c_str(), e.what());
    }
    stopThread();
    {
        CoLockGuard guard(_privateSocketsLock);
        for (PrivateSocket* ps : _privateSockets) delete ps;
        _privateSockets.clear();
    }
    _dispatcher.reset();
    Vennic::CoNetwork::uninit();
}

void VennicMulticastClient::start(bool fetch)
{
    // Non-blocking: a full pipe already holds a wake-up, and a write never
    // waits on a thread that is slow to read.
    if (::pipe2(_controlPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::string text = std::strerror(errno);
        // -1 marks the pipe as absent; wakeThread and waitForRequests test for it. No thread is
        // created in this case, so findServers keeps searching on its caller's thread.
        _controlPipe[0] = _controlPipe[1] = -1;
        CO_MSG_ERROR("Could not create control pipe: %s", text.c_str());
        CO_RAISE(text.c_str(), "%s", "Could not create control pipe");
    }
    // With _thread still null, findServers takes its searching branch here. A daemon on this host
    // is asked first by unicast, and the group only if that finds nothing, so a host with its own
    // daemon starts without a multicast search. Each attempt waits about one second for a first
    // answer, and neither failure stops the start.
    if (fetch) {
        int found = 0;
        try {
            found = findServers(nullptr, nullptr, "127.0.0.1", 0);
        } catch (const CoException&) {
        }
        if (found == 0) {
            try {
                findServers(nullptr, nullptr, nullptr, 0);
            } catch (const CoException& e) {
                CO_MSG_WARNING("Could not fetch servers list: %s", e.what());
            }
        }
    }
    // Created last: once _thread is set, findServers just reads the list and leaves receiving to
    // this thread.
    _thread = &Vennic::CoThreadMgr::createThread("Vennic Multicast", &VennicMulticastClient::threadCB, this,
                                                 true);
}

void VennicMulticastClient::run()
{
    while (!_stop.load()) {
        // The handler sits inside the loop, so an exception from one datagram or one failed poll
        // is logged and the thread goes on.
        try {
            int64_t remaining = _nextResync.load() - nowUs();
            if (remaining <= 0)
                resync();
            else
                waitForRequests(remaining);
        } catch (const CoException& e) {
            CO_MSG_ERROR("Caught Exception: %s", e.what());
        }
    }
}

void VennicMulticastClient::resync()
{
    int64_t now = nowUs();
    // Two periods, so that one lost announcement or answer does not drop a live daemon. With a
    // period of 300 seconds, a pass at 10:00:00 discards the entries last seen before 09:50:00.
    int64_t limit = now - 2 * resyncTimeUs();
    if (verboseLevel() > 1)
        CO_MSG_DEBUG("Vennic Multicast: discarding servers inactive since %s", timeText(limit).c_str());
    {
        CoLockGuard guard(_serversLock);
        for (auto it = _servers.begin(); it != _servers.end();) {
            if (it->getLastSeen() < limit) {
                if (verboseLevel() > 0) CO_MSG_DEBUG("Vennic Multicast: discarding '%s'", it->getStorageId());
                it = _servers.erase(it);
            } else {
                ++it;
            }
        }
    }
    _nextResync.store(now + resyncTimeUs());
    // Without the public port no announcement arrives: ask again (the
    // thread's first step too, so a start whose attempts went unanswered
    // still finds the daemons), so that live daemons stay listed and new
    // ones are found.
    if (!_publicBound) broadcastDiscoveryRequest(nullptr);
}

bool VennicMulticastClient::waitForRequests(int64_t timeoutUs)
{
    // An absolute deadline: interrupts, wake-ups and undecodable packets go round the loop without
    // lengthening the wait. The result is true once a datagram of a known type was handled, even
    // if its content was refused, so a caller must check the list itself.
    int64_t deadline = nowUs() + timeoutUs;
    for (;;) {
        if (_stop.load()) return false;
        int64_t remaining = deadline - nowUs();
        if (remaining <= 0) return false;
        if (verboseLevel() > 1)
            CO_MSG_DEBUG("Vennic Multicast: waiting for sockets activity until %s", timeText(deadline).c_str());

        // Rebuilt on every turn, so a change of interfaces is picked up. fds[i] belongs to
        // watched[i] for the private sockets, followed by the public socket and the pipe: with two
        // private sockets, publicIndex is 2 and pipeIndex 3.
        std::vector<pollfd> fds;
        std::vector<PrivateSocket*> watched;
        {
            CoLockGuard guard(_privateSocketsLock);
            for (auto it = _privateSockets.begin(); it != _privateSockets.end();) {
                // Dropped sockets are deleted here, between two polls, because this is where no
                // descriptor or pointer from an earlier turn is still in use.
                if ((*it)->dropped) {
                    delete *it;
                    it = _privateSockets.erase(it);
                    continue;
                }
                fds.push_back({(*it)->socket->getSocket(), POLLIN, 0});
                watched.push_back(*it);
                ++it;
            }
        }
        if (watched.empty()) CO_MSG_WARNING("No local multicast interface found.");
        size_t publicIndex = fds.size();
        // poll ignores a negative descriptor and reports no events for it, so the slot keeps its
        // place when the port is not bound, and the test of publicIndex below needs no special
        // case.
        fds.push_back({_publicBound ? _publicSocket->getSocket() : -1, POLLIN, 0});
        size_t pipeIndex = fds.size();
        if (_controlPipe[0] >= 0) fds.push_back({_controlPipe[0], POLLIN, 0});

        // Rounded up, because a wait of 0 ms would spin until the deadline: 1 us becomes 1 ms and
        // 1500 us become 2 ms. The cap of one hour keeps the value inside an int; a longer wait
        // just takes more turns. Without a pipe nothing can interrupt the poll, so it returns
        // every 2 seconds to look at _stop, which may overrun a short deadline.
        int waitMs = (_controlPipe[0] < 0 || _controlPipe[1] < 0)
                         ? 2000
                         : static_cast<int>(std::min<int64_t>((remaining + 999) / 1000, 3600 * 1000));
        int n = ::poll(fds.data(), fds.size(), waitMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string text = std::strerror(errno);
            CO_MSG_ERROR("Error while waiting on sockets: %s", text.c_str());
            CO_RAISE(text.c_str(), "%s", "Error while waiting on sockets");
        }
        if (_stop.load()) return false;
        // pipeIndex equals fds.size() when the pipe was not added, so the bound must be tested
        // before the element. Up to 8 wake-up bytes are taken at once; any left over merely end
        // the next poll early.
        if (pipeIndex < fds.size() && (fds[pipeIndex].revents & POLLIN)) {
            char buf[8];
            (void)!::read(_controlPipe[0], buf, sizeof(buf));
        }

        // Read under the lock, handle after it: a handler may send through
        // the private sockets, which takes the same lock.
        std::vector<Datagram> received;
        if (fds[publicIndex].revents & POLLIN) {
            if (verboseLevel() > 1)
                CO_MSG_DEBUG("Vennic Multicast: received on public socket '%d' on '%u/%s/%u'",
                             _publicSocket->getSocket(), _port, _scope.c_str(), _ttl);
            Datagram d;
            // One datagram is taken per ready socket and turn. Others stay queued in the kernel
            // and make the next poll return immediately.
            if (receiveRequest(*_publicSocket, d)) {
                d.viaPublic = true;
                received.push_back(std::move(d));
            }
        }
        {
            CoLockGuard guard(_privateSocketsLock);
            for (size_t i = 0; i < watched.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                PrivateSocket* ps = watched[i];  // deleted only by this thread
                if (verboseLevel() > 1)
                    CO_MSG_DEBUG("Vennic Multicast: received on private socket '%d' on '%s' '%s:%u/%s/%u'",
                                 ps->socket->getSocket(), ps->interface.getName(),
                                 ps->interface.getAddress(), _port, _scope.c_str(), _ttl);
                Datagram d;
                if (receiveRequest(*ps->socket, d)) received.push_back(std::move(d));
            }
        }
        bool handled = false;
        // Goes through the whole batch even after one was handled: these datagrams have already
        // left their sockets and would be lost by an early return.
        for (const Datagram& d : received)
            if (processRequest(d)) handled = true;
        if (handled) return true;
    }
}

bool VennicMulticastClient::receiveRequest(CoMulticast& socket, Datagram& datagram)
{
    // One byte more than is offered to receive, so the terminator written at buf[size] fits even
    // behind a datagram of full size.
    char buf[P::MAX_DATAGRAM + 1];
    int size = P::MAX_DATAGRAM;
    sockaddr_storage sender{};
    socket.receive(buf, size, sender, false);
    if (size <= 0) return false;
    buf[size] = '\0';
    datagram.text = buf;  // up to the first NUL
    int port = 0;
    CoMulticast::addressToString(sender, datagram.address, port);
    datagram.port = static_cast<unsigned int>(port);
    // Remembers which socket the datagram came in on: expected matches it against the sockets a
    // request left by, and answer replies through it.
    datagram.socket = &socket;
    if (verboseLevel() > 1)
        CO_MSG_DEBUG("Vennic Multicast: received %d bytes from '%s:%u': \"%s\"", size, datagram.address.c_str(),
                     datagram.port, datagram.text.c_str());
    return true;
}

bool VennicMulticastClient::processRequest(const Datagram& d)
{
    int type = 0;
    rcAttrStream data;
    if (!P::decodeRequest(d.text.c_str(), type, data)) {
        CO_MSG_WARNING("Invalid/Corrupted packet received from '%s:%u': %s", d.address.c_str(), d.port,
                       d.text.c_str());
        return false;
    }
    if (verboseLevel() > 0)
        CO_MSG_DEBUG("Vennic Multicast: received '%s' from '%s:%u'", P::getRequestTypeStr(type), d.address.c_str(),
                     d.port);
    return handleRequest(type, data, d);
}

bool VennicMulticastClient::handleRequest(int type, const rcAttrStream& data, const Datagram& from)
{
    switch (type) {
    case P::DISCOVER_SERVERS:
    case P::DISCOVER_SERVERS_REPLY: {
        if (!expected(type, from)) return true;
        VennicDaemonInfo info(data);
        // Completed before it is judged, so believable checks the values that will be stored: the
        // sender's address is among those tested, and a node port of 0 has already become the
        // default port.
        completeDaemonInfo(info, from.address.c_str());
        if (believable(info, from)) addServer(info);
        return true;
    }
    case P::REMOVE_SERVER: {
        if (!expected(type, from)) return true;
        VennicDaemonInfo info(data);
        removeServer(info.getServerId());
        return true;
    }
    default:
        return false;
    }
}

bool VennicMulticastClient::expected(int type, const Datagram& from)
{
    const std::string sender = from.address + ":" + std::to_string(from.port);
    // Announcements and removals come unasked, so there is no request to match them with; they are
    // accepted solely when they arrive on the public port.
    if (type != P::DISCOVER_SERVERS_REPLY) {
        if (from.viaPublic) return true;
        noteRefused(std::string("an announcement (") + P::getRequestTypeStr(type) + ") from " + from.address +
                    " sent to a private socket");
        return false;
    }
    const int64_t now = nowUs();
    bool asked = false, fromThere = false;
    {
        CoLockGuard guard(_answersLock);
        for (auto it = _pending.begin(); it != _pending.end();) {
            if (it->until < now) {
                it = _pending.erase(it);
                continue;
            }
            if (std::find(it->sockets.begin(), it->sockets.end(), from.socket) != it->sockets.end()) {
                asked = true;
                if ((it->host.empty() || it->host == from.address) && it->port == from.port) fromThere = true;
            }
            ++it;
        }
    }
    if (fromThere) return true;
    if (!asked)
        noteRefused("an answer from " + from.address + " that no request of this process asked for");
    else
        noteRefused("an answer from " + from.address + " that did not come from the address and port asked (port " +
                    std::to_string(from.port) + ")");
    return false;
}

bool VennicMulticastClient::believable(const VennicDaemonInfo& info, const Datagram& from)
{
    if (!thisHost(from.address.c_str())) return true;  // another host's: nothing to check it against
    // A daemon on this host can only be reached at this host's addresses, so a single foreign one,
    // among the metadata or the frame addresses, refuses the whole record.
    for (bool frame : {false, true}) {
        for (int i = 0; i < VennicDaemonInfo::MAX_IPS; ++i) {
            const char* ip = frame ? info.getFrameIP(i) : info.getIP(i);
            if (*ip == '\0') break;
            if (!thisHost(ip)) {
                noteRefused("a record from " + from.address + " of this host that names the address " + ip +
                            ", not this host's");
                return false;
            }
        }
    }
    const unsigned nodePort = static_cast<unsigned>(info.getNodePort());
    const std::vector<uid_t> holders = Vennic::coPortHolders(true, nodePort);
    const std::string what = "a record from " + from.address + " of this host for '" + info.getDisplayName() +
                             "' at port " + std::to_string(nodePort);
    if (holders.empty()) {
        noteRefused(what + ": nothing of this host listens on that port");
        return false;
    }
    // Every holder of the port must pass, not just one. For a process of uid 1001, holders 0 and
    // 1001 are accepted, while 1001 and 1002 are refused unless DaemonAccounts lists 1002.
    for (uid_t uid : holders) {
        if (uid == 0 || uid == ::geteuid() ||
            std::find(_daemonAccounts.begin(), _daemonAccounts.end(), uid) != _daemonAccounts.end())
            continue;
        noteRefused(what + ": that port is held by " + accountText(uid) +
                    ", not by root, this account or an account of DaemonAccounts");
        return false;
    }
    return true;
}

void VennicMulticastClient::noteRefused(const std::string& why)
{
    {
        CoLockGuard guard(_answersLock);
        // A reason is logged the first time and merely counted afterwards, so a sender that
        // repeats itself does not flood the log. When the table is full, new reasons are neither
        // logged nor counted. The message is written after the lock is released.
        for (auto& known : _refused) {
            if (known.first == why) {
                ++known.second;
                return;
            }
        }
        if (_refused.size() >= kMostReasons) return;
        _refused.emplace_back(why, 1);
    }
    CO_MSG_WARNING("Discovery refused %s", why.c_str());
}

std::vector<std::string> VennicMulticastClient::refusedAnswers() const
{
    std::vector<std::string> lines;
    CoLockGuard guard(_answersLock);
    for (const auto& known : _refused)
        lines.push_back(known.first +
                        (known.second > 1 ? " (" + std::to_string(known.second) + " times)" : std::string()));
    return lines;
}

void VennicMulticastClient::answer(const Datagram& to, const rcAttrStream& data)
{
    const std::string text = P::encodeRequest(P::DISCOVER_SERVERS_REPLY, data);
    // The reply leaves by the socket that received the request, so that it carries the address and
    // port that were asked; the check in expected refuses an answer from elsewhere.
    if (to.viaPublic) {
        _publicSocket->send(text.data(), static_cast<int>(text.size()), to.address.c_str(),
                            static_cast<int>(to.port));
        return;
    }
    CoLockGuard guard(_privateSocketsLock);
    for (PrivateSocket* ps : _privateSockets) {
        // The stored pointer is compared but not followed, because the socket may have been
        // deleted since the datagram came in. If it is no longer in the list, no reply is sent.
        if (ps->socket.get() != to.socket) continue;
        CoLockGuard sendGuard(ps->sendLock);
        ps->socket->send(text.data(), static_cast<int>(text.size()), to.address.c_str(), static_cast<int>(to.port));
        return;
    }
}

void VennicMulticastClient::completeDaemonInfo(VennicDaemonInfo& info, const char* sender)
{
    if (sender != nullptr && *sender != '\0') {
        int i = 0;
        for (; i < VennicDaemonInfo::MAX_IPS; ++i) {
            const char* ip = info.getIP(i);
            if (std::strcmp(ip, sender) == 0) break;
            if (*ip == '\0') {
                info.setIP(i, sender);
                break;
            }
        }
        if (i == VennicDaemonInfo::MAX_IPS) info.setIP(i, sender);  // refused with its warning
    }
    if (!info.isLocal()) {
        for (bool frame : {false, true}) {
            std::vector<std::string> kept;
            for (int i = 0; i < VennicDaemonInfo::MAX_IPS; ++i) {
                const char* ip = frame ? info.getFrameIP(i) : info.getIP(i);
                if (*ip == '\0') continue;
                if (!VennicServerId::isLocal(ip)) kept.emplace_back(ip);
            }
            for (int i = 0; i < VennicDaemonInfo::MAX_IPS; ++i) {
                const char* ip = i < static_cast<int>(kept.size()) ? kept[i].c_str() : nullptr;
                if (frame)
                    info.setFrameIP(i, ip);
                else
                    info.setIP(i, ip);
            }
        }
    }
    if (info.getNodePort() == 0) info.setNodePort(P::DEFAULT_NODE_PORT);
    // A blank name would match no database filter in findServers, which compares names exactly.
    if (*info.getDatabase() == '\0') info.setDatabase("ZOLTA");
}

void VennicMulticastClient::addServer(const VennicDaemonInfo& info)
{
    CoLockGuard guard(_serversLock);
    for (VennicDaemonInfo& known : _servers) {
        // Keeps one entry per server: a newer record replaces the old one in place, and the list
        // is sorted just when an entry is added.
        if (known.isSameServer(info)) {
            if (verboseLevel() > 0) CO_MSG_DEBUG("Vennic Multicast: updating '%s'", info.getStorageId());
            known = info;
            return;
        }
    }
    if (verboseLevel() > 0) CO_MSG_DEBUG("Vennic Multicast: adding '%s'", info.getStorageId());
    _servers.push_back(info);
    _servers.sort();  // stable: equal keys keep their order of arrival
}

void VennicMulticastClient::removeServer(const VennicServerId& id)
{
    CoLockGuard guard(_serversLock);
    for (auto it = _servers.begin(); it != _servers.end(); ++it) {
        if (it->matches(id)) {
            if (verboseLevel() > 0) CO_MSG_DEBUG("Vennic Multicast: Removing '%s'", id.getStorageId());
            _servers.erase(it);
            // Ends the search, as the iterator is invalid after the erase.
            return;
        }
    }
}

void VennicMulticastClient::touchServer(const VennicServerId& id)
{
    {
        // A known server only has its last-seen time renewed, which puts off its discard in
        // resync. For an unknown one the lock is given up first, because sendRequest may look up a
        // host name and would hold up the readers of the list.
        CoLockGuard guard(_serversLock);
        for (VennicDaemonInfo& known : _servers) {
            if (known.matches(id)) {
                known.updateLastSeen();
                return;
            }
        }
    }
    try {
        std::unique_ptr<rcAttrStream> data = filterStream(id.getDatabase(), id.getStorageId());
        // Returns without waiting: an answer is handled later by whoever runs waitForRequests, and
        // the server can be resolved only from then on.
        sendRequest(P::FIND_SERVERS, *data, id.getHostName(), 0);
    } catch (const CoException& e) {
        CO_MSG_WARNING("Could not broadcast discovery request: %s", e.what());
    }
}

void VennicMulticastClient::requestServer(const char* storageId)
{
    if (storageId == nullptr || *storageId == '\0') return;
    try {
        std::unique_ptr<rcAttrStream> data = filterStream(nullptr, storageId);
        // Asks the whole group, as nothing but the storage id is known. The answer arrives later,
        // so the caller has to look again with resolve.
        sendRequest(P::FIND_SERVERS, *data, nullptr, 0);
    } catch (const CoException& e) {
        CO_MSG_WARNING("Could not broadcast discovery request: %s", e.what());
    }
}

void VennicMulticastClient::broadcastDiscoveryRequest(const char* database)
{
    try {
        // The temporary stream lives until the end of the full expression, so it outlasts the
        // sendRequest call that refers to it.
        if (database != nullptr && *database != '\0')
            sendRequest(P::FIND_SERVERS, *filterStream(database, nullptr), nullptr, 0);
        else
            sendRequest(P::FIND_SERVERS, rcAttrStream(), nullptr, 0);
    } catch (const CoException& e) {
        CO_MSG_WARNING("Could not broadcast discovery request: %s", e.what());
    }
}

void VennicMulticastClient::setServerList(const std::list<VennicDaemonInfo>& servers)
{
    CoLockGuard guard(_serversLock);
    // Replaces the list as given: the records are neither completed nor sorted, and entries absent
    // from the new list are gone.
    _servers = servers;
}

void VennicMulticastClient::sendRequest(int type, const rcAttrStream& data, const char* host, unsigned int port)
{
    std::string text = P::encodeRequest(type, data);
    const char* typeName = P::getRequestTypeStr(type);
    // A null host means the group, sent on every private socket; a host means unicast, which stops
    // at the first socket that sends without an error.
    bool unicast = host != nullptr;
    bool sent = false;
    const bool asks = type == P::FIND_SERVERS || type == P::DISCOVER_SERVERS;
    Pending pending;
    if (asks) {
        // Prepared before the socket lock is taken, since numericAddress may wait on a name
        // lookup. Port 0 stands for the discovery port, and an empty host for an answer from any
        // address.
        pending.until = nowUs() + kAnswerWindowUs;
        pending.host = unicast ? numericAddress(host) : std::string();
        pending.port = unicast && port != 0 ? port : _port;
    }
    {
        CoLockGuard guard(_privateSocketsLock);
        for (PrivateSocket* ps : _privateSockets) {
            if (verboseLevel() > 0)
                CO_MSG_DEBUG("Vennic Multicast: Sending '%s' to '%s:%u' on %s", typeName,
                             host ? host : _scope.c_str(), port ? port : _port, ps->interface.getName());
            if (verboseLevel() > 1) CO_MSG_DEBUG("Vennic Multicast: Sending '%s'", text.c_str());
            try {
                CoLockGuard sendGuard(ps->sendLock);
                // Noted before it leaves: the answer may come at once.
                if (asks) {
                    CoLockGuard answersGuard(_answersLock);
                    // The local list tells whether this request is already noted. With sockets A
                    // and B, the first turn adds an entry holding A and the second extends it to A
                    // and B. back() is still this request's entry because other senders wait for
                    // _privateSocketsLock, held throughout the loop, and trimming takes from the
                    // front.
                    if (pending.sockets.empty()) _pending.push_back(pending);
                    _pending.back().sockets.push_back(ps->socket.get());
                    pending.sockets.push_back(ps->socket.get());
                    if (_pending.size() > kMostPending) _pending.pop_front();
                }
                ps->socket->send(text.data(), static_cast<int>(text.size()), host, static_cast<int>(port));
                sent = true;
                if (unicast) break;
            } catch (const CoException& e) {
                // For unicast a failure on one interface is expected when the host lies behind
                // another, so it stays quiet here and one warning follows if no socket could send.
                if (!unicast)
                    CO_MSG_WARNING("Could not broadcast %s request on %s: %s", typeName, ps->interface.getName(),
                                   e.what());
            }
        }
    }
    // Records whether the latest group request left on no interface at all, which includes having
    // no private sockets. Unicast requests leave the flag alone.
    if (!unicast) _requestUnsent.store(!sent);
    if (unicast && !sent)
        CO_MSG_WARNING("Could not unicast %s request to %s: %s", typeName, host, std::strerror(EHOSTUNREACH));
}

int VennicMulticastClient::findServers(std::list<VennicDaemonInfo>* servers, const char* database,
                                       const char* host, unsigned int port)
{
    // Without a thread nothing else receives, so this call does its own search. With one, host and
    // port play no part: the list is read as the thread keeps it.
    if (_thread == nullptr) {
        if (verboseLevel() > 0)
            CO_MSG_DEBUG("Vennic Multicast: finding servers on %s:%u", host ? host : "<network>", _port);
        {
            CoLockGuard guard(_serversLock);
            // Emptied so that an entry found below can only stem from this search.
            _servers.clear();
        }
        if (database != nullptr && *database != '\0')
            sendRequest(P::FIND_SERVERS, *filterStream(database, nullptr), host, port);
        else
            sendRequest(P::FIND_SERVERS, rcAttrStream(), host, port);
        int64_t deadline = nowUs() + kSecondUs;
        for (;;) {
            // A copy, because fetchServerList makes a network call and then takes _serversLock
            // itself through addServer.
            std::unique_ptr<VennicDaemonInfo> first;
            {
                CoLockGuard guard(_serversLock);
                if (!_servers.empty()) first.reset(new VennicDaemonInfo(_servers.front()));
            }
            if (first) {
                // The first daemon to be listed is enough: it is asked for the daemons it knows,
                // so the search need not wait for the others to answer.
                fetchServerList(*first, database);
                break;
            }
            if (verboseLevel() > 1)
                CO_MSG_DEBUG("Vennic Multicast: waiting on sockets until %s", timeText(deadline).c_str());
            int64_t remaining = deadline - nowUs();
            // A true result may mean no more than a refused datagram, so the loop looks at the
            // list again until the fixed one-second deadline has passed.
            if (remaining < 0 || !waitForRequests(remaining)) {
                CO_MSG_DEBUG("Unable to find a Vennic daemon on %s (time-out).", host ? host : _scope.c_str());
                return 0;
            }
        }
    }
    if (servers) servers->clear();
    int count = 0;
    CoLockGuard guard(_serversLock);
    for (const VennicDaemonInfo& d : _servers) {
        // The comparison is exact, case included; a null or empty database lets all entries
        // through.
        if (database != nullptr && *database != '\0' && std::strcmp(d.getDatabase(), database) != 0) continue;
        ++count;
        if (servers) servers->push_back(d);
    }
    return count;
}

void VennicMulticastClient::fetchServerList(const VennicDaemonInfo& daemon, const char* database)
{
    VennicServerId id = daemon.getServerId();
    if (verboseLevel() > 0) CO_MSG_DEBUG("Vennic Multicast: fetching servers list from '%s'.", id.toString());
    std::string reply = VennicDaemonListFetch::call(id, 5000);
    std::list<VennicDaemonInfo> list;
    P::readDaemonList(reply, list, database);
    if (verboseLevel() > 0)
        CO_MSG_DEBUG("Vennic Multicast: fetched %d servers from '%s'.", static_cast<int>(list.size()), id.toString());
    // These records come by way of another daemon, so there is no sender address to add. addServer
    // merges them, so the daemon already listed is updated and not listed twice.
    for (VennicDaemonInfo& d : list) {
        completeDaemonInfo(d, nullptr);
        addServer(d);
    }
}

bool VennicMulticastClient::resolve(const VennicServerId& id, VennicDaemonInfo& info)
{
    CO_MSG_DEBUG("Resolving VennicServerId( '%s' [%s:%d/%s] )", id.getStorageId(), id.getHostName(), id.getPort(),
                 id.getDatabase());
    CoLockGuard guard(_serversLock);
    // Takes the first match in list order and asks nobody on the network. On failure info is left
    // untouched; requestServer or touchServer can then start a search.
    for (const VennicDaemonInfo& d : _servers) {
        if (!d.matches(id)) continue;
        info = d;
        if (verboseLevel() > 0)
            CO_MSG_DEBUG("Resolved VennicServerId( '%s' [%s:%d/%s] ):\n Display Name: %s\n Storage Id  : %s\n"
                         " Ports       : %u / %u\n Metadata IPs: %s\n Data IPs    : %s",
                         id.getStorageId(), id.getHostName(), id.getPort(), id.getDatabase(), d.getDisplayName(),
                         d.getStorageId(), static_cast<unsigned>(d.getNodePort()),
                         static_cast<unsigned>(d.getFramePort()), ipList(d, false).c_str(),
                         ipList(d, true).c_str());
        return true;
    }
    CO_MSG_DEBUG("Unable to resolve VennicServerId( '%s' [%s:%d/%s] )", id.getStorageId(), id.getHostName(),
                 id.getPort(), id.getDatabase());
    if (verboseLevel() > 0)
        for (const VennicDaemonInfo& d : _servers)
            CO_MSG_DEBUG("Candidate on %s: '%s'", d.getDisplayName(), d.getStorageId());
    return false;
}

bool VennicMulticastClient::wakeThread()
{
    if (_controlPipe[0] < 0 || _controlPipe[1] < 0) return false;
    // EAGAIN means the pipe is full, so a wake-up is already waiting and the call counts as a
    // success.
    if (::write(_controlPipe[1], "\n", 1) != 1 && errno != EAGAIN) {
        CO_MSG_WARNING("Could not write on control pipe: %s", std::strerror(errno));
        return false;
    }
    return true;
}

void VennicMulticastClient::stopThread()
{
    if (_thread == nullptr) return;
    // Set before the wake-up: a thread woken earlier would find the flag still false and go back
    // to a poll that may last up to an hour.
    _stop.store(true);
    if (wakeThread()) {
        // The pipe is closed only after the thread has ended, because its poll uses the descriptor
        // and a closed number could be given to another file.
        _thread->wait();
        ::close(_controlPipe[0]);
        ::close(_controlPipe[1]);
        _controlPipe[0] = _controlPipe[1] = -1;
    } else {
        // Without a wake-up a plain wait could last as long as the current poll, so the thread is
        // cancelled instead.
        _thread->cancel();
    }
    delete _thread;
    _thread = nullptr;
}

void VennicMulticastClient::Observer::callback(int event, const CoNetworkInterface* itf)
{
    if (itf == nullptr) return;
    uint32_t attrs = itf->getAttributes();
    // Discovery works on IPv4 multicast, so other interfaces get no socket and their removal needs
    // no action.
    if ((attrs & CoNetworkInterface::IPV6) || !(attrs & CoNetworkInterface::MULTICAST)) return;
    bool added = false, wake = false;
    {
        CoLockGuard guard(_client->_privateSocketsLock);
        if (event == Vennic::CoNetworkDispatcher::ADDED) {
            if (verboseLevel() > 0) CO_MSG_DEBUG("Vennic Multicast: start multicasting on '%s'", itf->getName());
            try {
                _client->_privateSockets.push_back(
                    new PrivateSocket(*itf, _client->_port, _client->_scope.c_str(), _client->_ttl));
                added = true;
            } catch (const CoException& e) {
                CO_MSG_ERROR("Could not bind private multicast socket on '%s' '%s:%u/%s/%u': %s", itf->getName(),
                             itf->getAddress(), _client->_port, _client->_scope.c_str(), _client->_ttl, e.what());
            }
        } else if (event == Vennic::CoNetworkDispatcher::REMOVED) {
            for (PrivateSocket* ps : _client->_privateSockets) {
                // Skips entries already marked, so when an interface goes, returns and goes again
                // before the thread has cleaned up, the newer socket is the one marked.
                if (!ps->dropped && ps->interface == *itf) {
                    if (verboseLevel() > 0)
                        CO_MSG_DEBUG("Vennic Multicast: drop multicasting on '%s'", itf->getName());
                    // Marked and not deleted, since the thread may be polling this socket right
                    // now. The wake-up below makes it rebuild its list, and it deletes the socket
                    // there.
                    ps->dropped = true;
                    break;
                }
            }
            wake = true;
        }
    }
    if (wake) _client->wakeThread();
    // Sent after the lock is released, because sendRequest takes _privateSocketsLock itself. It
    // asks the network that has just become reachable for its daemons without waiting for the next
    // resync.
    if (added) _client->broadcastDiscoveryRequest(nullptr);
}
