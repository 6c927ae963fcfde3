// A descriptor that closes itself: every return path of the adapter's file
// code releases what it opened.
#pragma once

#include <unistd.h>

namespace adapter_sys {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_Fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_Fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_Fd = other.release();
        }
        return *this;
    }

    int get() const { return m_Fd; }
    bool valid() const { return m_Fd >= 0; }
    // Closes the descriptor now; true when there was none or it closed
    // cleanly (a failed close of a written file is a failed write).
    bool reset()
    {
        if (m_Fd < 0) return true;
        const bool closed = ::close(m_Fd) == 0;
        m_Fd = -1;
        return closed;
    }
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }

private:
    int m_Fd = -1;
};

}  // namespace adapter_sys
