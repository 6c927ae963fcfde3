// CoStringBuilder: a growable byte buffer that always has room for the
// terminating NUL, the building block of the remote-call lines.
//
// Thread contract: one thread at a time; nothing is locked.
// Sizes are size_t; a size that would wrap is refused with a CoException,
// as is an allocation that fails.
#pragma once

#include <cstddef>
#include <string>

namespace Vennic {

class CoStringBuilder {
public:
    // size must be above 0. Throws CoException when the block cannot be had.
    explicit CoStringBuilder(size_t size);
    virtual ~CoStringBuilder();

    CoStringBuilder(const CoStringBuilder&) = delete;
    CoStringBuilder& operator=(const CoStringBuilder&) = delete;

    // The bytes held, NUL-terminated (text stops at the first NUL held).
    const char* c_str();

    // Replace the contents. When the new length does not fit, the buffer is
    // replaced by one of the smallest multiple of the old size that is
    // strictly greater than length + 1. A failed allocation throws and
    // leaves the builder as it was.
    CoStringBuilder& assign(const char* text);
    CoStringBuilder& assign(const std::string& text);

    void appendChar(char c)
    {
        if (size_ - 1 < len_ + 1) grow(2);
        buf_[len_++] = c;
    }
    void append(const char* bytes, size_t count);
    void append(const std::string& text) { append(text.data(), text.size()); }

    // Reallocates to size * factor bytes; a factor below 2 does nothing.
    // On failure the builder keeps its old buffer, size and contents.
    void grow(size_t factor);

    void clear() { len_ = 0; }

    // Hands the bytes held over without a copy: a block of malloc (to be
    // freed with free) holding them NUL-terminated, cut to their size;
    // `length` receives their count. The builder starts afresh, empty, with
    // a block of its first size. Throws CoException (and keeps its bytes)
    // when that block cannot be had.
    char* release(size_t& length);

    size_t size() const { return size_; }
    size_t length() const { return len_; }

private:
    void assignBytes(const char* bytes, size_t count);

    size_t size_;
    char* buf_;
    size_t len_;
    size_t firstSize_;
};

// count raised to the next multiple of unit.
size_t coRoundUp(size_t count, size_t unit);

}  // namespace Vennic
