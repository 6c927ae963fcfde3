// The server handle's frame channel operations, with the frame client and
// data connection the server implementation keeps for them.
#include <cerrno>
#include <cstring>
#include <exception>

#include "VennicFrameClientAPI.h"
#include "VennicServerHandle.h"
#include "VennicServerImp.h"
#include "osal/CoException.h"

// The frame client is built on a reference to the connection, so it is released first. The
// destructor is defined here, where both frame types are complete; the header only
// forward-declares them and unique_ptr needs the full type to delete.
VennicServerImp::~VennicServerImp()
{
    frameClient_.reset();
    frameConnection_.reset();
}

VennicFrameClientAPI& VennicServerImp::frameClient()
{
    // Once made, the client is reused, so the daemon record is read here only until the first
    // success.
    if (frameClient_) return *frameClient_;
    const VennicDaemonInfo* info = getDaemonInfo();
    if (info == nullptr) CO_RAISE(lastError_.c_str(), "%s", "");
    frameClient_.reset();
    // If making the client below throws, this connection stays while frameClient_ is still null;
    // the next call then replaces the connection and tries again.
    frameConnection_ = std::make_unique<VennicRawDataClientConnection>(this);
    frameClient_ = std::make_unique<VennicFrameClientAPI>(*frameConnection_, *info);
    return *frameClient_;
}

namespace {

// Runs one frame operation: false with the exception's text as the last
// error.
template <class F>
bool run(VennicServerImp* imp, F f)
{
    try {
        // Getting the client is inside the try as well, so a missing daemon record ends as false
        // like a failed operation does.
        f(imp->frameClient());
        return true;
    } catch (const std::exception& e) {
        imp->setLastError(e.what());
        return false;
    }
}

// The record and the gate of a frame operation: 1 passed, 0 not, -1 no
// record (its reason already in the last error).
int gate(VennicServerImp* imp, int major, int minor, int maint, int build)
{
    const VennicDaemonInfo* info = imp->getDaemonInfo();
    if (info == nullptr) return -1;
    // The build counts only when the first three fields are equal: against 2012.0.0 build 5120, a
    // 2012.0.1 build 7 passes and a 2012.0.0 build 5119 does not.
    return VennicServerImp::serverNotOlderThan(info, major, minor, maint, build) ? 1 : 0;
}

bool transferGate(VennicServerImp* imp)
{
    int g = gate(imp, 2007, 1, 0, 0);
    // Set only for a daemon that is too old. With -1 the last error already holds the reason, and
    // writing here would lose it.
    if (g == 0) imp->setLastError(std::strerror(EACCES));
    return g == 1;
}

}  // namespace

void VennicServerHandle::abort(const char* reason)
{
    // Does not attach, so on a handle that was never used there is nothing to stop.
    if (VennicClientConnection* c = imp_->connection()) c->abort(reason);
    if (VennicRawDataClientConnection* f = imp_->frameConnection()) f->abort();
}

void VennicServerHandle::disconnect()
{
    if (VennicRawDataClientConnection* f = imp_->frameConnection()) {
        f->abort();
        f->disconnect();
    }
    // Copies of a handle share this connection, so they are disconnected too.
    if (imp_->hasSharedConnection()) imp_->connection()->forceDisconnect();
}

bool VennicServerHandle::invalidateCache()
{
    int g = gate(imp_, 2012, 0, 0, 5120);
    // No record is a failure, while a daemon below the gate counts as success.
    if (g < 0) return false;
    if (g == 0) return true;
    return run(imp_, [](VennicFrameClientAPI& c) { c.invalidateCache(); });
}

bool VennicServerHandle::pullFile(const char* remotePath, const char* localPath)
{
    // The gate runs first, so a refused transfer never creates the frame client.
    return transferGate(imp_) && run(imp_, [&](VennicFrameClientAPI& c) { c.pullFile(remotePath, localPath); });
}

bool VennicServerHandle::pushFile(const char* remotePath, const char* localPath)
{
    return transferGate(imp_) && run(imp_, [&](VennicFrameClientAPI& c) { c.pushFile(remotePath, localPath); });
}

bool VennicServerHandle::readStream(const char* streamId, void* buffer, int bufferSize, int position,
                                    int elementSize, int* count)
{
    // Checked before the daemon is contacted, because the lambda dereferences count.
    if (count == nullptr) {
        imp_->setLastError("No element count given");
        return false;
    }
    return transferGate(imp_) && run(imp_, [&](VennicFrameClientAPI& c) {
               c.readStream(streamId, buffer, bufferSize, position, elementSize, *count);
           });
}

bool VennicServerHandle::writeFrame(const char* frameId, const void* data, int size)
{
    return run(imp_, [&](VennicFrameClientAPI& c) { c.writeFrame(frameId, data, size); });
}

bool VennicServerHandle::readFrame(const char* frameId, const void* params, unsigned int paramSize, char* buffer,
                                   int bufferSize, const char* readAhead1, const char* readAhead2)
{
    const VennicDaemonInfo* info = imp_->getDaemonInfo();
    if (info == nullptr) return false;
    bool fast = VennicServerImp::serverNotOlderThan(info, 2009, 1, 0, 0);
    // The two limits are separate: a 2009.2 daemon gets the fast flag but a parameter size of 0, a
    // 2010.0 daemon gets both.
    if (!VennicServerImp::serverNotOlderThan(info, 2010, 0, 0, 0)) paramSize = 0;
    return run(imp_, [&](VennicFrameClientAPI& c) {
        c.readFrame(frameId, buffer, bufferSize, params, paramSize, readAhead1, readAhead2, fast);
    });
}

bool VennicServerHandle::readFrame(const char* frameId, char* buffer, int bufferSize, const char* readAhead1,
                                   const char* readAhead2)
{
    return readFrame(frameId, nullptr, 0, buffer, bufferSize, readAhead1, readAhead2);
}
