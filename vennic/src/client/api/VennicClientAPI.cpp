/*
 * Brings the network layer, the TCP descriptors, the event monitor and the connection cache up in
 * that order, and takes them down around the same start counter, with the discovery client going
 * first and the network layer last. The remaining functions hand settings on to the connection
 * code.
 */
#include "VennicClientAPI.h"

#include <exception>

#include "VennicClientConnection.h"
#include "VennicEventMonitor.h"
#include "VennicMulticastClient.h"
#include "loggerBase/CoMsg.h"
#include "network/CoNetwork.h"
#include "tcp/CoIoTcpDescriptor.h"

namespace {

int startCount = 0;

}  // namespace

bool VennicClientInit()
{
    // The count goes up before any work is done, so every failing path below has to lower it
    // again.
    if (startCount++ > 0) return true;
    try {
        Vennic::CoMsg::setDefaultLevel(Vennic::CoMsg::USER);
        if (!Vennic::CoNetwork::init()) {
            --startCount;
            return false;
        }
        try {
            Vennic::CoIoTcpDescriptor::startup();
            VennicEventMonitor::getInstance().start();
            createConnectionCache();
        } catch (...) {
            Vennic::CoNetwork::uninit();
            throw;
        }
    } catch (...) {
        --startCount;
        throw;
    }
    return true;
}

void VennicClientUninit()
{
    if (startCount <= 0) {
        CO_MSG_WARNING("VennicClientUninit called without a matching VennicClientInit");
        return;
    }
    // After three starts the first two stops return here with 2 and 1 left; the third goes on.
    if (--startCount > 0) return;
    VennicMulticastClient::destroyInstance();
    VennicEventMonitor::getInstance().stop();
    destroyConnectionCache();
    // A failing cleanup is swallowed so that the network layer is still taken down after it.
    try {
        Vennic::CoIoTcpDescriptor::cleanup();
    } catch (...) {
    }
    Vennic::CoNetwork::uninit();
}

void VennicClientGetVersion(int& major, int& minor, int& maintenance)
{
    major = 2015;
    minor = 0;
    maintenance = 0;
}

void VennicClientSetDisconnectCallback(void (*callback)(const VennicServerId&))
{
    VennicClientConnection::setDisconnectCallback(callback);
}

void VennicClientPurgeConnections(bool all)
{
    purgeConnectionCache(all);
}

int VennicClientStartCount()
{
    return startCount;
}

VennicClientInitializer::~VennicClientInitializer()
{
    // A failed start has already taken its count back, so only a successful one is matched here.
    if (started_) VennicClientUninit();
}

bool VennicClientInitializer::init()
{
    started_ = VennicClientInit();
    return started_;
}
