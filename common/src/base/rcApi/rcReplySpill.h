// rcReplySpill: where a server context keeps the unsent part of replies
// that their clients read slowly, so that a slow reader holds a small
// window of its reply in memory, not the reply. One unlinked temporary
// file per context: a reply's tail is appended as a region and read back
// from its start as the socket drains; a region read to its end is
// punched out of the file, and the file is emptied when no region is
// left. The bytes kept are bounded (limit); a reply beyond it stays in
// memory.
//
// Thread contract: the owner's loop thread only.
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
    };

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

    // Appends the bytes as a new region; false (nothing kept) when the file
    // cannot be made or written, or the limit would be passed.
    bool put(const char* data, size_t length, Region& region);
    // Moves up to `most` bytes from the region's start to the end of `out`;
    // false when the file cannot be read (the region is then released).
    bool take(Region& region, size_t most, std::string& out);
    // Gives the region's bytes up (a client gone before it read them).
    void release(Region& region);

private:
    bool open();

    std::string folder_;
    uint64_t limit_ = uint64_t(1) << 30;
    int fd_ = -1;
    uint64_t end_ = 0;
    uint64_t held_ = 0;
};

}  // namespace Vennic
