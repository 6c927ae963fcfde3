// Thin wrappers over the socket system calls. Every raw socket call of the
// library goes through here, so the rest of the code never calls ::socket,
// ::send or ::poll itself. The wrappers add the library's fixed choices
// (descriptors are close-on-exec, sends never raise SIGPIPE, waits use poll
// so any descriptor number works) and otherwise report the system's result
// unchanged: -1 with errno set on failure.
//
// Thread contract: stateless; safe from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace gsock {

// Length of a socket address of the family: 16 for IPv4, 28 for IPv6, 0 for
// any other family.
socklen_t AddrLen(int family);

// A new socket, close-on-exec. Returns the descriptor or -1.
int Create(int domain, int type, int protocol);
// Closes the descriptor (negative descriptors are ignored). Returns 0 or -1.
int Close(int fd);

// Marks a descriptor close-on-exec. Returns 0 or -1.
int SetCloseOnExec(int fd);
// Address reuse (SO_REUSEADDR) on or off. Returns 0 or -1.
int SetReuse(int fd, bool on);
// Non-blocking mode on or off (the FIONBIO control). Returns 0 or -1.
int SetNonBlocking(int fd, bool on);
// True when the descriptor is in non-blocking mode (false on failure).
bool IsNonBlocking(int fd);
// TCP keep-alive on or off; when on, the first probe after idleSeconds of
// silence, then every intervalSeconds, giving up after count probes.
int SetKeepAlive(int fd, bool on, int idleSeconds, int intervalSeconds, int count);
// Any other option.
int SetOption(int fd, int level, int name, const void* value, socklen_t length);

int Bind(int fd, const sockaddr_storage& address, socklen_t length);
int Listen(int fd, int backlog);
// Accepts one connection; the new descriptor is blocking and close-on-exec,
// and sends each write at once (SetNoDelay). peer/length may be null.
int Accept(int fd, sockaddr_storage* peer, socklen_t* length);
// TCP: each write goes out at once instead of waiting for the
// acknowledgement of the previous one. Other sockets: nothing.
void SetNoDelay(int fd);
// Connects, waiting at most `ms` milliseconds for the connection to be made.
// The descriptor is switched to non-blocking mode for the attempt and stays
// so. Returns 0, or -1 with errno (ETIMEDOUT when the time ran out).
int Connect(int fd, const sockaddr_storage& address, socklen_t length, unsigned int ms);

// One receive / send / datagram receive / datagram send. Send and SendTo
// never raise SIGPIPE (a vanished peer is the error EPIPE).
ssize_t Recv(int fd, void* buffer, size_t length, int flags);
ssize_t Send(int fd, const void* buffer, size_t length, int flags);
ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags,
                 sockaddr_storage* from, socklen_t* fromLength);
ssize_t SendTo(int fd, const void* buffer, size_t length, int flags,
               const sockaddr_storage& to, socklen_t toLength);

int GetSockName(int fd, sockaddr_storage* address, socklen_t* length);
int GetPeerName(int fd, sockaddr_storage* address, socklen_t* length);

// Waits until the descriptor is readable (and/or writable) or `ms`
// milliseconds have passed. Returns >0 when ready, 0 on time-out, -1 on
// failure (errno; EINTR when a signal interrupted the wait). A descriptor
// that is closed or in error counts as ready, so the next call reports it.
int WaitReady(int fd, bool forRead, bool forWrite, unsigned int ms);

}  // namespace gsock
