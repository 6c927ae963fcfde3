// The "set" requests on servers: a server's weekly schedule, the server
// groups, the reset of a server's performance index and the description in
// a server's module information, each a change carried out on the main
// loop's road (nr_mgr_road.h) and answered once it is on disk.
//
// No manager lock is held while an upload is read: "srvschedule" looks the
// server up before the upload (so an unknown server is refused before any
// data is asked for) and again, under ServerLock, on the road.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "g_time.h"
#include "nr_info.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_road.h"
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

// The tag as 16 hexadecimal digits, for the answers that name the server.
std::string ServerTag(const tag_GMAC& mac)
{
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&mac, tag);
    return tag;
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
    auto document = std::make_shared<nrCServerSchedule>();
    if (!MgrReadSetDocument(session, *document, MGR_FAILED, 1338))
        return false;

    // Answered once the schedule is in the server's file.
    auto change = std::make_shared<MgrChange>("server " + ServerTag(mac));
    change->ServerRecord(mac)
        .Step([document](MgrTurn& turn) {
            // A schedule without priorities keeps the server's own.
            tag_QvlSrvSchedule schedule{};
            turn.server->GetSchedule(schedule);
            if (!document->Load(schedule))
                return turn.Refuse(MGR_FAILED, 1337);
            turn.server->SetSchedule(schedule);
            return true;
        })
        .Then([](MgrTurn& turn) { turn.manager.WakeEvent.set(); });
    if (MgrMakeChange(session, change))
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
    auto stream = std::make_shared<CSimpleStream>();
    stream->Init(static_cast<int>(upload.size) + 1);
    if (stream->Add(upload.data.get()) < 0) {
        session.Response(MGR_FAILED, 1339);
        return false;
    }
    upload.data.reset();

    // The scheduling code reads the groups under JobLock; the road holds it
    // and ServerLock while they change. The collection takes the new groups
    // only when every one of them was read (else 1339) and their file was
    // written (else 1765).
    auto change = std::make_shared<MgrChange>("the server groups");
    change->Groups()
        .Step([stream](MgrTurn& turn) {
            if (!turn.manager.ServerGroups.Load(*stream))
                return turn.Refuse(MGR_FAILED, 1339);
            return true;
        })
        .Then([](MgrTurn& turn) { turn.manager.UpdateClients(UPDATE_SERVER_GROUPS, nullptr); });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK_VALUE, 1254);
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
    const tag_GMAC mac = ReadServer(session.parser.valueWord);
    std::string description;
    if (!TextAfterThirdWord(session.parser.Data(), description)) {
        session.Response(MGR_BAD_ARGUMENT, 1346);
        return false;
    }

    // The description lives in the server's module information file, which
    // is replaced whole, like a registration writes it: readers on other
    // threads never meet half a file, nor does a restart after a power cut.
    auto modules = std::make_shared<nrCModuleInfoList>();
    auto path = std::make_shared<std::string>();
    auto change = std::make_shared<MgrChange>("server " + ServerTag(mac));
    change->Server(mac, 1290)
        .File(
            [modules, path]() {
                if (!modules->Save())
                    return gReplaceOutcome(gReplaceOutcome::Kind::NotReplaced, EINVAL);
                return nrReplaceXmlFile(*modules, path->c_str());
            },
            1511)
        .Step([modules, path, description](MgrTurn& turn) {
            *path = turn.server->InfoFile() ? turn.server->InfoFile() : "";
            bool read = !path->empty() && modules->OpenRead(path->c_str());
            modules->Close();
            if (!read || !modules->Load())
                return turn.Refuse(MGR_FAILED, 1284);
            for (int i = 0; i < modules->Count(); ++i) {
                tag_nrModuleInfo& entry = (*modules)[i];
                if (entry.Type == 2) {
                    std::memset(entry.Description, 0, sizeof entry.Description);
                    std::strncpy(entry.Description, description.c_str(), sizeof entry.Description - 1);
                    break;
                }
            }
            return true;
        });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK, 1254);
    return false;
}
