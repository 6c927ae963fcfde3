// The server core's system calls: pipe, poll, write, shutdown, getaddrinfo.
#include "nr_srv_sys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>

#include <cerrno>
#include <cstring>

// Lets a thread wait on a socket and still be woken at will, and resolves and classifies
// addresses. A wait polls the pipe's read end beside the socket; a byte written to the other end
// makes it return Woken. Wait does not consume that byte, so further waits return at once until
// Drain has read it. The address functions share SrvUnmapped, which gives mapped and plain IPv4
// addresses one form before they are compared or tested.
SrvWakePipe::~SrvWakePipe()
{
    Close();
}

bool SrvWakePipe::Open()
{
    // A second Open keeps the existing pipe, so a descriptor handed out by WriteFd stays valid.
    if (IsOpen())
        return true;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    m_fds[0] = fds[0];
    m_fds[1] = fds[1];
    return true;
}

void SrvWakePipe::Close()
{
    for (int& fd : m_fds) {
        if (fd >= 0)
            ::close(fd);
        // The -1 makes IsOpen false and turns a repeated Close, such as the destructor's, into a
        // no-op.
        fd = -1;
    }
}

void SrvWakePipe::WakeFd(int writeFd)
{
    if (writeFd < 0)
        return;
    int saved = errno;   // a signal handler leaves errno as it found it
    const char byte = 1;
    ssize_t r = ::write(writeFd, &byte, 1);
    (void)r;             // a full pipe wakes the reader anyway
    errno = saved;
}

SrvWakePipe::WaitResult SrvWakePipe::Wait(int fd, int ms) const
{
    pollfd p[2];
    nfds_t n = 0;
    p[n].fd = m_fds[0];
    p[n].events = POLLIN;
    p[n].revents = 0;
    ++n;
    // With a negative fd, n stays 1 and the pipe alone is polled.
    if (fd >= 0) {
        p[n].fd = fd;
        p[n].events = POLLIN;
        p[n].revents = 0;
        ++n;
    }
    for (;;) {
        int r = ::poll(p, n, ms < 0 ? -1 : ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Failed;
        }
        if (r == 0)
            return TimedOut;
        if (p[0].revents != 0)
            return Woken;
        return Ready;
    }
}

void SrvWakePipe::Drain() const
{
    if (m_fds[0] < 0)
        return;
    char buffer[64];
    // The read end is non-blocking, so an empty pipe makes read return -1 and ends the loop
    // instead of hanging it.
    while (::read(m_fds[0], buffer, sizeof buffer) > 0) {
    }
}

void SrvShutdownSocket(int fd)
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

bool SrvResolveAll(const char* name, std::vector<GInetAddress>& out)
{
    out.clear();
    if (!name || !*name)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || !list)
        return false;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        if (a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        GInetAddress address = SrvUnmapped(GInetAddress(ss));
        bool seen = false;
        for (const GInetAddress& known : out)
            seen = seen || known == address;
        if (!seen)
            out.push_back(address);
    }
    ::freeaddrinfo(list);
    return !out.empty();
}

GInetAddress SrvUnmapped(const GInetAddress& address)
{
    if (!address.IsIPv6())
        return address;
    const unsigned char* b = address.Storage().bytes;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, sizeof kMapped) != 0)
        return address;
    storage_addr v4{};
    std::memcpy(v4.bytes, b + 12, 4);
    GInetAddress out;
    out.Init(v4, AF_INET);
    out.SetPort(address.Port());
    return out;
}

bool SrvIsLoopback(const GInetAddress& address)
{
    GInetAddress a = SrvUnmapped(address);
    const unsigned char* b = a.Storage().bytes;
    if (a.IsIPv4())
        return b[0] == 127;
    if (a.IsIPv6()) {
        for (int i = 0; i < 15; ++i)
            if (b[i] != 0)
                return false;
        return b[15] == 1;
    }
    return false;
}
