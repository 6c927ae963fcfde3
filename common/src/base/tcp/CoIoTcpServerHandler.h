// CoIoTcpServerHandler: the I/O handler that accepts connections on its
// own listening socket and hands each one on (handleConnection), optionally
// in a child process (forkOnConnection).
//
// A transient accept failure keeps the handler in its loop; when the
// process is out of descriptors the pending connection is accepted into a
// spare descriptor and closed at once, so the loop neither spins nor loses
// its listener. A failed fork closes the accepted socket.
//
// Thread contract: runs on its loop's thread.
#pragma once

#include "tcp/CoIoHandler.h"
#include "tcp/CoIoTcpServerDescriptor.h"

namespace Vennic {

class CoIoTcpServerHandler : public CoIoHandler {
public:
    CoIoTcpServerHandler(int port, int sendBufSize, int rcvBufSize);
    CoIoTcpServerHandler(int portMin, int portMax, int sendBufSize, int rcvBufSize);
    ~CoIoTcpServerHandler() override;

    CoIoDescriptor* getDescriptor() override { return &listener_; }
    CoIoDescriptor* getSelectDescriptor() override { return &listener_; }
    bool handleInput() override;

    // Wraps the socket in a CoIoTcpDescriptor and hands it to handleConnection.
    virtual bool handleSocket(int socket);
    // Takes ownership of the new connection.
    virtual bool handleConnection(CoIoTcpDescriptor* connection) = 0;
    virtual bool forkOnConnection() { return false; }
    virtual void preFork() {}
    virtual void postFork(bool /*inChild*/) {}

    CoIoTcpServerDescriptor& getListener() { return listener_; }

private:
    CoIoTcpServerDescriptor listener_;
    int spare_;  // kept open to accept into when the process runs out of descriptors
};

}  // namespace Vennic
