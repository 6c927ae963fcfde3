// The system calls under the descriptors and the loop, in one place: the
// close-on-exec wake pipe, waiting for descriptors with poll, sends that
// never raise SIGPIPE, and closing without a retry after EINTR.
//
// The waits are cancel points (osal/CoCancelPoint.h): a managed thread
// cancelled while it waits on a socket or pipe ends there.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace Vennic {

// A pipe whose ends are close-on-exec and non-blocking; false (errno set)
// when it cannot be made.
bool coMakeWakePipe(int fds[2]);
// Writes the cancel byte "*"; false when the write fails (or fd is -1).
bool coWakeOne(int writeFd);
// Reads one cancel byte, if there is one.
void coDrainOne(int readFd);
// Waits at most ms milliseconds (-1: no limit) for the events on fd:
// the events that came (revents), 0 on time-out, -1 with errno on failure.
// Like every wait here, a cancel point of a managed thread.
int coWaitFd(int fd, short events, int ms);
// poll() of the descriptors as a cancel point of a managed thread.
int coWaitFds(pollfd* fds, size_t count, int ms);
// send() without SIGPIPE; plain write() for what is not a socket.
ssize_t coSend(int fd, const void* buffer, size_t length);
// Closes a descriptor once; -1 is ignored. Never retried: Linux has freed
// the number even when close reports EINTR.
void coCloseFd(int fd);

// A descriptor held in reserve, to accept into when the process has run
// out of descriptors.
int coOpenSpare();
// The accept step of every listener: the accepted socket (close-on-exec),
// or -1. keepListening tells whether the failure was transient (EAGAIN,
// EINTR, ECONNABORTED, EPROTO, ENOBUFS, ENOMEM, EPERM) or out of
// descriptors (the pending connection is taken into the spare and closed),
// so the handler stays, or not.
int coAcceptConnection(int listenFd, int& spareFd, bool& keepListening);

}  // namespace Vennic
