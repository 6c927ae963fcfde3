// CoException: the one exception type of the base library.
//
// A failing operation constructs it with the throwing statement's line and
// file and calls raise(error text, detail format, ...), which composes the
// message inside the object (no allocation) and throws a copy. what() gives
// the main text; getMessageEnd() the detail alone. With verbose_ on (the
// environment variable TS_VERBOSE_EXCEPTIONS present, any value) the main
// text runs on into " f:FILE l:LINE" and the detail.
//
// Thread contract: an object belongs to the thread that builds it; verbose_
// is process-wide and meant to be set at start-up.
#pragma once

#include <atomic>
#include <cstdarg>
#include <exception>

namespace Vennic {

class CoException : public std::exception {
public:
    static constexpr int FILE_SIZE = 128;
    static constexpr int MESSAGE_SIZE = 1600;

    CoException(int line, const char* file);
    CoException(const char* text, int line, const char* file);
    ~CoException() override = default;

    void setMessage(const char* text, const char* detailFormat, ...)
        __attribute__((format(printf, 3, 4)));
    void setMessageV(const char* text, const char* detailFormat, va_list args)
        __attribute__((format(printf, 3, 0)));

    [[noreturn]] void raise(const char* text, const char* detailFormat, ...)
        __attribute__((format(printf, 3, 4)));

    const char* what() const noexcept override { return message_; }
    const char* getMessageEnd() const noexcept { return message_ + length_; }
    const char* getFile() const noexcept { return file_; }
    int getLine() const noexcept { return line_; }

    static void setVerbose(bool flag) { verbose_.store(flag ? 1 : 0, std::memory_order_relaxed); }
    // Decided from the environment on first use (also when a static
    // initialiser throws before this library's own statics are set up).
    static bool isVerbose();

private:
    void compose(const char* text, const char* detailFormat, va_list* args);

    char file_[FILE_SIZE];
    char message_[MESSAGE_SIZE];
    int line_;
    int length_;

    static std::atomic<int> verbose_;  // -1: not read yet
};

}  // namespace Vennic

// Throws a CoException located at the calling statement.
#define CO_RAISE(text, ...) ::Vennic::CoException(__LINE__, __FILE__).raise((text), __VA_ARGS__)
