// Who is asking, and what they may do over jobs: the same rules on the
// manager port and on the node server's ports. A client names a user (a
// claim); the port verifies the peer's address and, for a local peer (an
// address of this host), the uid that owns its live socket. Rights go by the
// verified facts:
//
// - A claim counts when the peer's verified account is listed in
//   [Security] TrustedProxyUsers or its address in [Security]
//   TrustedClientHosts of "vennic.cfg" (both empty by default).
// - A new job carries the claim when it counts, else the verified local
//   name, else [Security] AnonymousUser ("nobody" by default), never an
//   uncounted claim.
// - The owner of a job is the name it carries when that name was verified
//   or counted at its making; a job that carries the anonymous name belongs
//   to the peer that made it (the same address and claim, and for a local
//   maker the same uid: an unverified local maker has none, so no one
//   matches it). Jobs without creator facts (made elsewhere or before they
//   were kept) belong to the name they carry.
// - Administrators are those whose verified or counted name is listed in
//   [Security] QuorvelAdministrators ("root" by default), and they may do
//   everything.
//
// The creator facts of each job live in the file ".creator" of the job's
// folder (a name no attachment push can reach), so rights survive restarts.
//
// Thread contract: Requester is a value. JobCreations is locked inside: the
// request thread adds and the frame server's thread reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvRights {

struct Requester {
    std::string claimedName;   // the login's user name
    std::string verifiedName;  // the verified account ("" when none)
    std::string peerAddress;   // the verified peer address
    bool local = false;        // the address is this host's
    bool hasUid = false;       // a local peer whose socket owner is known
    uid_t uid = 0;
    bool claimCounts = false;  // a trusted proxy account or client host
    std::string claimedHost;   // the login's host name and host UUID
    std::string claimedHostUuid;
    std::string anonymousUser = "nobody";  // what a job carries when no name counts

    // The name whose owner and administrator rights count ("" when none).
    const std::string& rightsName() const { return claimCounts ? claimedName : verifiedName; }
    // The user a new job of this requester carries.
    const std::string& newJobUser() const;
};

// The trust settings of "vennic.cfg" [Security].
struct TrustSettings {
    std::vector<std::string> trustedProxyUsers;
    std::vector<std::string> trustedClientHosts;
    std::string anonymousUser = "nobody";
    std::vector<std::string> administrators{"root"};

    // Comma-separated lists; blanks around items are dropped.
    static std::vector<std::string> splitList(const std::string& text);
    bool claimCounts(const std::string& verifiedName, const std::string& peerAddress) const;
};

// Who asked, as the log names it: the verified account (or that none is
// known), its claim when that differs, and the verified address; e.g.
// "account 'mallory' (uid 1001, claims 'root-x') at 127.0.0.1".
std::string describe(const Requester& requester);
// Logs a refusal of `requester`'s request: "Refused: <describe> may not
// <what>", tallied as the lines of the requester's account (its peer
// key), so that one account's repeated refusals, over any number of
// connections and addresses, fold into a count line (nr_peer_log.h).
void logRefusal(const Requester& requester, const std::string& what);
// Who the requester's log lines are tallied as: a local peer's verified
// uid ("uid N"), else its address; with the claim when it counts (a trusted
// proxy's users are told apart).
std::string peerKey(const Requester& requester);
// Logs a login claim that does not count (a claimed name other than the
// verified account, from neither a trusted proxy account nor a trusted
// host) with the verified account and address; `port` names where it
// came. Tallied as the peer's lines (a peer may log in over and over).
void logClaim(const Requester& requester, const char* port);

// A numeric peer address in one form: an IPv4 address seen as an IPv6
// mapped one ("::ffff:a.b.c.d") is written "a.b.c.d".
std::string plainAddress(const std::string& address);

// The names in a folder ("." and ".." left out; none when it cannot be read).
std::vector<std::string> folderEntries(const std::string& folder);
// The job folders ("%08X name") among them, with their handles.
std::vector<std::pair<unsigned int, std::string>> jobFolders(const std::string& jobDir);

// Who made a job, as they were verified then.
struct CreatorFacts {
    std::string user;      // the name the job carries
    std::string claim;     // the login's claim
    std::string verified;  // the verified local name ("" when none)
    bool hasUid = false;   // the verified local uid
    uid_t uid = 0;
    std::string address;   // the peer address
    bool counted = false;  // the claim counted

    static CreatorFacts of(const Requester& requester);
    // The carried name was verified or counted (else it is the anonymous one).
    bool named() const { return counted || !verified.empty(); }
    // The file's text, one "key=value" line each, values with control
    // characters and '%' written as %XX; read back by parse (false when a
    // required line is missing or malformed).
    std::string text() const;
    static bool parse(const std::string& text, CreatorFacts& facts);
    // The ".creator" file of a job's folder: false when it cannot be
    // written / is missing or malformed.
    bool writeTo(const std::string& folder) const;
    static bool readFrom(const std::string& folder, CreatorFacts& facts);
    // The peer that made the job: same address and, when `withClaim`, the
    // same claim; a local maker also by its uid (none matches an unverified
    // local maker).
    bool madeBy(const Requester& requester, bool withClaim) const;
    // The requester is the job's owner by these facts: by the name the job
    // carries (`jobUser`) when that name was verified or counted, else as
    // the peer that made it.
    bool ownedBy(const Requester& requester, const char* jobUser) const;
};

// The jobs made through the tree, with who made them. Kept in memory and,
// when a folder is given, in the job folder's ".creator" file.
class JobCreations {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* kFileName = ".creator";

    // `folder` is the job's folder ("" keeps the facts in memory only);
    // `when` is the moment of creation (now, unless a caller knows better).
    // False when the file could not be written (the facts are still kept).
    bool remember(unsigned int handle, const Requester& requester, const std::string& folder = "",
                  Clock::time_point when = Clock::now());
    // Reads the facts of every job folder in `jobDir` ("%08X name") that has
    // them; the moment of creation counts as now. The number read.
    int load(const std::string& jobDir);
    void forget(unsigned int handle);
    // Created by this node server no longer than `window` ago.
    bool createdWithin(unsigned int handle, Clock::duration window) const;
    std::optional<CreatorFacts> facts(unsigned int handle) const;
    // The handles with facts.
    std::vector<unsigned int> handles() const;
    // The peer that made the job (see CreatorFacts::madeBy, without the claim).
    bool createdByPeer(unsigned int handle, const Requester& requester) const;

    // Unfinished jobs: the jobs, not yet seen finished, whose maker (as
    // their owner, see CreatorFacts::ownedBy) has had no connection among
    // `live` for `after` or longer. A job read by load counts its maker as
    // gone since then.
    std::vector<unsigned int> makersGone(const std::vector<Requester>& live, Clock::duration after,
                                         Clock::time_point now = Clock::now());
    // The job's making is over (or it is out of reach): never due again.
    void markFinished(unsigned int handle);

private:
    struct Creation {
        CreatorFacts facts;
        Clock::time_point when;
        std::optional<Clock::time_point> goneSince;
        bool finished = false;
    };
    mutable std::mutex mutex_;
    std::map<unsigned int, Creation> jobs_;
};

// An administrator: the name whose rights count is in `administrators` (exact).
bool isAdministrator(const Requester& requester, const std::vector<std::string>& administrators);
// The owner of a job whose user is `jobUser` and whose creator facts are
// `facts` (none: made elsewhere or before they were kept).
bool ownsJob(const Requester& requester, const char* jobUser, const std::optional<CreatorFacts>& facts);
bool ownsJob(const Requester& requester, const char* jobUser, unsigned int handle, const JobCreations* creations);
bool ownerOrAdministrator(const Requester& requester, const char* jobUser, const std::optional<CreatorFacts>& facts,
                          const std::vector<std::string>& administrators);

}  // namespace qvRights
