#include "rcApi/CoStringBuilder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "osal/CoAssert.h"
#include "osal/CoException.h"

namespace Vennic {

namespace {

[[noreturn]] void raiseNoMemory(int line, const char* detail, size_t size)
{
    CoException(line, __FILE__).raise(strerror(ENOMEM), detail, size);
}

// a * b, or raises when it would wrap.
size_t checkedMul(size_t a, size_t b, int line)
{
    if (b != 0 && a > std::numeric_limits<size_t>::max() / b)
        raiseNoMemory(line, "Unable to allocate buffer of %zu bytes (size overflow).", a);
    return a * b;
}

size_t checkedAdd(size_t a, size_t b, int line)
{
    if (a > std::numeric_limits<size_t>::max() - b)
        raiseNoMemory(line, "Unable to allocate buffer of %zu bytes (size overflow).", a);
    return a + b;
}

}  // namespace

CoStringBuilder::CoStringBuilder(size_t size) : size_(size), buf_(nullptr), len_(0), firstSize_(size)
{
    CO_ASSERT(size > 0);
    buf_ = static_cast<char*>(std::malloc(size_));
    if (buf_ == nullptr) raiseNoMemory(__LINE__, "Unable to allocate %zu bytes.", size_);
}

CoStringBuilder::~CoStringBuilder()
{
    std::free(buf_);
}

const char* CoStringBuilder::c_str()
{
    CO_ASSERT(len_ < size_);
    buf_[len_] = '\0';
    return buf_;
}

void CoStringBuilder::assignBytes(const char* bytes, size_t count)
{
    if (size_ - 1 < count) {
        // Smallest multiple of size strictly greater than count + 1. The new
        // block is taken before the old one goes, so a failure leaves the
        // builder as it was (and bytes may point into the old block).
        size_t units = checkedAdd(count, 1, __LINE__) / size_ + 1;
        size_t newSize = checkedMul(size_, units, __LINE__);
        char* p = static_cast<char*>(std::malloc(newSize));
        if (p == nullptr) raiseNoMemory(__LINE__, "Unable to allocate buffer of %zu bytes.", newSize);
        std::memcpy(p, bytes, count);
        std::free(buf_);
        buf_ = p;
        size_ = newSize;
    } else if (count > 0) {
        std::memmove(buf_, bytes, count);
    }
    len_ = count;
}

CoStringBuilder& CoStringBuilder::assign(const char* text)
{
    assignBytes(text, text ? std::strlen(text) : 0);
    return *this;
}

CoStringBuilder& CoStringBuilder::assign(const std::string& text)
{
    assignBytes(text.data(), text.size());
    return *this;
}

void CoStringBuilder::append(const char* bytes, size_t count)
{
    if (count == 0) return;
    size_t needed = checkedAdd(len_, count, __LINE__);
    if (size_ - 1 < needed) {
        size_t factor = checkedAdd(checkedAdd(size_, count, __LINE__), 1, __LINE__) / size_ + 1;
        grow(factor);
    }
    std::memcpy(buf_ + len_, bytes, count);
    len_ += count;
}

void CoStringBuilder::grow(size_t factor)
{
    if (factor < 2) return;
    size_t newSize = checkedMul(size_, factor, __LINE__);
    char* p = static_cast<char*>(std::realloc(buf_, newSize));
    if (p == nullptr) raiseNoMemory(__LINE__, "Unable to grow string buffer to %zu bytes.", newSize);
    buf_ = p;
    size_ = newSize;
}

char* CoStringBuilder::release(size_t& length)
{
    char* fresh = static_cast<char*>(std::malloc(firstSize_));
    if (fresh == nullptr) raiseNoMemory(__LINE__, "Unable to allocate %zu bytes.", firstSize_);
    buf_[len_] = '\0';
    char* held = buf_;
    // Cut to the bytes held (a block grown by doubling may be up to twice
    // their size); the shrink happens in place.
    if (char* cut = static_cast<char*>(std::realloc(held, len_ + 1))) held = cut;
    length = len_;
    buf_ = fresh;
    size_ = firstSize_;
    len_ = 0;
    return held;
}

size_t coRoundUp(size_t count, size_t unit)
{
    return (count + unit - 1) / unit * unit;
}

}  // namespace Vennic
