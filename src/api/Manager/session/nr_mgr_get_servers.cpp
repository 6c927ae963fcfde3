// The "get" requests about servers and server groups: one server's
// document, the server count and lists (document and the in-process wide
// list), the server groups, a server's module information and the servers'
// last error messages for a job.
//
// Server records are added by the main loop while it holds JobLock (and
// ServerLock) and removed under ServerLock; their per-job messages and
// states change under JobLock. So every answer here is built under JobLock
// and then ServerLock, and sent once both are released.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "nr_api_handover.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_get.h"
#include "nr_mgr_server.h"
#include "nr_mgr_session.h"
#include "nr_mgr_srvcoll.h"
#include "nr_server.h"
#include "nr_srvgroup.h"
#include "qv_parse.h"

namespace {

// Both manager locks, in their order.
class BothLocks {
public:
    explicit BothLocks(TheNetworkManager& manager) : m_jobs(manager.JobLock), m_servers(manager.ServerLock) {}

private:
    SimpleLockGuard m_jobs;
    SimpleLockGuard m_servers;
};

tag_GMAC ServerWord(const QVString::CStr& word)
{
    tag_GMAC mac;
    std::memset(&mac, 0, sizeof mac);
    gStringCondensed2Mac(word.Data(), &mac);
    return mac;
}

// Prints a document about the server the value word names, built under
// both locks: answers 1290 when no server has that address and 1284 when
// the document cannot be made, and then gives false.
template <typename Print>
bool PrintNamedServer(MgrGetRequest& request, Print print)
{
    tag_GMAC mac = ServerWord(request.session.parser.valueWord);
    bool found = false;
    bool printed = false;
    {
        BothLocks locks(request.manager);
        if (TheServerManager* server = request.manager.ServerCollection.FindServer(mac)) {
            found = true;
            printed = print(*server);
        }
    }
    if (!found) {
        request.Error(MGR_NOT_FOUND, 1290);
        return false;
    }
    if (!printed) {
        request.Error(MGR_FAILED, 1284);
        return false;
    }
    return true;
}

void GetServer(MgrGetRequest& request)
{
    const char* word = request.session.parser.valueWord.Data();
    if (word != nullptr && word[0] == '*') {
        request.Error(MGR_NOT_FOUND, 1290);
        return;
    }
    std::string text;
    bool printed = PrintNamedServer(request, [&text](TheServerManager& server) {
        tag_QvlSrvList row;
        server.ShortList(row);
        if (tag_nrServer* record = server.Server())
            record->CurStatus = row.State;
        return server.Save() && MgrGetPrint(server, kMgrGetDocumentBuffer, text);
    });
    if (printed)
        request.LargeDocument(text);
}

void GetServerList(MgrGetRequest& request)
{
    nrCServerList list;
    list.Init(50);
    {
        BothLocks locks(request.manager);
        TheServerCollection& servers = request.manager.ServerCollection;
        for (int i = 0; i < servers.Count(); ++i) {
            tag_QvlSrvList row;
            servers[i]->ShortList(row);
            list.Add(&row, 1);
        }
    }
    if (list.Count() == 0) {
        request.Data(nullptr, 0);
        return;
    }
    request.SavedDocument(list, kMgrGetListBuffer);
}

void GetServerWideList(MgrGetRequest& request)
{
    // The token names a list in this process's hand-over table: of use only
    // to a client inside the manager's own process.
    if (!MgrPeerIsThisProcess(request.session.Descriptor())) {
        request.Error(MGR_REFUSED, 1661);
        return;
    }
    auto list = std::make_unique<nrCSrvWList>();
    list->Init(50);
    {
        BothLocks locks(request.manager);
        TheServerCollection& servers = request.manager.ServerCollection;
        for (int i = 0; i < servers.Count(); ++i) {
            tag_QvlSrvWList row;
            std::memset(&row, 0, sizeof row);
            servers[i]->ShortList(row);
            if (list->Add(&row, 1) < 0)
                nrCSrvWList::SetPlugins(row, nullptr);   // not taken: free the text
        }
    }
    uint32_t token = nrHandOverSrvWList(list.release());
    unsigned char bytes[sizeof token];
    std::memcpy(bytes, &token, sizeof token);   // host byte order, as the client reads it
    request.Data(bytes, sizeof bytes);
}

void GetServerGroups(MgrGetRequest& request)
{
    std::string text;
    int groups;
    bool written = false;
    {
        BothLocks locks(request.manager);
        groups = request.manager.ServerGroups.Count();
        if (groups > 0) {
            CSimpleStream stream;
            stream.Init(kMgrGetListBuffer);
            written = request.manager.ServerGroups.Save(stream) && stream.Length() > 0;
            if (written)
                text.assign(stream.Data(), static_cast<size_t>(stream.Length()));
        }
    }
    if (groups == 0) {
        QVString::CStr none = ManagerTCPSession::MessageText(1311);
        request.Value(none.Data());
        return;
    }
    if (!written) {
        request.Error(MGR_FAILED, 1284);
        return;
    }
    request.Data(text.data(), text.size());
}

void GetServerModules(MgrGetRequest& request)
{
    std::string text;
    bool printed = PrintNamedServer(request, [&text](TheServerManager& server) {
        nrCModuleInfoList modules;
        const char* path = server.InfoFile();
        bool ok = path != nullptr && modules.OpenRead(path) && MgrGetPrint(modules, kMgrGetDocumentBuffer, text);
        modules.Close();
        return ok;
    });
    if (printed)
        request.Data(text.data(), text.size());
}

// The stored message as a text, never read past its field.
std::string MessageOf(const tagErrorMessage* message)
{
    if (message == nullptr)
        return std::string();
    return std::string(message->Text, strnlen(message->Text, sizeof message->Text));
}

void GetJobServerError(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    tag_GMAC mac = ServerWord(request.session.parser.extraWord);
    bool found = false;
    std::string text;
    {
        BothLocks locks(request.manager);
        if (TheServerManager* server = request.manager.ServerCollection.FindServer(mac)) {
            found = true;
            text = MessageOf(server->GetServerMessage(handle));
        }
    }
    if (!found) {
        request.Error(MGR_NOT_FOUND, 1289);
        return;
    }
    request.Data(text.data(), text.size());
}

void GetJobServerErrors(MgrGetRequest& request)
{
    uint32_t handle;
    if (!request.JobHandle(handle))
        return;
    nrCServerErrorList list;
    list.Init(16);
    {
        BothLocks locks(request.manager);
        TheServerCollection& servers = request.manager.ServerCollection;
        for (int i = 0; i < servers.Count(); ++i) {
            std::string message = MessageOf(servers[i]->GetServerMessage(handle));
            if (message.empty())
                continue;
            tag_nrSrvMsgList row;
            std::memset(&row, 0, sizeof row);
            row.Handle = servers[i]->Handle();
            nrXml::CopyText(row.Msg, sizeof row.Msg, message.c_str());
            list.Add(&row, 1);
        }
    }
    if (list.Count() == 0) {
        request.Data(nullptr, 0);
        return;
    }
    request.SavedDocument(list, kMgrGetListBuffer, MGR_NOT_FOUND, 1289);
}

}  // namespace

void MgrGetServerObject(MgrGetRequest& request)
{
    switch (request.object) {
    case MGR_OBJ_SERVER:
        request.LogObject(1287);
        GetServer(request);
        return;
    case MGR_OBJ_SRVCOUNT:
        request.LogObject(1302);
        request.Count(MgrGetServerCount(request.manager));
        return;
    case MGR_OBJ_SRVLIST:
        request.LogObject(1303);
        GetServerList(request);
        return;
    case MGR_OBJ_SRVWLIST:
        request.LogObject(1303);
        GetServerWideList(request);
        return;
    case MGR_OBJ_SRVGROUPS:
        request.LogObject(1310);
        GetServerGroups(request);
        return;
    case MGR_OBJ_SRVMILIST:
        request.LogObject(1480);
        GetServerModules(request);
        return;
    case MGR_OBJ_JOBSRVERROR:
        request.LogObject(1294);
        GetJobServerError(request);
        return;
    case MGR_OBJ_JOBSRVERRORLST:
        request.LogObject(1294);
        GetJobServerErrors(request);
        return;
    default:
        request.Error(MGR_BAD_REQUEST, 1315);
        return;
    }
}
