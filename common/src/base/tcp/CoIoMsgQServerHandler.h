// CoIoMsgQServerHandler: the I/O handler that accepts connections on a
// socket-file listener (not owned) and hands each one to handleConnection.
// Accept failures are treated as for TCP listeners: transient ones keep the
// handler, running out of descriptors drops the pending connection.
//
// Thread contract: runs on its loop's thread.
#pragma once

#include <string>

#include "tcp/CoIoHandler.h"
#include "tcp/CoIoMsgQServerDescriptor.h"

namespace Vennic {

class CoIoMsgQServerHandler : public CoIoHandler {
public:
    explicit CoIoMsgQServerHandler(CoIoMsgQServerDescriptor* listener);
    ~CoIoMsgQServerHandler() override;

    CoIoDescriptor* getDescriptor() override { return listener_; }
    CoIoDescriptor* getSelectDescriptor() override { return listener_; }
    bool handleInput() override;
    // Takes ownership of the new connection.
    virtual bool handleConnection(CoIoMsgQDescriptor* connection) = 0;

    std::string getPath() const { return listener_ ? listener_->getPath() : std::string(); }

private:
    CoIoMsgQServerDescriptor* listener_;
    int spare_;
};

}  // namespace Vennic
