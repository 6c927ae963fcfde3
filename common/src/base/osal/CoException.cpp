#include "osal/CoException.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Vennic {

std::atomic<int> CoException::verbose_{-1};

// TS_VERBOSE_EXCEPTIONS present with any value, the empty one included.
bool CoException::isVerbose() {
    int v = verbose_.load(std::memory_order_relaxed);
    if (v < 0) {
        int fromEnv = std::getenv("TS_VERBOSE_EXCEPTIONS") != nullptr ? 1 : 0;
        verbose_.compare_exchange_strong(v, fromEnv, std::memory_order_relaxed);
        v = verbose_.load(std::memory_order_relaxed);
    }
    return v == 1;
}

namespace {
// Read at program start, as the switch is documented to be.
const bool s_verboseAtStart = CoException::isVerbose();
}  // namespace

CoException::CoException(int line, const char* file) : line_(line), length_(0) {
    std::snprintf(file_, sizeof file_, "%s", file ? file : "");
    compose("", nullptr, nullptr);
}

CoException::CoException(const char* text, int line, const char* file)
    : line_(line), length_(0) {
    std::snprintf(file_, sizeof file_, "%s", file ? file : "");
    compose(text, nullptr, nullptr);
}

void CoException::setMessage(const char* text, const char* detailFormat, ...) {
    va_list args;
    va_start(args, detailFormat);
    compose(text, detailFormat, &args);
    va_end(args);
}

void CoException::setMessageV(const char* text, const char* detailFormat, va_list args) {
    va_list copy;
    va_copy(copy, args);
    compose(text, detailFormat, &copy);
    va_end(copy);
}

void CoException::raise(const char* text, const char* detailFormat, ...) {
    va_list args;
    va_start(args, detailFormat);
    compose(text, detailFormat, &args);
    va_end(args);
    throw CoException(*this);
}

// The main text first; a text that does not fit leaves no room for anything
// else. Then, when verbose, the source position; then the detail behind the
// main text's terminator (verbose: behind a blank that replaces it).
void CoException::compose(const char* text, const char* detailFormat, va_list* args) {
    constexpr int N = MESSAGE_SIZE;
    int k = std::snprintf(message_, N, "%s", text ? text : "");
    if (k < 0 || k >= N) {
        length_ = N - 1;
        return;
    }
    if (isVerbose()) {
        int r = std::snprintf(message_ + k, N - k, " f:%s l:%d", file_, line_);
        if (r < 0 || r >= N - k) {
            length_ = N - 1;
            return;
        }
        k += r;
    }
    if (detailFormat == nullptr || args == nullptr || N - k < 3) {
        length_ = k;
        return;
    }
    if (isVerbose()) message_[k] = ' ';
    length_ = k + 1;
    std::vsnprintf(message_ + length_, N - length_, detailFormat, *args);
}

}  // namespace Vennic
