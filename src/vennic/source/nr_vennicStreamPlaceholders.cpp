// Stand-ins for the stream writers and readers that are not written yet:
// each refuses with "Not implemented". This file goes when they land.
#include "nr_vennicStreams.h"

namespace nrVennic {
namespace {
[[noreturn]] void notImplemented()
{
    throw Exception("Not implemented");
}
}  // namespace

void writeManagerInfo(ManagerApi&, VennicStr&) { notImplemented(); }
void writeJobListInfo(ManagerApi&, const char*, VennicStr&) { notImplemented(); }
void writeJobArchiveInfo(ManagerApi&, VennicStr&) { notImplemented(); }
void writeJobInfo(CompleteJob&, ManagerApi&, VennicStr&) { notImplemented(); }
void writeJobTasks(CompleteJob&, ManagerApi&, VennicStr&) { notImplemented(); }
void writeServerListInfo(ManagerApi&, VennicStr&) { notImplemented(); }
void writeServerInfo(SimpleServer&, ManagerApi&, VennicStr&) { notImplemented(); }
void writeServerSchedule(SimpleServer&, VennicStr&) { notImplemented(); }
void writeServerGroupInfo(ServerGroups&, ManagerApi&, const char*, VennicStr&) { notImplemented(); }
void readManagerConfig(ManagerApi&, const char*, const Requester&) { notImplemented(); }
void readServerDescription(SimpleServer&, ManagerApi&, const char*, const Requester&) { notImplemented(); }
void readServerSchedule(SimpleServer&, ManagerApi&, const char*, const Requester&) { notImplemented(); }
void readServerGroupInfo(ServerGroups&, ManagerApi&, const char*, const char*, const Requester&) { notImplemented(); }

}  // namespace nrVennic
