// The streams of the server nodes, the server list and the server groups:
// a server's "info" (description and plug-ins) and "schedule", the list of
// "/servers", a group's "info"; and the writes that change a server's
// description and schedule and a group's name and members.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "nr_lists.h"
#include "nr_server.h"
#include "nr_srvgroup.h"
#include "nr_vennicException.h"
#include "nr_vennicFormats.h"
#include "nr_vennicManagerApi.h"
#include "nr_vennicMessages.h"
#include "nr_vennicQueueOps.h"
#include "nr_vennicStreams.h"
#include "nr_vennicWriters.h"
#include "nr_vennicXmlWrapper.h"
#include "nr_vennicXmlWriter.h"

namespace nrVennic {
namespace {

// Two decimals always, so 1.234 is written as "1.23".
void addPerfIndex(xmlWriter& writer, float index)
{
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(index));
    writer.addElement("perfIndex", buffer, false);
}

// The items of a comma list: nothing trimmed, an empty text no item.
template <typename Each>
void forEachItem(const std::string& list, Each each)
{
    // Without this test an empty text would still hand one empty item to the callback, since the
    // loop calls it before it looks for an end.
    if (list.empty())
        return;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        // The text "a,,b" gives "a", "" and "b", and "a," gives "a" and "": an empty item still
        // counts, which keeps positions in a schedule list aligned. A callback that returns false
        // ends the walk early.
        if (!each(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)))
            return;
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
}

}  // namespace

// Writes into an element the caller has already opened. The server's record must exist, as its
// pointer is dereferenced unchecked.
void writeServerElements(ManagerApi& api, SimpleServer& server, xmlWriter& writer)
{
    const tag_nrServer& record = *server.Server();
    writer.addElement("name", server.Name(), true);
    // Name and id carry the same text, here and in the server list.
    writer.addElement("id", server.Name(), true);
    writer.addElement("state", serverStateStr(server), false);
    writer.addElementInt("currentJobId", static_cast<int>(record.CurrentJob));
    addPerfIndex(writer, record.PerfIndex);

    // The server program's own module entry carries its description; a
    // failed fetch leaves the list empty.
    nrCModuleInfoList modules;
    api.GetServerModInfo(server.Handle(), modules);
    std::string description;
    for (int i = 0; i < modules.Count(); ++i) {
        // The first entry of this type wins; with none, the description element is still written,
        // but empty.
        if (modules[i].Type == 2) {
            description = fieldText(modules[i].Description);
            break;
        }
    }
    writer.addElement("description", description.c_str(), true);

    writer.openElement("plugins", false, true);
    for (int i = 0; i < server.PluginCount(); ++i) {
        NRAPI_DESCRIPTOR plugin;
        // A plug-in that can't be fetched is left out and the rest are still listed, so the
        // element count may be lower than PluginCount.
        if (!server.GetPlugin(i, plugin))
            continue;
        writer.openElement("plugin", false, true);
        writer.addElement("name", fieldText(plugin.Name).c_str(), true);
        writer.addElementInt("version", static_cast<int>(plugin.Version));
        writer.addElement("description", fieldText(plugin.Description).c_str(), true);
        // Written only when there is private data, so a reader must expect the element to be
        // missing.
        if (plugin.Private.Length() > 0)
            writer.addElement("private", plugin.Private.Data(), true);
        writer.closeElement("plugin");
    }
    writer.closeElement("plugins");
}

void writeServerInfo(SimpleServer& server, ManagerApi& api, VennicStr& out)
{
    xmlWriter writer;
    writer.openElement("info", false, true);
    writeServerElements(api, server, writer);
    writer.closeElement("info");
    // Assigned last, so an exception thrown while the document is built leaves the caller's text
    // as it was.
    out = writer.str().c_str();
}

void writeServerSchedule(SimpleServer& server, VennicStr& out)
{
    tag_QvlSrvSchedule schedule{};
    server.GetSchedule(schedule);
    std::string masks;
    for (int day = 0; day < kScheduleDays; ++day) {
        char buffer[16];
        // The comma goes before every day but the first, so the list has exactly kScheduleDays
        // items and no trailing comma. A mask with its top bit set prints as a negative number,
        // which readServerSchedule turns back into the same bits.
        std::snprintf(buffer, sizeof buffer, "%s%d", day ? "," : "", static_cast<int>(schedule.Days[day]));
        masks += buffer;
    }
    xmlWriter writer;
    writer.addElement("schedule", masks.c_str(), false);
    out = writer.str().c_str();
}

void writeServerListInfo(ManagerApi& api, VennicStr& out)
{
    nrCSrvWList* handedOver = nullptr;
    // On success the list belongs to this function; the unique_ptr below frees it on every way
    // out, exceptions included.
    if (!api.GetSrvWList(handedOver))
        refuseWithLastError(api);
    std::unique_ptr<nrCSrvWList> list(handedOver);

    xmlWriter writer;
    writer.openElement("info", false, true);
    // A successful call may still leave the pointer null, which counts as no rows and gives an
    // empty "info".
    for (int i = 0; i < (list ? list->Count() : 0); ++i) {
        const tag_QvlSrvWList& row = (*list)[i];
        const std::string name = fieldText(row.Name);
        writer.openElement("server", true, false);
        writer.addElement("name", name.c_str(), true);
        writer.addElement("id", name.c_str(), true);
        writer.addElement("state", serverStateName(row.State), false);
        writer.addElementInt("currentJobId", static_cast<int>(row.CurrentJob));
        addPerfIndex(writer, row.PerfIndex);
        writer.addElement("description", fieldText(row.Description).c_str(), true);
        // The row brings its plug-ins as one ready text, unlike writeServerElements, which nests
        // an element for each plug-in.
        writer.addElement("plugins", nrCSrvWList::Plugins(row), true);
        writer.closeElement("server");
    }
    writer.closeElement("info");
    out = writer.str().c_str();
}

void writeServerGroupInfo(ServerGroups& groups, ManagerApi& api, const char* nodeId, VennicStr& out)
{
    const std::string name = groups.nodeIdToServerGroupName(nodeId);
    xmlWriter writer;
    writer.openElement("info", false, true);
    writer.addElement("name", name.c_str(), true);

    nrCServerList servers;
    if (!api.GetServerList(servers))
        refuseWithLastError(api);
    NameList members;
    nrCServerGroup group;
    // The group is asked by handle while names come from the server list, so members appear in the
    // order of that list and a member missing from it is not shown. A group that isn't found gives
    // an empty "servers" element, not a refusal.
    if (groups.collection().GetServerGroup(name.c_str(), group)) {
        for (int i = 0; i < servers.Count(); ++i)
            if (group.HasServer(servers[i].Handle))
                members.add(fieldText(servers[i].Name));
    }
    writer.addElement("servers", members.str().c_str(), true);
    writer.closeElement("info");
    out = writer.str().c_str();
}

void readServerDescription(SimpleServer& server, ManagerApi& api, const char* text, const Requester& requester)
{
    if (!isAdministrator(requester))
        refuse(nrVennicMsg::PermissionDenied);
    nrXml document;
    xmlWrapper stream(document, text);
    // Moves to the "info" element when there is one; otherwise the description is looked for at
    // the top level of the document.
    stream.findPathIfPresent(qvInfoXmlPath.c_str());
    std::string description;
    // A text without a description changes nothing and is no error, whereas one that is present
    // but empty is passed on as an empty description.
    if (!stream.getText("description", description))
        return;
    if (!api.SetServerDescription(server.Handle(), description.c_str()))
        refuseWithLastError(api);
}

void readServerSchedule(SimpleServer& server, ManagerApi& api, const char* text, const Requester& requester)
{
    if (!isAdministrator(requester))
        refuse(nrVennicMsg::PermissionDenied);
    // Taken before the schedule is read and held until the function returns or throws, so it spans
    // the whole read, merge and write.
    QueueControlGuard control(api);
    nrXml document;
    xmlWrapper stream(document, text);
    tag_QvlSrvSchedule schedule{};
    // The present schedule is the starting point: days the text doesn't list keep their masks, so
    // "5,7" replaces the first two days only.
    server.GetSchedule(schedule);
    std::string masks;
    if (stream.getText("schedule", masks)) {
        int day = 0;
        forEachItem(masks, [&](const std::string& item) {
            // An empty or non-numeric item becomes 0, and "-1" becomes 0xFFFFFFFF.
            schedule.Days[day++] = static_cast<uint32_t>(std::strtol(item.c_str(), nullptr, 10));
            // Stops after the last day, which keeps the index inside Days; surplus items are
            // ignored.
            return day < kScheduleDays;
        });
    }
    if (!api.SetServerSchedule(server.Handle(), schedule))
        refuseWithLastError(api);
}

void readServerGroupInfo(ServerGroups& groups, ManagerApi& api, const char* nodeId, const char* text,
                         const Requester& requester)
{
    if (!isAdministrator(requester))
        refuse(nrVennicMsg::PermissionDenied);
    QueueControlGuard control(api);
    const std::string name = groups.nodeIdToServerGroupName(nodeId);
    nrCServerGroupCollection collection;
    // Works on a collection fetched under the guard, not on the one held by groups, because the
    // whole collection is sent back at the end.
    if (!api.GetServerGroups(collection))
        refuseWithLastError(api);
    nrCServerGroup group;
    if (!collection.GetServerGroup(name.c_str(), group))
        refuse(nrVennicMsg::ServerGroupNotFoundStr);

    nrXml document;
    xmlWrapper stream(document, text);
    stream.findPathIfPresent(qvInfoXmlPath.c_str());

    std::string newName;
    // The group's own name is not treated as a rename; otherwise the check below would find the
    // group itself and refuse a text that repeats the present name.
    if (stream.getText("name", newName) && newName != group.GetGroupName()) {
        if (collection.HasServerGroup(newName.c_str()))
            refuseLogged(formatMessage(nrVennicMsg::ServerGroupAlreadayExistStr, newName.c_str()));
        group.SetGroupName(newName.c_str());
    }

    std::string members;
    // A "servers" element replaces the membership as a whole: when it is absent the members stay,
    // and when it is empty they are removed and none added.
    if (stream.getText("servers", members)) {
        nrCServerList servers;
        if (!api.GetServerList(servers))
            refuseWithLastError(api);
        for (int i = 0; i < servers.Count(); ++i)
            while (group.HasServer(servers[i].Handle))
                group.DeleteServer(servers[i].Handle);
        forEachItem(members, [&](const std::string& item) {
            int row = servers.FindServer(item.c_str());
            // One unknown name refuses the whole change. Nothing has been sent by then, so the
            // manager keeps the old name and members.
            if (row < 0)
                refuseLogged(formatMessage(nrVennicMsg::UnknownServerStr, item.c_str()));
            // Stores the name as the server list spells it, not as the text gave it.
            group.AddServer(servers[row].Handle, fieldText(servers[row].Name).c_str());
            return true;
        });
    }

    // The only write to the manager: rename and membership go out together, after every check has
    // passed.
    if (!api.SetServerGroups(collection))
        refuseWithLastError(api);
}

}  // namespace nrVennic
