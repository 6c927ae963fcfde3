// Who is asking, and what they may do. The client's login names a user (a
// claim); the server context verifies the peer's address and, for a local
// peer, the uid that owns its socket. Rights go by the verified facts:
//
// - A claim counts when the peer's verified account is listed in
//   [Security] TrustedProxyUsers or its address in [Security]
//   TrustedClientHosts of "vennic.cfg" (both empty by default).
// - The name whose rights count is the claim when it counts, else the
//   verified name. Administrators are those names listed in qvAdminUsers.
// - An uncounted claim gives owner rights only over jobs that the same claim
//   created from the same peer address (the node server remembers them),
//   never administrator rights.
// - A new job carries the claim when it counts, else the verified name,
//   else the claim.
//
// Thread contract: Requester is a value. JobCreations is locked inside: the
// request thread adds and the frame server's thread reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nrVennic {

struct Requester {
    std::string claimedName;   // the login's user name
    std::string verifiedName;  // the verified account ("" when none)
    std::string peerAddress;   // the verified peer address
    bool hasUid = false;       // a local peer whose socket owner is known
    uid_t uid = 0;
    bool claimCounts = false;  // a trusted proxy account or client host
    std::string claimedHost;   // the login's host name and host UUID
    std::string claimedHostUuid;

    // The name whose owner and administrator rights count ("" when none).
    const std::string& rightsName() const { return claimCounts ? claimedName : verifiedName; }
    // The user a new job of this requester carries.
    const std::string& newJobUser() const;
};

// The trust settings of "vennic.cfg".
struct TrustSettings {
    std::vector<std::string> trustedProxyUsers;
    std::vector<std::string> trustedClientHosts;

    // Comma-separated lists; blanks around items are dropped.
    static std::vector<std::string> splitList(const std::string& text);
    bool claimCounts(const std::string& verifiedName, const std::string& peerAddress) const;
};

// Builds the requester of the client being served from the server
// context's facts and the trust settings.
Requester currentRequester(const TrustSettings& trust);

// A numeric peer address in one form: an IPv4 address seen as an IPv6
// mapped one ("::ffff:a.b.c.d") is written "a.b.c.d".
std::string plainAddress(const std::string& address);

// The jobs this node server created, with who created them from where.
class JobCreations {
public:
    using Clock = std::chrono::steady_clock;
    struct Creation {
        std::string claimedName;
        std::string peerAddress;
        bool hasUid = false;
        uid_t uid = 0;
        Clock::time_point when;
    };

    // `when` is the moment of creation (now, unless a caller knows better).
    void remember(unsigned int handle, const Requester& requester, Clock::time_point when = Clock::now());
    void forget(unsigned int handle);
    // Created by this node server no longer than `window` ago.
    bool createdWithin(unsigned int handle, Clock::duration window) const;
    // The same claim from the same address.
    bool createdByClaim(unsigned int handle, const Requester& requester) const;
    // The same address and, for a local creator, the same uid.
    bool createdByPeer(unsigned int handle, const Requester& requester) const;

private:
    mutable std::mutex mutex_;
    std::map<unsigned int, Creation> jobs_;
};

// An administrator: the name whose rights count is in qvAdminUsers (exact).
bool isAdministrator(const Requester& requester);
// The owner of a job whose user is `jobUser`: the counted name equals it, or
// the job was created by the same uncounted claim from the same address.
bool ownsJob(const Requester& requester, const char* jobUser, unsigned int handle, const JobCreations* creations);
bool ownerOrAdministrator(const Requester& requester, const char* jobUser, unsigned int handle,
                          const JobCreations* creations);

}  // namespace nrVennic
