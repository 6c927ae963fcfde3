/*
 * Accepts one connection per input event and passes it on. handleInput gets the socket from
 * coAcceptConnection and then calls handleSocket, either in this process or, when forkOnConnection
 * says so, in a forked child. The preFork hook runs before the fork, and postFork runs in both
 * processes after it.
 */
#include "tcp/CoIoTcpServerHandler.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "osal/EnvVar.h"
#include "tcp/CoIoWait.h"

namespace Vennic {

namespace {

EnvVar<int> s_forkDelay{"TS_TCP_FORK_ON_CONN_DELAY", 0};
RegEnvVar<int> s_regForkDelay(__FILE__, &s_forkDelay);

void forkDelay()
{
    int seconds = s_forkDelay.getValue();
    if (seconds > 0) sleep(static_cast<unsigned>(seconds));
}

}  // namespace

CoIoTcpServerHandler::CoIoTcpServerHandler(int port, int sendBufSize, int rcvBufSize)
    : CoIoHandler(MASK_INPUT | MASK_EXCEPT), listener_(port, sendBufSize, rcvBufSize), spare_(coOpenSpare())
{
}

CoIoTcpServerHandler::CoIoTcpServerHandler(int portMin, int portMax, int sendBufSize, int rcvBufSize)
    : CoIoHandler(MASK_INPUT | MASK_EXCEPT),
      listener_(portMin, portMax, sendBufSize, rcvBufSize),
      spare_(coOpenSpare())
{
}

CoIoTcpServerHandler::~CoIoTcpServerHandler()
{
    // listener_ closes itself, but the spare is a plain number.
    coCloseFd(spare_);
}

bool CoIoTcpServerHandler::handleSocket(int socket)
{
    return handleConnection(new CoIoTcpDescriptor(socket));
}

bool CoIoTcpServerHandler::handleInput()
{
    bool keep;
    int fd = coAcceptConnection(listener_.getDescriptor(), spare_, keep);
    if (fd < 0) return keep;
    CO_MSG_DEBUG("Connection successful.");
    if (!forkOnConnection()) return handleSocket(fd);

    preFork();
    pid_t pid = fork();
    // Saved because the sleep in forkDelay may change errno.
    int forkErrno = errno;
    forkDelay();
    if (pid < 0) {
        CO_MSG_WARNING("Can't fork on client connection: %s.", strerror(forkErrno));
        // The connection cannot be served: close it and keep listening.
        ::close(fd);
        return true;
    }
    if (pid > 0) {
        postFork(false);
        // The child holds its own copy; while this one stayed open, the peer would not see the
        // child close.
        if (::close(fd) != 0)
            CO_MSG_WARNING("Could not close pre-fork port in parent: %s", strerror(errno));
        return true;
    }
    postFork(true);
    // The child serves one connection, and its copy of the listener would keep the port in use
    // after the parent ends.
    if (!listener_.close()) std::printf("%s\n", listener_.getError().c_str());
    return handleSocket(fd);
}

}  // namespace Vennic
