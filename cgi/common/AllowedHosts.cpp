/*
 * Settles whether a server id taken from a request may be contacted. The settings file is turned
 * into a list of ids, and the requested id and each entry are brought to the same form before
 * their parts are compared. Discovery is a second source, asked only when no entry matches.
 */
#include "AllowedHosts.h"

#include <strings.h>

#include <cstdio>
#include <exception>

#include "VennicDaemonInfo.h"
#include "VennicMulticastClient.h"
#include "VennicTypes.h"
#include "nr_xml_depth.h"
#include "tinyxml.h"

namespace {

const char* const kThisHostsManager = "localhost:Quorvel";

bool sameHost(const char* a, const char* b)
{
    if (::strcasecmp(a, b) == 0)
        return true;
    // Both names must be local here: "localhost" against a remote name stays a mismatch.
    return VennicServerId::isLocal(a) && VennicServerId::isLocal(b);
}

// The id as a connection takes it: an id with neither port nor database
// names a server of the default database.
VennicServerId connectionId(const std::string& text)
{
    VennicServerId id(text.c_str());
    // Both sides of a comparison pass through this step, so a bare "host" matches a listed
    // "host:ZOLTA".
    if (id.getPort() == 0 && *id.getDatabase() == '\0')
        id.setDatabase("ZOLTA");
    return id;
}

}  // namespace

std::vector<std::string> readListedNodeServers(const char* path)
{
    const std::vector<std::string> fallback{kThisHostsManager};
    std::FILE* file = std::fopen(path, "rb");
    // A file that cannot be opened gives the default quietly; the message below is for one that
    // opens but has no WebMonitor root.
    if (file == nullptr)
        return fallback;
    std::fclose(file);
    TiXmlDocument doc;
    const bool loaded = nrXmlLoadFileBounded(doc, path);
    const TiXmlElement* root = loaded ? doc.RootElement() : nullptr;
    if (root == nullptr || root->ValueStr() != "WebMonitor") {
        std::fprintf(stderr, "%s is no settings document; only %s and the servers discovery finds are used\n", path,
                     kThisHostsManager);
        return fallback;
    }
    const TiXmlElement* element = root->FirstChildElement("NodeServers");
    if (element == nullptr)
        return fallback;
    // Past this point the default no longer applies: an element without text returns an empty
    // list.
    std::vector<std::string> listed;
    const char* text = element->GetText();
    std::string item;
    // The closing null counts as a separator, so the last item is stored before the loop ends.
    // "a:1, b:2" stores "a:1" at the comma, nothing at the space because item is empty, and "b:2"
    // at the null.
    for (const char* p = text != nullptr ? text : "";; ++p) {
        if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            if (!item.empty())
                listed.push_back(item);
            item.clear();
            if (*p == '\0')
                break;
        } else {
            item += *p;
        }
    }
    return listed;
}

bool sameListedServer(const std::string& requested, const std::string& listed)
{
    const VennicServerId a = connectionId(requested);
    const VennicServerId b = connectionId(listed);
    return a.getPort() == b.getPort() && std::string(a.getDatabase()) == b.getDatabase() &&
           sameHost(a.getHostName(), b.getHostName());
}

bool nodeServerAllowed(const std::string& serverId, const std::vector<std::string>& listed)
{
    if (serverId.empty())
        return false;
    for (const std::string& entry : listed)
        if (sameListedServer(serverId, entry))
            return true;
    try {
        VennicMulticastClient* discovery = VennicMulticastClient::getInstance();
        VennicDaemonInfo info;
        return discovery != nullptr && discovery->resolve(connectionId(serverId), info);
    } catch (const std::exception&) {
        // A lookup that throws counts as a refusal.
        return false;
    }
}
