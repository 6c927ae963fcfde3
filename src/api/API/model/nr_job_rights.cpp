/*
 * Decides who made a job, who owns it and who is an administrator, and words the log lines about
 * peers. When a job is created, the requester is copied into a CreatorFacts, which JobCreations
 * keeps by handle and also writes to a small text file in the job's folder. After a restart, load
 * fills the table again from those files. Ownership questions go to the stored facts where there
 * are some, and otherwise compare the requester's name with the job's user. The table is shared
 * between threads, so its methods take one mutex, and file work is done outside it.
 */
#include "nr_job_rights.h"

#include "nr_api_log.h"
#include "nr_peer_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

namespace qvRights {

const std::string& Requester::newJobUser() const
{
    // A claimed name is used only when it counts; otherwise the verified name applies, and a peer
    // without one gets the anonymous user. The result is a reference, so it must not outlive the
    // string behind it.
    if (claimCounts)
        return claimedName;
    return verifiedName.empty() ? anonymousUser : verifiedName;
}

// Splits at commas, trims blanks and tabs and drops items with nothing left: "a, ,b " gives "a"
// and "b". The last item has no comma, so the end of the text stands in for it, and start then
// passes the size and ends the loop.
std::vector<std::string> TrustSettings::splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = text.substr(start, comma - start);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        if (first != std::string::npos)
            items.push_back(item.substr(first, last - first + 1));
        start = comma + 1;
    }
    return items;
}

bool TrustSettings::claimCounts(const std::string& verifiedName, const std::string& peerAddress) const
{
    auto listed = [](const std::vector<std::string>& list, const std::string& value) {
        // An empty value does not match even an empty list entry, so a peer without a verified
        // name is not taken for a trusted account. Either list is enough, and texts are compared
        // exactly.
        return !value.empty() && std::find(list.begin(), list.end(), value) != list.end();
    };
    return listed(trustedProxyUsers, verifiedName) || listed(trustedClientHosts, peerAddress);
}

// Each of the three openings leaves a parenthesis open for the claim to follow, and ") at " closes
// it. For example: account 'build' (uid 1000, claims 'render') at an unknown address.
std::string describe(const Requester& requester)
{
    std::string text;
    if (!requester.verifiedName.empty())
        text = "account '" + requester.verifiedName + "' (uid " + std::to_string(requester.uid);
    else if (requester.hasUid)
        text = "account uid " + std::to_string(requester.uid) + " (no name";
    else
        text = "an unverified peer (no local account";
    if (!requester.claimedName.empty() && requester.claimedName != requester.verifiedName)
        text += ", claims '" + requester.claimedName + "'" + (requester.claimCounts ? " as trusted" : "");
    text += ") at " + (requester.peerAddress.empty() ? std::string("an unknown address") : requester.peerAddress);
    return text;
}

std::string peerKey(const Requester& requester)
{
    // Local peers may share one address, so their uid tells them apart; others are known by
    // address. A claim joins the key only when it counts, as several users can arrive through one
    // trusted account. A claim that does not count leaves the key as it is.
    std::string key = requester.local && requester.hasUid ? "uid " + std::to_string(requester.uid)
                                                          : plainAddress(requester.peerAddress);
    if (requester.claimCounts && !requester.claimedName.empty())
        key += " as '" + requester.claimedName + "'";
    return key;
}

void logRefusal(const Requester& requester, const std::string& what)
{
    // A named object, so that it lives until the function returns and covers the log call below.
    nrPeerLogScope lines(peerKey(requester));
    nrSysLog::GlobalLog(NRLOG_WARNING, "Refused: %s may not %s", describe(requester).c_str(), what.c_str());
}

void logClaim(const Requester& requester, const char* port)
{
    // Nothing to report when the claim is accepted, absent or the same as the verified name.
    if (requester.claimCounts || requester.claimedName.empty() || requester.claimedName == requester.verifiedName)
        return;
    // A peer can log in over and over: these lines are its own tally (a
    // request the claim would have allowed is refused on a line of its
    // own).
    nrPeerLogScope lines(requester.peerAddress);
    nrSysLog::GlobalLog(NRLOG_WARNING, "Login on the %s port: the claimed user '%s' is not taken; %s", port,
                        requester.claimedName.c_str(), describe(requester).c_str());
}

// Turns an IPv4 address in its IPv6-mapped form into the plain dotted form, so both spellings of a
// peer compare equal. The dot is required because the same prefix can be followed by hexadecimal
// groups, which are left alone.
std::string plainAddress(const std::string& address)
{
    static const std::string mapped = "::ffff:";
    if (address.size() > mapped.size() && strncasecmp(address.c_str(), mapped.c_str(), mapped.size()) == 0 &&
        address.find('.') != std::string::npos)
        return address.substr(mapped.size());
    return address;
}

namespace {

// Keeps a value on one line of the facts file: a newline becomes %0A, and "a%b" becomes "a%25b" so
// that it can be turned back. An equals sign needs no escape, since parse splits at the first one.
std::string escaped(const std::string& value)
{
    std::string out;
    // Unsigned, or bytes of 0x80 and above could turn negative, pass the test below 0x20 and be
    // escaped.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool unescaped(const std::string& value, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // Two hexadecimal digits must follow the percent sign; "%0" at the end of the value is
        // refused. On failure out holds the part decoded so far.
        if (i + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(value[i + 2])))
            return false;
        out += static_cast<char>(std::strtoul(value.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
    }
    return true;
}

bool readSmallFile(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buffer[4096];
    text.clear();
    ssize_t n;
    // Stops at the end of the file, on an error, or when more data arrives with 65536 bytes
    // already held. Only the first leaves n at 0, so an oversized file is refused rather than cut
    // short.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n == 0;
}

// Writes to a neighbouring file and renames it over the target, so a reader finds either the old
// text or the complete new one. A short write counts as failure, as does an error reported by
// close; the old file then stays and the temporary one is removed.
bool writeFileAtomically(const std::string& path, const std::string& text)
{
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Copies the values, so the facts stay valid after the connection is gone. The claim is kept even
// when it does not count, because madeBy can compare it.
CreatorFacts CreatorFacts::of(const Requester& requester)
{
    CreatorFacts f;
    f.user = requester.newJobUser();
    f.claim = requester.claimedName;
    f.verified = requester.verifiedName;
    f.hasUid = requester.hasUid;
    f.uid = requester.uid;
    f.address = requester.peerAddress;
    f.counted = requester.claimCounts;
    return f;
}

// Writes one "key=value" line for each of the six keys that parse insists on. A missing uid is
// written as an empty value, which keeps it distinct from uid 0.
std::string CreatorFacts::text() const
{
    return "user=" + escaped(user) + "\nclaim=" + escaped(claim) + "\nverified=" + escaped(verified) +
           "\nuid=" + (hasUid ? std::to_string(uid) : std::string()) + "\naddress=" + escaped(address) +
           "\ncounted=" + (counted ? "1" : "0") + "\n";
}

// Lines without an equals sign and unknown keys are ignored, and the first of two equal keys wins
// because emplace does not replace. The caller's facts are assigned only at the end, so a failure
// leaves them untouched.
bool CreatorFacts::parse(const std::string& text, CreatorFacts& facts)
{
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos)
            values.emplace(line.substr(0, equals), line.substr(equals + 1));
        start = end + 1;
    }
    CreatorFacts f;
    for (const char* key : {"user", "claim", "verified", "uid", "address", "counted"})
        if (values.find(key) == values.end())
            return false;
    if (!unescaped(values["user"], f.user) || !unescaped(values["claim"], f.claim) ||
        !unescaped(values["verified"], f.verified) || !unescaped(values["address"], f.address))
        return false;
    const std::string& uid = values["uid"];
    if (!uid.empty()) {
        // strtoull would accept a sign or leading blanks, so only digits may pass. Ten digits
        // cannot overflow unsigned long long, but they can exceed a 32-bit uid_t: 4294967296 is
        // refused by the next test.
        if (uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10)
            return false;
        const unsigned long long n = std::strtoull(uid.c_str(), nullptr, 10);
        if (n > static_cast<uid_t>(-1))
            return false;
        f.hasUid = true;
        f.uid = static_cast<uid_t>(n);
    }
    if (values["counted"] != "0" && values["counted"] != "1")
        return false;
    f.counted = values["counted"] == "1";
    facts = f;
    return true;
}

// Compares the connection rather than the job's user name: the address must be known and equal,
// then the claim if asked for, then the uid if the maker had one.
bool CreatorFacts::madeBy(const Requester& requester, bool withClaim) const
{
    if (requester.peerAddress.empty() || requester.peerAddress != address)
        return false;
    if (withClaim && requester.claimedName != claim)
        return false;
    if (hasUid)
        return requester.hasUid && requester.uid == uid;
    // An unverified maker from this host has no uid to be known by.
    return !requester.local;
}

// When named() is false, the connection has to match, claim included. Otherwise the rights name
// must equal jobUser; an empty name or a null jobUser owns nothing.
bool CreatorFacts::ownedBy(const Requester& requester, const char* jobUser) const
{
    if (!named())
        return madeBy(requester, true);
    const std::string& name = requester.rightsName();
    return !name.empty() && jobUser && name == jobUser;
}

namespace {

std::string withSlash(const std::string& folder)
{
    // An empty folder stays empty; adding the slash would turn it into the root directory.
    return folder.empty() || folder.back() == '/' ? folder : folder + '/';
}

}  // namespace

bool CreatorFacts::writeTo(const std::string& folder) const
{
    return writeFileAtomically(withSlash(folder) + JobCreations::kFileName, text());
}

bool CreatorFacts::readFrom(const std::string& folder, CreatorFacts& facts)
{
    std::string text;
    return readSmallFile(withSlash(folder) + JobCreations::kFileName, text) && parse(text, facts);
}

// Replaces an earlier entry with the same handle and starts it as unfinished. The file is written
// after the lock is released, so a slow disk does not hold up other threads. False means that the
// file could not be written; the entry in memory exists regardless.
bool JobCreations::remember(unsigned int handle, const Requester& requester, const std::string& folder,
                            Clock::time_point when)
{
    const CreatorFacts facts = CreatorFacts::of(requester);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_[handle] = Creation{facts, when, std::nullopt, false};
    }
    return folder.empty() || facts.writeTo(folder);
}

// A folder that cannot be opened gives an empty list, the same as an empty one. Names come in the
// order readdir returns them.
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::vector<std::pair<unsigned int, std::string>> jobFolders(const std::string& jobDir)
{
    std::vector<std::pair<unsigned int, std::string>> folders;
    for (const std::string& name : folderEntries(jobDir)) {
        // Eight hexadecimal digits and a blank.
        if (name.size() < 10 || name[8] != ' ' ||
            name.substr(0, 8).find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
            continue;
        // The digits are the job's handle: a folder named "0000002A scene" gives 42. Eight digits
        // fit exactly into 32 bits.
        folders.emplace_back(static_cast<unsigned int>(std::strtoul(name.substr(0, 8).c_str(), nullptr, 16)), name);
    }
    return folders;
}

int JobCreations::load(const std::string& jobDir)
{
    const std::string base = withSlash(jobDir);
    int read = 0;
    const Clock::time_point now = Clock::now();
    // Not recent: a fetch of such a job does not wait for it to appear.
    const Clock::time_point longAgo = Clock::time_point();
    for (const auto& [handle, name] : jobFolders(base)) {
        CreatorFacts facts;
        if (!CreatorFacts::readFrom(base + name, facts))
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // An entry already in memory is kept, since emplace does not replace it. The maker counts
        // as gone from now on, so the waiting time in makersGone starts with the load and not with
        // its first pass.
        jobs_.emplace(handle, Creation{facts, longAgo, now, false});
        ++read;
    }
    return read;
}

void JobCreations::forget(unsigned int handle)
{
    // Only the entry in memory is removed; the facts file is not touched.
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.erase(handle);
}

bool JobCreations::createdWithin(unsigned int handle, Clock::duration window) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(handle);
    return it != jobs_.end() && Clock::now() - it->second.when <= window;
}

std::optional<CreatorFacts> JobCreations::facts(unsigned int handle) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(handle);
    if (it == jobs_.end())
        return std::nullopt;
    // Returned as a copy, which stays usable after the lock is released and the entry changes.
    return it->second.facts;
}

std::vector<unsigned int> JobCreations::handles() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<unsigned int> out;
    for (const auto& [handle, creation] : jobs_)
        out.push_back(handle);
    return out;
}

// Meant to be called repeatedly with the requesters now connected. The first pass that misses a
// maker only notes the time, and a return clears it. With a wait of 60 seconds, a maker missed at
// 0 is not due at 30 but is at 60, and the handle is reported again on later passes until the job
// is finished, forgotten or its maker is back.
std::vector<unsigned int> JobCreations::makersGone(const std::vector<Requester>& live, Clock::duration after,
                                                   Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<unsigned int> due;
    for (auto& [handle, creation] : jobs_) {
        if (creation.finished)
            continue;
        // A plain reference: clang does not let a lambda capture a structured binding.
        const CreatorFacts& facts = creation.facts;
        const bool present = std::any_of(live.begin(), live.end(),
                                         [&](const Requester& r) { return facts.ownedBy(r, facts.user.c_str()); });
        if (present) {
            creation.goneSince.reset();
        } else if (!creation.goneSince) {
            creation.goneSince = now;
        } else if (now - *creation.goneSince >= after) {
            due.push_back(handle);
        }
    }
    return due;
}

void JobCreations::markFinished(unsigned int handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(handle);
    // The entry stays, so ownership can still be answered; makersGone just skips it. An unknown
    // handle is ignored.
    if (it != jobs_.end())
        it->second.finished = true;
}

bool JobCreations::createdByPeer(unsigned int handle, const Requester& requester) const
{
    // facts takes the mutex itself, so it must not be held here; std::mutex cannot be locked twice
    // by one thread.
    const std::optional<CreatorFacts> f = facts(handle);
    return f && f->madeBy(requester, false);
}

bool isAdministrator(const Requester& requester, const std::vector<std::string>& administrators)
{
    const std::string& name = requester.rightsName();
    // An empty name is refused first, so an empty entry in the list gives no one these rights.
    return !name.empty() && std::find(administrators.begin(), administrators.end(), name) != administrators.end();
}

bool ownsJob(const Requester& requester, const char* jobUser, const std::optional<CreatorFacts>& facts)
{
    // Stored facts decide alone: if they say no, the name comparison below is not tried as a
    // second chance.
    if (facts)
        return facts->ownedBy(requester, jobUser);
    const std::string& name = requester.rightsName();
    return !name.empty() && jobUser && name == jobUser;
}

bool ownsJob(const Requester& requester, const char* jobUser, unsigned int handle, const JobCreations* creations)
{
    // Without a table the question falls back to the job's user name, as it does for a handle the
    // table does not know.
    return ownsJob(requester, jobUser, creations ? creations->facts(handle) : std::nullopt);
}

bool ownerOrAdministrator(const Requester& requester, const char* jobUser, const std::optional<CreatorFacts>& facts,
                          const std::vector<std::string>& administrators)
{
    return ownsJob(requester, jobUser, facts) || isAdministrator(requester, administrators);
}

}  // namespace qvRights
