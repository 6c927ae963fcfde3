#include "VennicSessionLimits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "g_sockops.h"
#include "loggerBase/CoMsg.h"

namespace VennicSessionLimits {

namespace {

std::atomic<bool> fullLogged{false};

// A whole decimal number in [low, MAX_SETTING], blanks around it allowed.
bool readSetting(const Vennic::CoConfigFileReader& cfg, const char* key, int low, int& value)
{
    std::string text;
    if (!cfg.getString("Security", key, text, "")) return false;
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    std::string digits = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    bool ok = !digits.empty() && digits.size() <= 7;
    for (char c : digits) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    long v = ok ? std::strtol(digits.c_str(), nullptr, 10) : -1;
    if (!ok || v < low || v > MAX_SETTING) {
        CO_MSG_WARNING("Invalid [Security] %s '%s' (allowed: %d to %d); the default holds", key, text.c_str(), low,
                       MAX_SETTING);
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

std::string addressText(const sockaddr_storage& peer)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

gSessionShare& sessions()
{
    static gSessionShare* share = new gSessionShare();  // kept for the process
    return *share;
}

int defaultTotal()
{
    long open = sysconf(_SC_OPEN_MAX);
    long quarter = open > 0 ? open / 4 : 256;
    return quarter < 1 ? 1 : quarter > MAX_SETTING ? MAX_SETTING : static_cast<int>(quarter);
}

void configure(const Vennic::CoConfigFileReader& cfg)
{
    int total = defaultTotal();
    int perAddress = DEFAULT_PER_ADDRESS;
    readSetting(cfg, "MaxSessions", 1, total);
    readSetting(cfg, "MaxSessionsPerAddress", 0, perAddress);
    sessions().SetLimits(perAddress, total);
    CO_MSG_NOTICE("Node and frame connections: %d at once, %d per address%s.", total, perAddress,
                  perAddress == 0 ? " (no share)" : "");
}

bool admit(int fd, bool socketFile, gSessionShare::Ticket& ticket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (!socketFile && gsock::GetPeerName(fd, &peer, &length) != 0) peer.ss_family = AF_UNSPEC;
    const bool countAddress = !socketFile && (peer.ss_family == AF_INET || peer.ss_family == AF_INET6);
    gSessionShare& share = sessions();
    gSessionShare::Outcome outcome = share.Take(peer, countAddress, ticket);
    // The process's own links are not held to an address's share (looked
    // for only when the share is full: the look-up reads every descriptor).
    if ((outcome == gSessionShare::Refused || outcome == gSessionShare::RefusedFirst) &&
        gsock::PeerIsThisProcess(fd))
        outcome = share.Take(peer, false, ticket);
    switch (outcome) {
    case gSessionShare::Taken:
        fullLogged = false;
        return true;
    case gSessionShare::RefusedFirst:
        CO_MSG_WARNING("Refusing connection from %s: it holds its %d connections", addressText(peer).c_str(),
                       share.Limit());
        break;
    case gSessionShare::Refused:
        CO_MSG_DEBUG("Refusing connection from %s: it holds its %d connections", addressText(peer).c_str(),
                     share.Limit());
        break;
    case gSessionShare::Full:
        if (!fullLogged.exchange(true))
            CO_MSG_WARNING("Refusing connection from %s: all %d connections are taken",
                           socketFile ? "a local socket" : addressText(peer).c_str(), share.TotalLimit());
        break;
    }
    gsock::RefuseWithLine(fd, BUSY_LINE);
    return false;
}

}  // namespace VennicSessionLimits
