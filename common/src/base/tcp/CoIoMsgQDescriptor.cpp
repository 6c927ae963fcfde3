/*
 * Connects to a socket file, or wraps an accepted socket, and leaves the transfers to the base
 * class. A connection attempt checks the path, closes the former socket, then stores the new one
 * through setDescriptor, which sets its buffer sizes before connecting.
 */
#include "tcp/CoIoMsgQDescriptor.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "loggerBase/CoMsg.h"

namespace Vennic {

namespace {

int msgqBufferKiB()
{
    // The static reads the variable once. Unset or not a number gives 0, which leaves the system's
    // sizes.
    static const int v = [] {
        const char* s = std::getenv("TS_MSGQ_BUFSIZE");
        return s ? static_cast<int>(std::strtol(s, nullptr, 10)) : 0;
    }();
    return v;
}

}  // namespace

CoIoMsgQDescriptor::CoIoMsgQDescriptor(int acceptedSocket)
{
    // The base version is named because this class's own would apply the buffer sizes.
    CoIoDescriptor::setDescriptor(acceptedSocket);
}

CoIoMsgQDescriptor::~CoIoMsgQDescriptor() = default;

void CoIoMsgQDescriptor::setDescriptor(int fd)
{
    CoIoDescriptor::setDescriptor(fd);
    int kib = msgqBufferKiB();
    if (kib != 0 && fd != INVALID_ID) {
        // A setting of 64 asks for 64 * 1024 = 65536 bytes each way.
        setSendBufferSize(kib * 1024);
        setReceiveBufferSize(kib * 1024);
    }
}

bool CoIoMsgQDescriptor::connect(const char* path)
{
    std::string p(path ? path : "");
    // Checked before the old socket is closed, so a refused path leaves an existing connection
    // alone.
    if (p.size() > MAX_PATH_LENGTH) {
        errno = ENAMETOOLONG;
        CO_MSG_DEBUG("Could not connect to socket pipe file '%s': %s", p.c_str(),
                     setError(ERR_SYSTEM).c_str());
        return false;
    }
    if (isValid()) close();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        CO_MSG_DEBUG("Could not create socket: %s", setError(ERR_SYSTEM).c_str());
        return false;
    }
    setDescriptor(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The longest path, 107 bytes, plus its NUL fills the 108 bytes exactly.
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        CO_MSG_DEBUG("Could not connect to socket pipe file '%s': %s", p.c_str(),
                     setError(ERR_SYSTEM).c_str());
        dropSocket();
        return false;
    }
    path_ = p;
    return true;
}

bool CoIoMsgQDescriptor::getPeerCredentials(pid_t& pid, uid_t& uid, gid_t& gid)
{
    // Filled locally first, so the caller's variables change only on success.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (!isValid()) {
        setError(ERR_NOTCONN);
        return false;
    }
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        setError(ERR_SYSTEM);
        return false;
    }
    pid = cred.pid;
    uid = cred.uid;
    gid = cred.gid;
    return true;
}

}  // namespace Vennic
