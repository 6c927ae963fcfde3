/*
 * Lists the host's running network addresses and sorts them into selections for metadata, data and
 * multicast traffic. refresh works under the mutex: it reads the configured names, has
 * updateInterfaces enumerate the addresses and mark the default-route interface, tells observers
 * what changed, then sorts. getInterfaces triggers the first refresh and copies results out; the
 * optional monitor forces a new one on each callback. owned_ holds the objects and the four
 * selections only point into them. Observers are called with the mutex held by the same thread,
 * which is why refresh and Holder ask holdsMutex first.
 */
#include "network/CoNetworkDispatcher.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "network/CoNetlink.h"
#include "network/CoNetworkConfig.h"
#include "osal/CoAssert.h"
#include "threads/CoLockGuard.h"

#include "g_sockops.h"

namespace Vennic {

namespace {

constexpr uint32_t kDefaultSpeed = 1000;
constexpr uint32_t kInfinibandSpeed = 10000;
constexpr int kRouteBufferSize = 8192;
constexpr unsigned kRouteReplyWaitMs = 5000;

std::atomic<uint32_t> s_routeSequence{1};
std::atomic<bool> s_gatewayLogged{false};

bool isLoopback(const CoNetworkDispatcher::Entry& e) {
    return (e.interface->getAttributes() & CoNetworkInterface::LOOPBACK) != 0;
}
bool isGateway(const CoNetworkDispatcher::Entry& e) {
    return (e.interface->getAttributes() & CoNetworkInterface::GATEWAY) != 0;
}

// The shared keys of both orderings; speedLargerFirst tells them apart.
bool entryBefore(const CoNetworkDispatcher::Entry& a, const CoNetworkDispatcher::Entry& b, bool speedLargerFirst) {
    // Place in the configured list decides first; the later keys settle ties, as when no names are
    // configured and each index is 0. Then loopback leads, then speed: a 1000 entry precedes a
    // 10000 one for metadata and follows it for data. Then comes the gateway interface, then the
    // name.
    if (a.index != b.index) return a.index < b.index;
    if (isLoopback(a) != isLoopback(b)) return isLoopback(a);
    const uint32_t sa = a.interface->getSpeed(), sb = b.interface->getSpeed();
    if (sa != sb) return speedLargerFirst ? sa > sb : sa < sb;
    if (isGateway(a) != isGateway(b)) return isGateway(a);
    return std::strcmp(a.interface->getName(), b.interface->getName()) < 0;
}

struct FdCloser {
    int fd;
    ~FdCloser() { gsock::Close(fd); }
};

}  // namespace

// Takes the dispatcher's mutex unless this thread already holds it (a
// callback inside the dispatcher's own refresh).
class CoNetworkDispatcher::Holder {
public:
    // holdsMutex asks about the calling thread, and only that thread stores or clears its own id,
    // so the answer cannot change before the lock is taken. locked_ keeps it for the destructor.
    explicit Holder(const CoNetworkDispatcher& d) : d_(d), locked_(!d.holdsMutex()) {
        if (locked_) d_.mutex_.lock();
    }
    ~Holder() {
        if (locked_) d_.mutex_.unlock();
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

private:
    const CoNetworkDispatcher& d_;
    bool locked_;
};

// ---- entries and orderings

bool CoNetworkDispatcher::Entry::create(Entry& entry, CoNetworkInterface* interface, const Names* names) {
    CO_ASSERT(interface);
    entry.interface = interface;
    entry.index = 0;
    if (names == nullptr || names->empty()) return true;
    // With names {"eth1", "eth0"}, eth1 gets index 0 and eth0 index 1; a name listed twice counts
    // at its first place.
    auto it = std::find(names->begin(), names->end(), std::string(interface->getName()));
    if (it != names->end()) {
        entry.index = static_cast<uint32_t>(it - names->begin());
        return true;
    }
    // Loopback is accepted without being listed. It keeps index 0, ties with the first listed name
    // and, by entryBefore, goes ahead of it.
    return (interface->getAttributes() & CoNetworkInterface::LOOPBACK) != 0;
}

bool CoNetworkDispatcher::metadataSort(const Entry& a, const Entry& b) { return entryBefore(a, b, false); }
bool CoNetworkDispatcher::dataSort(const Entry& a, const Entry& b) { return entryBefore(a, b, true); }

bool CoNetworkDispatcher::ipv4Filter(const CoNetworkInterface& interface) {
    return (interface.getAttributes() & CoNetworkInterface::IPV4) != 0;
}

const char* CoNetworkDispatcher::getStrFromType(int type) {
    switch (type) {
    case ALL: return "all";
    case METADATA: return "metadata";
    case DATA: return "data";
    case MULTICAST: return "multicast";
    default: return "";
    }
}

// Text other than the three names gives ALL, so a misspelt type selects everything instead of
// failing.
CoNetworkDispatcher::Type CoNetworkDispatcher::getTypeFromStr(const char* text) {
    CO_ASSERT(text);
    if (std::strcmp(text, "metadata") == 0) return METADATA;
    if (std::strcmp(text, "data") == 0) return DATA;
    if (std::strcmp(text, "multicast") == 0) return MULTICAST;
    return ALL;
}

// ---- life

CoNetworkDispatcher::Monitor::~Monitor() {
    // Out of the monitor's list before anything of this object goes.
    unregister();
}

void CoNetworkDispatcher::Monitor::callback() {
    CO_ASSERT(_dispatcher);
    // Forced: once initialized_ is set, a plain refresh would return without looking at the system
    // again.
    _dispatcher->refresh(true);
}

CoNetworkDispatcher::CoNetworkDispatcher(bool withMonitor) {
    if (withMonitor) monitor_ = std::make_unique<Monitor>(this);
}

CoNetworkDispatcher::~CoNetworkDispatcher() {
    monitor_.reset();  // waits for a refresh the monitor is running
}

// The pointer is stored, not owned. An observer added from a callback hears nothing of the running
// refresh, which walks a copy made earlier.
void CoNetworkDispatcher::addObserver(Observer* observer) {
    Holder hold(*this);
    observers_.insert(observer);
}

// Outside a callback this waits for a running refresh, so this dispatcher no longer calls the
// observer once it returns.
void CoNetworkDispatcher::removeObserver(Observer* observer) {
    Holder hold(*this);
    observers_.erase(observer);
}

std::string CoNetworkDispatcher::getLastError() const {
    Holder hold(*this);
    return CoLastErrLogger::getLastError();
}

std::vector<CoNetworkDispatcher::Entry>* CoNetworkDispatcher::selection(int type) {
    switch (type) {
    case ALL: return &all_;
    case METADATA: return &metadata_;
    case DATA: return &data_;
    case MULTICAST: return &multicast_;
    default: return nullptr;
    }
}

// ---- refresh

bool CoNetworkDispatcher::refresh(bool force) {
    if (initialized_.load() && !force) return true;
    // From an observer inside this dispatcher's own refresh: that refresh
    // is the one that counts.
    if (holdsMutex()) return true;
    CoLockGuard guard(mutex_);
    if (initialized_.load() && !force) return true;
    // From here on this thread counts as the holder, so callbacks may use getInterfaces or the
    // observer methods without locking twice. The release object below is declared after guard and
    // so clears the id before the mutex is freed.
    holder_.store(std::this_thread::get_id());
    struct Release {
        std::atomic<std::thread::id>& h;
        ~Release() { h.store(std::thread::id()); }
    } release{holder_};

    // The old interfaces live until the end, for the observers' diff.
    std::vector<std::unique_ptr<CoNetworkInterface>> old;
    // Entries in the four lists point at the objects in owned_, so all four are cleared along with
    // it.
    old.swap(owned_);
    all_.clear();
    metadata_.clear();
    data_.clear();
    multicast_.clear();

    CoNetworkConfig& config = CoNetworkConfig::getInstance();
    Names metadataNames, dataNames, multicastNames;
    if (!config.getMetadataInterfaces(metadataNames) || !config.getDataInterfaces(dataNames) ||
        !config.getMulticastInterfaces(multicastNames)) {
        config.copyLastErrorTo(*this);
        return false;
    }
    if (!updateInterfaces(metadataNames, dataNames, multicastNames)) return false;

    if (!observers_.empty()) {
        // A copy, so that callbacks may change the set; an observer removed
        // meanwhile is not called any more.
        const std::vector<Observer*> observers(observers_.begin(), observers_.end());
        auto notify = [&](int event, const CoNetworkInterface* interface) {
            for (Observer* o : observers)
                if (observers_.count(o) != 0) o->callback(event, interface);
        };
        // Interfaces are compared by value, since each refresh makes new objects. One that no
        // longer compares equal shows up as REMOVED with the old object and later as ADDED with
        // the new; on a first refresh everything is ADDED. The REMOVED object dies when refresh
        // returns, so an observer must not keep the pointer.
        for (const auto& was : old) {
            const bool kept = std::any_of(owned_.begin(), owned_.end(), [&](const auto& now) { return *now == *was; });
            if (!kept) notify(REMOVED, was.get());
        }
        for (const auto& now : owned_) {
            const bool known = std::any_of(old.begin(), old.end(), [&](const auto& was) { return *was == *now; });
            if (!known) notify(ADDED, now.get());
        }
    }

    std::sort(metadata_.begin(), metadata_.end(), &metadataSort);
    std::sort(data_.begin(), data_.end(), &dataSort);
    std::sort(multicast_.begin(), multicast_.end(), &metadataSort);

    // Looks for configured names that got no entry. The multicast selection holds only
    // multicast-capable interfaces, so a listed one that is up but lacks IFF_MULTICAST is reported
    // too.
    struct Check {
        const char* label;
        const Names& names;
        const std::vector<Entry>& selected;
    } checks[] = {{"Metadata", metadataNames, metadata_}, {"Data", dataNames, data_}, {"Multicast", multicastNames, multicast_}};
    for (const Check& c : checks)
        for (const std::string& name : c.names) {
            const bool found = std::any_of(c.selected.begin(), c.selected.end(),
                                           [&](const Entry& e) { return name == e.interface->getName(); });
            if (!found) CO_MSG_WARNING("%s interface '%s' is invalid or down", c.label, name.c_str());
        }
    // Set last, so until one refresh has gone through, each getInterfaces call tries again.
    initialized_.store(true);
    return true;
}

bool CoNetworkDispatcher::getInterfaces(std::vector<CoNetworkInterface>& out, int type, const Filter& filter) {
    CO_ASSERT(type >= ALL && type <= MULTICAST);
    if (!refresh(false)) return false;
    // Outside a callback refresh has released the mutex, so it is taken again for the copying.
    // Copies are handed out because the next refresh replaces the objects.
    Holder hold(*this);
    out.clear();
    for (const Entry& e : *selection(type))
        if (!filter || filter(*e.interface)) out.push_back(*e.interface);
    return true;
}

// ---- enumeration

bool CoNetworkDispatcher::updateInterfaces(const Names& metadataNames, const Names& dataNames,
                                           const Names& multicastNames) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        CO_LAST_ERROR(*this, "%s", std::strerror(errno));
        return false;
    }
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> release(list, &::freeifaddrs);
    const std::string gateway = getDefaultRouteInterfaces();

    // getifaddrs lists one item per address, so an interface with an IPv4 and an IPv6 address
    // becomes two objects of the same name.
    for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        const unsigned flags = item->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0) continue;
        if (item->ifa_addr == nullptr || item->ifa_netmask == nullptr || item->ifa_name == nullptr) continue;
        uint32_t attributes = (flags & IFF_LOOPBACK) ? CoNetworkInterface::LOOPBACK : CoNetworkInterface::NONE;
        const int family = item->ifa_addr->sa_family;
        if (family == AF_INET && item->ifa_netmask->sa_family == AF_INET)
            attributes |= CoNetworkInterface::IPV4;
        else if (family == AF_INET6 && item->ifa_netmask->sa_family == AF_INET6)
            attributes |= CoNetworkInterface::IPV6;
        else
            continue;
        const std::string name = item->ifa_name;
        if ((flags & IFF_MULTICAST) &&
            (multicastNames.empty() || std::find(multicastNames.begin(), multicastNames.end(), name) != multicastNames.end()))
            attributes |= CoNetworkInterface::MULTICAST;
        // Matched by name, so all addresses of the default-route interface carry the mark, the
        // IPv6 ones included.
        if (!gateway.empty() && name == gateway) attributes |= CoNetworkInterface::GATEWAY;

        const socklen_t length = gsock::AddrLen(family);
        char address[NI_MAXHOST] = {}, netmask[NI_MAXHOST] = {};
        int rc = ::getnameinfo(item->ifa_addr, length, address, 46, nullptr, 0, NI_NUMERICHOST);
        if (rc == 0) rc = ::getnameinfo(item->ifa_netmask, length, netmask, 46, nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            CO_MSG_ERROR("%s", ::gai_strerror(rc));
            continue;
        }
        // The speed is inferred from the name, not measured: "ib0" gets 10000, "eth0" gets 1000.
        const uint32_t speed = name.compare(0, 2, "ib") == 0 ? kInfinibandSpeed : kDefaultSpeed;
        owned_.push_back(std::make_unique<CoNetworkInterface>(name.c_str(), attributes, address, netmask, speed));
        CoNetworkInterface* interface = owned_.back().get();
        all_.push_back(Entry{interface, 0});
        Entry entry;
        if (Entry::create(entry, interface, &dataNames)) data_.push_back(entry);
        if (Entry::create(entry, interface, &metadataNames)) metadata_.push_back(entry);
        // Asking for the attribute first keeps out an unlisted loopback, which create alone would
        // accept: when multicast names are configured, it lacks MULTICAST.
        if ((attributes & CoNetworkInterface::MULTICAST) && Entry::create(entry, interface, &multicastNames))
            multicast_.push_back(entry);
    }
    return true;
}

// ---- the default-route query

std::string CoNetworkDispatcher::getDefaultRouteInterfaces() {
    const int fd = netlink::openRoute(SOCK_DGRAM);
    if (fd < 0) {
        CO_MSG_ERROR("Could not create netlink socket: %s", std::strerror(errno));
        return std::string();
    }
    FdCloser closer{fd};

    // The zeroed rtmsg names no address family, so routes of other families may come back too and
    // are passed over in the visitor.
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    static_assert(sizeof(request) == 28, "a route dump request is 28 bytes");
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = s_routeSequence.fetch_add(1);
    request.header.nlmsg_pid = static_cast<uint32_t>(::getpid());
    sockaddr_storage kernel{};
    kernel.ss_family = AF_NETLINK;
    if (gsock::SendTo(fd, &request, sizeof(request), 0, kernel, sizeof(sockaddr_nl)) < 0) {
        CO_MSG_ERROR("Could not send on netlink socket: %s", std::strerror(errno));
        return std::string();
    }

    alignas(nlmsghdr) unsigned char buffer[kRouteBufferSize];
    for (;;) {
        std::memset(buffer, 0, sizeof(buffer));
        const int ready = gsock::WaitReady(fd, true, false, kRouteReplyWaitMs);
        // Gives a timeout a readable reason in the message below; the -1 then takes the same path
        // as a failed receive.
        if (ready == 0) errno = ETIMEDOUT;
        if (ready < 0 && errno == EINTR) continue;
        const ssize_t n = ready > 0 ? netlink::receiveFromKernel(fd, buffer, sizeof(buffer), 0) : -1;
        // Nothing usable came, such as a datagram from another process; the next wait gets the
        // full time again.
        if (n == 0) continue;
        if (n < 0) {
            CO_MSG_ERROR("Could not receive from netlink: %s", std::strerror(errno));
            return std::string();
        }
        // forEachMessage would just stop at a bad first header, leaving outcome at MORE and the
        // loop waiting for more data; checking here ends the query at once.
        nlmsghdr first{};
        if (static_cast<size_t>(n) >= sizeof(first)) std::memcpy(&first, buffer, sizeof(first));
        if (static_cast<size_t>(n) < sizeof(first) || first.nlmsg_len < sizeof(first) ||
            first.nlmsg_len > static_cast<size_t>(n)) {
            CO_MSG_ERROR("Invalid netlink reply received");
            CO_MSG_DEBUG("No default gateway found");
            return std::string();
        }

        enum { MORE, NONE, FAILED, FOUND } outcome = MORE;
        std::string name;
        netlink::forEachMessage(buffer, static_cast<size_t>(n), [&](const netlink::Message& m) {
            if (m.type == NLMSG_DONE) {
                outcome = NONE;
                return false;
            }
            if (m.type == NLMSG_ERROR) {
                int32_t error = 0;
                if (m.length >= netlink::HEADER_SIZE + sizeof(error))
                    std::memcpy(&error, m.data + netlink::HEADER_SIZE, sizeof(error));
                // Zero is a plain acknowledgement. Otherwise the kernel sends a negative errno, so
                // -error is what strerror expects.
                if (error == 0) return true;
                CO_MSG_ERROR("Error parsing/receiving netlink reply: %s", std::strerror(-error));
                outcome = FAILED;
                return false;
            }
            // 16 bytes of header plus 12 of rtmsg, so the attributes start at byte 28.
            const size_t start = NLMSG_LENGTH(sizeof(rtmsg));
            if (m.length < start) return true;
            rtmsg route{};
            std::memcpy(&route, m.data + netlink::HEADER_SIZE, sizeof(route));
            if (route.rtm_family != AF_INET || route.rtm_table != RT_TABLE_MAIN) return true;
            bool hasDestination = false;
            char ifName[IF_NAMESIZE] = {};
            netlink::forEachAttribute(m.data + start, m.length - start,
                                      [&](uint16_t type, const unsigned char* payload, size_t length) {
                                          if (type == RTA_DST) hasDestination = true;
                                          if (type == RTA_OIF && length >= sizeof(int)) {
                                              int index = 0;
                                              std::memcpy(&index, payload, sizeof(index));
                                              if (::if_indextoname(static_cast<unsigned>(index), ifName) == nullptr)
                                                  ifName[0] = '\0';
                                          }
                                      });
            // A route without RTA_DST is a default route, and the first one in the main table
            // wins. Without a resolvable RTA_OIF its name is empty, which updateInterfaces treats
            // as no gateway.
            if (hasDestination) return true;
            name = ifName;
            outcome = FOUND;
            return false;
        });
        if (outcome == NONE) {
            CO_MSG_DEBUG("No default gateway found");
            return std::string();
        }
        if (outcome == FAILED) return std::string();
        // Part of the dump may still be unread; it goes with the socket, which serves this one
        // query.
        if (outcome == FOUND) {
            // exchange lets just the first hit in the process log, whichever dispatcher finds it.
            if (!s_gatewayLogged.exchange(true)) CO_MSG_DEBUG("Using default gateway: %s", name.c_str());
            return name;
        }
    }
}

}  // namespace Vennic
