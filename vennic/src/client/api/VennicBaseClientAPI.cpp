/*
 * Each base daemon operation becomes one named remote call: its parameters are packed into a text,
 * call() hands that to the connection and waits for the reply, and an exception raised on the way
 * turns into a false result with the text kept as the last error. The daemon record takes another
 * path: the connection may answer it from its own copy.
 */
#include "VennicBaseClientAPI.h"

#include <cstdio>
#include <exception>

#include "VennicClientConnection.h"
#include "rcApi/rcAttrStream.h"

std::string VennicBaseClientAPI::eventsParams(int port, int connectionId, const VennicNodeId& subject)
{
    Vennic::rcAttrStream stream;
    stream.addIntValue("Port", port);
    stream.addIntValue("Connection", connectionId);
    stream.addStringValue("Subject", subject.id());
    return stream.str();
}

bool VennicBaseClientAPI::call(const char* method, const std::string& params, std::string& reply,
                               unsigned int timeoutMs)
{
    try {
        // callMethod connects first when the channel is down, so a failed connection ends in the
        // handler below just as a failed call does.
        connection_->callMethod(method, params.c_str(), true, reply, timeoutMs);
        return true;
    } catch (const std::exception& e) {
        setLastError(e.what());
        return false;
    }
}

bool VennicBaseClientAPI::RegisterEvents(int port, int connectionId, const VennicNodeId& subject)
{
    std::string reply;
    // The limit, 15 s here, applies to connecting and to the call separately, so a first call can
    // take up to about twice as long.
    return call("RegisterEvents", eventsParams(port, connectionId, subject), reply, 15000);
}

bool VennicBaseClientAPI::UnregisterEvents(int port, int connectionId, const VennicNodeId& subject)
{
    std::string reply;
    return call("UnregisterEvents", eventsParams(port, connectionId, subject), reply, 10000);
}

bool VennicBaseClientAPI::Shutdown()
{
    std::string reply;
    return call("Shutdown", "", reply, VennicClientConnection::callTimeoutMs());
}

bool VennicBaseClientAPI::QueryVersion(int& major, int& minor)
{
    std::string reply;
    if (!call("QueryVersion", "", reply, VennicClientConnection::callTimeoutMs())) return false;
    // An output the reply does not reach keeps its value.
    std::sscanf(reply.c_str(), "%d %d", &major, &minor);
    return true;
}

bool VennicBaseClientAPI::Ping(unsigned int timeoutMs)
{
    std::string reply;
    return call("Ping", "", reply, timeoutMs);
}

bool VennicBaseClientAPI::GetDaemonInfo(VennicDaemonInfo& info)
{
    try {
        // With false a stale record is fetched again by a remote call; when that raises, info is
        // left as it was.
        info = connection_->getDaemonInfo(false);
        return true;
    } catch (const std::exception& e) {
        setLastError(e.what());
        return false;
    }
}
