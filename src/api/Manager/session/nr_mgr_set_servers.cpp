// The "set" requests on servers: a server's weekly schedule, the server
// groups, the reset of a server's performance index (queued for the main
// loop) and the description in a server's module information.
//
// No manager lock is held while an upload is read: "srvschedule" looks the
// server up before the upload (so an unknown server is refused before any
// data is asked for) and again, under ServerLock, when it applies the
// schedule.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "g_time.h"
#include "nr_info.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_server.h"
#include "nr_mgr_session.h"
#include "nr_mgr_set.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_update.h"
#include "nr_module_info.h"
#include "nr_xml_file.h"
#include "qv_parse.h"

namespace {

// A server's machine tag from a request word (all zero for an empty word,
// which names no server).
tag_GMAC ReadServer(const QVString::CStr& word)
{
    tag_GMAC mac;
    std::memset(&mac, 0, sizeof mac);
    if (word.Data() != nullptr && word.Data()[0] != '\0')
        gStringCondensed2Mac(word.Data(), &mac);
    return mac;
}

bool ServerKnown(TheNetworkManager* manager, tag_GMAC mac)
{
    SimpleLockGuard guard(manager->ServerLock);
    return manager->ServerCollection.FindServer(mac) != nullptr;
}

// The text after the third word of the request line and the one separator
// that follows it; false when the line ends with the third word.
bool TextAfterThirdWord(const char* line, std::string& text)
{
    if (line == nullptr)
        return false;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* p = line;
    for (int word = 0; word < 3; ++word) {
        while (*p != '\0' && blank(*p))
            ++p;
        if (*p == '\0')
            return false;
        while (*p != '\0' && !blank(*p))
            ++p;
    }
    if (*p == '\0')
        return false;
    text = p + 1;
    return true;
}

}  // namespace

bool MgrSetServerSchedule(ManagerTCPSession& session, const MgrJobHandles&)
{
    TheNetworkManager* manager = session.manager;
    const tag_GMAC mac = ReadServer(session.parser.extraWord);
    if (!ServerKnown(manager, mac)) {
        session.Response(MGR_NOT_FOUND, 1289);
        return false;
    }
    nrCServerSchedule document;
    if (!MgrReadSetDocument(session, document, MGR_FAILED, 1338))
        return false;

    SimpleLockGuard guard(manager->ServerLock);
    TheServerManager* server = manager->ServerCollection.FindServer(mac);
    if (server == nullptr) {
        session.Response(MGR_NOT_FOUND, 1289);
        return false;
    }
    // A schedule without priorities keeps the server's own.
    tag_QvlSrvSchedule schedule{};
    server->GetSchedule(schedule);
    if (!document.Load(schedule)) {
        session.Response(MGR_FAILED, 1337);
        return false;
    }
    // Answered once the schedule is in the server's file; one that cannot
    // be written is not taken.
    tag_QvlSrvSchedule before{};
    server->GetSchedule(before);
    server->SetSchedule(schedule);
    errno = 0;
    if (!server->WriteRegFile()) {
        const int cause = errno != 0 ? errno : EIO;
        server->SetSchedule(before);
        session.Response(MGR_FAILED, 1764, server->Name(), server->RegFile(), std::strerror(cause));
        return false;
    }
    manager->WakeEvent.set();
    session.Response(MGR_OK_VALUE, 1254);
    return false;
}

bool MgrSetServerGroups(ManagerTCPSession& session, const MgrJobHandles&)
{
    TheNetworkManager* manager = session.manager;
    MgrSetUpload upload;
    if (!MgrReadSetUpload(session, MGR_BAD_ARGUMENT, upload)) {
        manager->WakeEvent.set();
        return false;
    }
    CSimpleStream stream;
    stream.Init(static_cast<int>(upload.size) + 1);
    if (stream.Add(upload.data.get()) < 0) {
        session.Response(MGR_FAILED, 1339);
        return false;
    }
    upload.data.reset();

    {
        // The scheduling code reads the groups under JobLock; changes to
        // them are made under ServerLock. Both are held while they change.
        SimpleLockGuard jobs(manager->JobLock);
        SimpleLockGuard servers(manager->ServerLock);
        // The collection takes the new groups only when every one of them
        // was read and their file was written; otherwise the groups in use
        // stay as they were.
        CSimpleStream previous;
        previous.Init(4096);
        const bool kept = manager->ServerGroups.Save(previous);
        int cause = 0;
        if (!kept) {
            session.Response(MGR_FAILED, 1339);
        } else if (!manager->ServerGroups.Load(stream)) {
            session.Response(MGR_FAILED, 1339);
        } else if (errno = 0, !manager->SaveServerGroups()) {
            cause = errno != 0 ? errno : EIO;
            manager->ServerGroups.Load(previous);
            session.Response(MGR_FAILED, 1765, std::strerror(cause));
        } else {
            manager->UpdateClients(UPDATE_SERVER_GROUPS, nullptr);
            session.Response(MGR_OK_VALUE, 1254);
        }
    }
    manager->WakeEvent.set();
    return false;
}

bool MgrSetServerIndex(ManagerTCPSession& session, const MgrJobHandles&)
{
    GChanges* change = new GChanges(GChanges::CHANGE_RESET_SERVER_INDEX);
    change->ServerMac = ReadServer(session.parser.valueWord);
    return MgrQueueChange(session, change);
}

bool MgrSetServerDescription(ManagerTCPSession& session, const MgrJobHandles&)
{
    TheNetworkManager* manager = session.manager;
    const tag_GMAC mac = ReadServer(session.parser.valueWord);
    std::string description;
    if (!TextAfterThirdWord(session.parser.Data(), description)) {
        session.Response(MGR_BAD_ARGUMENT, 1346);
        return false;
    }

    // The server stays locked until its file is written, so the main loop
    // cannot delete it meanwhile.
    SimpleLockGuard guard(manager->ServerLock);
    TheServerManager* server = manager->ServerCollection.FindServer(mac);
    if (server == nullptr) {
        session.Response(MGR_NOT_FOUND, 1290);
        return false;
    }
    const std::string path = server->InfoFile() ? server->InfoFile() : "";
    nrCModuleInfoList modules;
    bool read = !path.empty() && modules.OpenRead(path.c_str());
    modules.Close();
    if (!read || !modules.Load()) {
        session.Response(MGR_FAILED, 1284);
        return false;
    }
    for (int i = 0; i < modules.Count(); ++i) {
        tag_nrModuleInfo& entry = modules[i];
        if (entry.Type == 2) {
            std::memset(entry.Description, 0, sizeof entry.Description);
            std::strncpy(entry.Description, description.c_str(), sizeof entry.Description - 1);
            break;
        }
    }
    // Replaced whole, like a registration writes it: readers on other
    // threads never meet half a file, nor does a restart after a power cut.
    const bool written = modules.Save() && nrReplaceXmlFile(modules, path.c_str());
    if (!written) {
        session.Response(MGR_FAILED, 1511);
        return false;
    }
    session.Response(MGR_OK, 1254);
    return false;
}
