// Local socket-file queues: stream sockets bound to a socket file, for
// processes on one host (the frame channel's road beside TCP).
//
// CoIoMsgQDescriptor is the connecting end (and the wrapper of an accepted
// socket); it reports "127.0.0.1" for both ends and the peer's process,
// user and group ids. Paths of 108 bytes or more are refused (ENAMETOOLONG),
// never cut. Sockets stay blocking and are close-on-exec. TS_MSGQ_BUFSIZE
// (KiB, read once) sets the buffer sizes of connecting and listening ends.
//
// Thread contract: as CoIoDescriptor.
#pragma once

#include <sys/types.h>

#include <string>

#include "tcp/CoIoDescriptor.h"

namespace Vennic {

class CoIoMsgQDescriptor : public CoIoDescriptor {
public:
    CoIoMsgQDescriptor() = default;
    // Takes over an accepted socket (no buffer settings).
    explicit CoIoMsgQDescriptor(int acceptedSocket);
    ~CoIoMsgQDescriptor() override;

    // Stores the socket and applies TS_MSGQ_BUFSIZE.
    void setDescriptor(int fd) override;
    bool connect(const char* path);

    void getSocketIP(std::string& ip) override { ip = "127.0.0.1"; }
    void getPeerIP(std::string& ip) override { ip = "127.0.0.1"; }
    // The peer's ids as the kernel saw them at connect time (SO_PEERCRED).
    bool getPeerCredentials(pid_t& pid, uid_t& uid, gid_t& gid);

    const std::string& getPath() const { return path_; }

    // The largest path a socket file may have (the address holds 108 bytes
    // with the terminating NUL).
    static const size_t MAX_PATH_LENGTH = 107;

protected:
    std::string path_;
};

}  // namespace Vennic
