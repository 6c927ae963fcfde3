// CoIoMsgQServerDescriptor: the listening end of a socket-file queue.
//
// The socket file is made with the mode asked for inside a private folder
// beside the public path and renamed into place, so the public path never
// holds it with another mode; the process umask is never touched. What the
// public path holds before is replaced only when it is a socket of this
// process's user; anything else fails the set-up with a clear error text.
// Destruction removes the file, if it is still ours.
//
// Thread contract: as CoIoDescriptor.
#pragma once

#include <sys/types.h>

#include "tcp/CoIoMsgQDescriptor.h"

namespace Vennic {

class CoIoMsgQServerDescriptor : public CoIoMsgQDescriptor {
public:
    // Success shows as isValid(); failure leaves no socket and the error text.
    CoIoMsgQServerDescriptor(const char* path, mode_t mode);
    ~CoIoMsgQServerDescriptor() override;

private:
    bool listenOn(const std::string& path, mode_t mode);

    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace Vennic
