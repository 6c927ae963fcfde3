/*
 * Keeps one process-wide pointer to the frame callback object and gives each callback a default.
 * The constructor sets the pointer and getInstance hands it out, null while no object is
 * registered. Defaults that would need real frames or files raise, and two others forward to a
 * simpler overload.
 */
#include "VennicFrameServerAPI.h"

#include "VennicServerMessages.h"
#include "osal/CoException.h"

namespace {

VennicFrameServerAPI* serverInstance = nullptr;
VennicLocalizedEntry notImplemented("VennicFrameServer:Unimplemented", "Not implemented");

[[noreturn]] void raiseNotImplemented()
{
    CO_RAISE(notImplemented.text(), "%s", "");
}

}  // namespace

VennicFrameServerAPI::VennicFrameServerAPI()
{
    serverInstance = this;
}

VennicFrameServerAPI::~VennicFrameServerAPI()
{
    // A newer object may have taken the pointer over, and destroying the older one must leave it
    // in place.
    if (serverInstance == this) serverInstance = nullptr;
}

VennicFrameServerAPI* VennicFrameServerAPI::getInstance()
{
    return serverInstance;
}

void* VennicFrameServerAPI::allocateBuffer(int size)
{
    return new char[size < 1 ? 1 : static_cast<size_t>(size)];
}

void VennicFrameServerAPI::freeBuffer(void* buffer)
{
    // Pairs with new char[] in allocateBuffer, so overriding one with another allocator means
    // overriding both.
    delete[] static_cast<char*>(buffer);
}

void VennicFrameServerAPI::readFrame(const char*, void*, int)
{
    raiseNotImplemented();
}

void VennicFrameServerAPI::readFrame(const char* frameId, const void*, int paramsSize, void* buffer, int size)
{
    if (paramsSize != 0) raiseNotImplemented();
    // A virtual call, so a subclass that overrides just the plain form serves this one too.
    readFrame(frameId, buffer, size);
}

void VennicFrameServerAPI::writeFrame(const char*, const void*, int)
{
    raiseNotImplemented();
}

void VennicFrameServerAPI::readStream(const char*, void*, int, int, int, int*)
{
    raiseNotImplemented();
}

VennicStr VennicFrameServerAPI::getFilePath(const char*)
{
    raiseNotImplemented();
}

VennicStr VennicFrameServerAPI::getFilePath(const char* name, const VennicFramePeer&)
{
    return getFilePath(name);
}

bool VennicFrameServerAPI::readAhead(const char*, const void*, int, VennicServerInfo&)
{
    return false;
}

bool VennicFrameServerAPI::invalidateCache()
{
    return true;
}
