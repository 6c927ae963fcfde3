// rcReplySpill: where a server context keeps the unsent part of replies
// that their clients read slowly, so that a slow reader holds a small
// window of its reply in memory, not the reply. One unlinked temporary
// file per context: a reply's tail is appended as a region and read back
// from its start as the socket drains; a region read to its end is
// punched out of the file, and the file is emptied when no region is
// left. The bytes kept are bounded: by the spill's own limit, and for
// each account (the readers' verified account, or their address) across
// every spill of the process, by ACCOUNT_LIMIT and by a quarter of the
// room its file system has for it, so that slow readers of one account
// never fill the disk under other users; a put beyond a bound is refused
// (the caller then ends the reader).
//
// Thread contract: one spill is used on its owner's loop thread only; the
// process-wide tally of the accounts takes its own lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vennic {

class rcReplySpill {
public:
    struct Region {
        uint64_t offset = 0;
        uint64_t length = 0;  // 0: none
        std::string account;  // whose share it takes
    };

    // What one account may hold in all spills of the process together.
    static constexpr uint64_t ACCOUNT_LIMIT = uint64_t(256) << 20;
    // The bytes the account holds in every spill of the process.
    static uint64_t heldBy(const std::string& account);

    rcReplySpill() = default;
    ~rcReplySpill();
    rcReplySpill(const rcReplySpill&) = delete;
    rcReplySpill& operator=(const rcReplySpill&) = delete;

    // The folder of the file (made at the first put); empty: the
    // process's temporary folder.
    void setFolder(const std::string& folder) { folder_ = folder; }
    void setLimit(uint64_t bytes) { limit_ = bytes; }
    // Bytes held now, all regions together.
    uint64_t held() const { return held_; }

    // Appends the bytes as a new region of `account`; false (nothing kept)
    // when the file cannot be made or written, or a bound would be passed.
    bool put(const char* data, size_t length, Region& region, const std::string& account = std::string());
    // Moves up to `most` bytes from the region's start to the end of `out`;
    // false when the file cannot be read (the region is then released).
    bool take(Region& region, size_t most, std::string& out);
    // Gives the region's bytes up (a client gone before it read them).
    void release(Region& region);

private:
    bool open();
    // The account's share for `length` more bytes, taken; false when a
    // bound would be passed.
    bool takeShare(const std::string& account, uint64_t length);
    static void giveShare(const std::string& account, uint64_t length);

    std::string folder_;
    uint64_t limit_ = uint64_t(1) << 30;
    int fd_ = -1;
    uint64_t end_ = 0;
    uint64_t held_ = 0;
};

}  // namespace Vennic
