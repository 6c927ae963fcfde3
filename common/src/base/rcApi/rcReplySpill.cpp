/*
 * Stores byte ranges in a nameless file and charges each to an account in a tally shared by the
 * process. put charges first, writes at end_ and fills in the region only when everything is
 * written; take and release punch the range out and return the charge. end_ moves only forward
 * while bytes are held, so live regions never overlap, and it returns to 0 once held_ is zero and
 * the file has been truncated.
 */
#include "rcApi/rcReplySpill.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "osal/CoUtil.h"

namespace Vennic {

namespace {

// What each account holds in the spills of the process.
std::mutex& sharesLock = *new std::mutex;
// Neither the lock nor the map is ever deleted, so both still exist while static objects are
// destroyed at exit. An account keeps an entry only while it holds bytes.
std::map<std::string, uint64_t>& shares = *new std::map<std::string, uint64_t>;

}  // namespace

uint64_t rcReplySpill::heldBy(const std::string& account)
{
    std::lock_guard<std::mutex> hold(sharesLock);
    auto it = shares.find(account);
    return it == shares.end() ? 0 : it->second;
}

bool rcReplySpill::takeShare(const std::string& account, uint64_t length)
{
    // The room the file system has now, beside what the account holds.
    struct statvfs fs;
    // If this query fails, only ACCOUNT_LIMIT bounds the account.
    const bool known = ::fstatvfs(fd_, &fs) == 0;
    const uint64_t available = known ? uint64_t(fs.f_bavail) * fs.f_frsize : 0;
    std::lock_guard<std::mutex> hold(sharesLock);
    uint64_t& held = shares[account];
    const uint64_t after = held + length;
    // Bytes already held have reduced the available room, so held is added back before the quarter
    // is taken. Holding 40 MiB with 200 MiB available, 20 MiB more fits (60 * 4 = 200 + 40), and
    // one byte beyond that does not.
    const bool fits = after <= ACCOUNT_LIMIT && (!known || (length <= available && after * 4 <= available + held));
    if (!fits) {
        // The lookup above made a zero entry for a new account; a refusal removes it again.
        if (held == 0) shares.erase(account);
        errno = ENOSPC;
        return false;
    }
    held = after;
    return true;
}

void rcReplySpill::giveShare(const std::string& account, uint64_t length)
{
    if (length == 0) return;
    std::lock_guard<std::mutex> hold(sharesLock);
    auto it = shares.find(account);
    if (it == shares.end()) return;
    // Clamped, since the unsigned tally would otherwise wrap below zero.
    it->second -= length <= it->second ? length : it->second;
    if (it->second == 0) shares.erase(it);
}

rcReplySpill::~rcReplySpill()
{
    if (fd_ >= 0) ::close(fd_);
}

bool rcReplySpill::open()
{
    if (fd_ >= 0) return true;
    const std::string folder = folder_.empty() ? std::string(getTempDir()) : folder_;
    // Nameless from the start where the file system allows it; else named
    // for the moment it takes to remove the name.
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        std::string name = folder + "/rcReplySpill.XXXXXX";
        // mkostemp overwrites the X's, so it needs a writable, terminated copy of the name.
        std::vector<char> path(name.begin(), name.end());
        path.push_back('\0');
        fd_ = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd_ >= 0) ::unlink(path.data());
    }
    return fd_ >= 0;
}

bool rcReplySpill::put(const char* data, size_t length, Region& region, const std::string& account)
{
    // open comes last, so a put refused for its size creates no file.
    if (length == 0 || held_ + length > limit_ || !open()) return false;
    if (!takeShare(account, length)) return false;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd_, data + done, length - done, static_cast<off_t>(end_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved because the cleanup calls below may change errno.
            const int error = n < 0 ? errno : ENOSPC;
            giveShare(account, length);
            // What was written of it goes again.
            if (done > 0)
                ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end_),
                            static_cast<off_t>(done));
            if (held_ == 0 && ::ftruncate(fd_, 0) == 0) end_ = 0;
            errno = error;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    region.offset = end_;
    region.length = length;
    region.account = account;
    end_ += length;
    held_ += length;
    return true;
}

bool rcReplySpill::take(Region& region, size_t most, std::string& out)
{
    if (region.length == 0) return true;
    const size_t want = region.length < most ? static_cast<size_t>(region.length) : most;
    const size_t at = out.size();
    out.resize(at + want);
    size_t done = 0;
    while (done < want) {
        const ssize_t n = ::pread(fd_, &out[at + done], want - done, static_cast<off_t>(region.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Drops the partly filled tail, leaving out as it was before the call; an early end of
            // file counts as a failure too.
            out.resize(at);
            release(region);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // What was read leaves the file's blocks at once.
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(region.offset),
                static_cast<off_t>(want));
    // With offset 1000, length 300 and most 100, the region becomes offset 1100, length 200.
    region.offset += want;
    region.length -= want;
    held_ -= want;
    giveShare(region.account, want);
    if (held_ == 0 && ::ftruncate(fd_, 0) == 0) end_ = 0;
    return true;
}

void rcReplySpill::release(Region& region)
{
    if (region.length == 0) return;
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(region.offset),
                static_cast<off_t>(region.length));
    held_ -= region.length <= held_ ? region.length : held_;
    // Has to precede the reset, which wipes the account and the length; the zero length then makes
    // a second release do nothing.
    giveShare(region.account, region.length);
    region = Region();
    if (held_ == 0 && ::ftruncate(fd_, 0) == 0) end_ = 0;
}

}  // namespace Vennic
