// nr_api_monitor_srv.cpp: the monitor's server table and module lists.
#include "nr_monitor.h"

#include <cstring>

// ---- rows -------------------------------------------------------------------

SERVERDATA::SERVERDATA(tag_GMAC handle, nrCServer* record) : Handle(handle), Record(record)
{
    Modules.Init(50);
}

// The row owns its record: destroying the row frees the record, so a pointer taken from a row must
// not be used once that row is gone.
SERVERDATA::~SERVERDATA()
{
    delete Record;
    Record = nullptr;
}

// Linear search that skips empty slots and gives the first match, or -1. It takes no lock itself,
// so the caller must hold the monitor's lock for as long as it uses the index.
int nrCMonitorImp::FindServerLocked(tag_GMAC handle)
{
    for (int i = 0; i < Servers.Count(); ++i)
        if (Servers[i] && nrMatchServers(Servers[i]->Handle, handle))
            return i;
    return -1;
}

// Looks only in the table and never asks the manager, unlike LoadServer. The pointer is borrowed
// from the row and must not be deleted by the caller.
nrCServer* nrCMonitorImp::ServerRecord(tag_GMAC handle)
{
    int index = FindServerLocked(handle);
    return index >= 0 ? Servers[index]->Record : nullptr;
}

namespace {

// Puts the record, which the row owns from here, in a row of its own at
// the table's end; null (and the record gone) when the table refuses it.
nrCServer* AddServerRow(CServerInfoCollection& servers, nrCServer* record)
{
    SERVERDATA* row = new SERVERDATA(record->Handle(), record);
    if (servers.Add(&row, 1) < 0) {
        // Deleting the row also deletes the record through the row's destructor, so a separate
        // delete here would free it twice.
        delete row;
        return nullptr;
    }
    return record;
}

// The manager's record of the server, asked for anew and put in a row;
// null when there is no manager interface or it has no such server.
nrCServer* FetchServerRow(nrManagerApi22* api, CServerInfoCollection& servers, tag_GMAC handle)
{
    if (!api)
        return nullptr;
    // Until AddServerRow takes it, the record belongs to this function, which is why the failed
    // request below has to free it.
    nrCServer* record = new nrCServer();
    if (!api->GetServer(handle, *record)) {
        delete record;
        return nullptr;
    }
    return AddServerRow(servers, record);
}

}  // namespace

// ---- loading ------------------------------------------------------------------

bool nrCMonitorImp::LoadServers()
{
    if (!Api || !Api->IsConnected())
        return false;
    // The old rows go before the request is made, so a request that fails leaves an empty table
    // rather than outdated rows. With no connection the check above returns first and the table
    // stays as it was.
    Servers.Reset();
    nrCServerCollection received;
    received.Init(50);
    if (!Api->GetServerDataBase(received))
        return false;
    for (int i = 0; i < received.Count(); ++i) {
        nrCServer* record = received[i];
        if (!record)
            continue;
        received[i] = nullptr;   // the row owns it from here
        AddServerRow(Servers, record);
    }
    return true;
}

// A row already in the table wins and costs no request. Otherwise the server is fetched and its
// row added at the end, so a lookup can make the table one row longer.
nrCServer* nrCMonitorImp::LoadServer(tag_GMAC handle)
{
    int index = FindServerLocked(handle);
    if (index >= 0)
        return Servers[index]->Record;
    return FetchServerRow(Api, Servers, handle);
}

// The old row must go first: a second row for the same handle would be hidden behind it, as the
// search returns the first match. The fresh row goes to the end, so with rows A, B, C a reload of
// B gives A, C, B and indexes change. If the fetch fails, the server is left without a row.
bool nrCMonitorImp::LoadNewServer(tag_GMAC handle)
{
    int index = FindServerLocked(handle);
    if (index >= 0)
        Servers.Delete(index, 1);
    if (!FetchServerRow(Api, Servers, handle))
        return false;
    // The jobs that list the server count their failed servers again.
    for (int i = 0; i < Jobs.Count(); ++i)
        if (Jobs[i] && Jobs[i]->Job && Jobs[i]->Job->FindServer(handle) >= 0)
            Jobs[i]->FailedCount = -1;
    return true;
}

bool nrCMonitorImp::DeleteServer(tag_GMAC handle)
{
    int index = FindServerLocked(handle);
    if (index < 0)
        return false;
    Servers.Delete(index, 1);
    return true;
}

// ---- lookups by index -----------------------------------------------------------

int nrCMonitorImp::ServerCount()
{
    SimpleLockGuard hold(*this);
    return Servers.Count();
}

// The lock is released on return, so the index may be outdated by the time it is used. The
// overloads by handle avoid this by searching and reading under one hold.
int nrCMonitorImp::FindServer(tag_GMAC handle)
{
    SimpleLockGuard hold(*this);
    return FindServerLocked(handle);
}

// An index out of range or an empty slot gives a handle of all zero bytes, not an error.
tag_GMAC nrCMonitorImp::ServerHandle(int index)
{
    SimpleLockGuard hold(*this);
    tag_GMAC none;
    std::memset(&none, 0, sizeof none);
    if (index < 0 || index >= Servers.Count() || !Servers[index])
        return none;
    return Servers[index]->Handle;
}

bool nrCMonitorImp::ServerNameLocked(int index, QVString::CStr& name)
{
    if (index < 0 || index >= Servers.Count() || !Servers[index] || !Servers[index]->Record)
        return false;
    name = Servers[index]->Record->Name();
    return true;
}

bool nrCMonitorImp::ServerName(int index, QVString::CStr& name)
{
    SimpleLockGuard hold(*this);
    return ServerNameLocked(index, name);
}

// The version the caller set in `to` picks the way: below kServerRecordVersion the record goes
// through Save, Copy and Load, otherwise the structure is copied whole. `plugins` is looked at
// only on the second way.
bool nrCMonitorImp::CopyServer(nrCServer& from, nrCServer& to, bool plugins)
{
    if (to.Server()->Version < kServerRecordVersion) {
        // An older layout takes the record through the document.
        if (!from.Save())
            return false;
        to.Copy(from);
        return to.Load();
    }
    // This also overwrites the version in `to` with that of `from`, so the version test has to
    // come before it.
    std::memcpy(to.Server(), from.Server(), sizeof(tag_nrServer));
    if (plugins) {
        int count = from.PluginCount();
        for (int i = 0; i < count; ++i) {
            NRAPI_DESCRIPTOR descriptor;
            // Plugins are added to those `to` already has, and one that cannot be read is passed
            // over without failing the copy.
            if (from.GetPlugin(i, descriptor))
                to.AddPlugin(descriptor);
        }
    }
    return true;
}

bool nrCMonitorImp::GetServer(int index, nrCServer& server)
{
    SimpleLockGuard hold(*this);
    if (index < 0 || index >= Servers.Count() || !Servers[index])
        return false;
    nrCServer* record = LoadServer(Servers[index]->Handle);
    return record && CopyServer(*record, server, true);
}

// Gives 0 for no row or record, and 4 for an unavailable server whatever its stored status. Stored
// status 2 is reported as 3 when its job is not in the job table: with CurrentJob 17 the answer is
// 2 while job 17 has a row and 3 after that row is deleted. The record itself is not changed.
int nrCMonitorImp::GetServerStatusLocked(int index)
{
    if (index < 0 || index >= Servers.Count() || !Servers[index] || !Servers[index]->Record)
        return 0;
    nrCServer* record = Servers[index]->Record;
    if (!record->IsAvailable())
        return 4;
    int status = static_cast<int>(record->Server()->CurStatus);
    if (status == 2 && FindJobLocked(record->Server()->CurrentJob) < 0)
        status = 3;
    return status;
}

int nrCMonitorImp::GetServerStatus(int index)
{
    SimpleLockGuard hold(*this);
    return GetServerStatusLocked(index);
}

// Hands out the raw structure: CurStatus is the stored value, without the changes
// GetServerStatusLocked makes, and there is no conversion for older layouts as in CopyServer.
bool nrCMonitorImp::GetServerDataLocked(int index, tag_nrServer& data)
{
    if (index < 0 || index >= Servers.Count() || !Servers[index] || !Servers[index]->Record)
        return false;
    std::memcpy(&data, Servers[index]->Record->Server(), sizeof data);
    return true;
}

bool nrCMonitorImp::GetServerData(int index, tag_nrServer& data)
{
    SimpleLockGuard hold(*this);
    return GetServerDataLocked(index, data);
}

// Replaces the caller's list by copies of the rows of `from`; true when
// there were any.
static bool CopyModules(nrCModuleInfoList& from, nrCModuleInfoList& to)
{
    for (int i = 0; i < from.Count(); ++i)
        to.Add(&from[i], 1);
    return from.Count() > 0;
}

bool nrCMonitorImp::GetServerModInfoLocked(int index, nrCModuleInfoList& list)
{
    list.Reset();
    if (index < 0 || index >= Servers.Count() || !Servers[index])
        return false;
    SERVERDATA* row = Servers[index];
    // The modules are asked for on first use and kept in the row for later calls. An empty list
    // counts as not yet asked, so a server that gave no modules is asked again each time.
    if (row->Modules.Count() == 0 && Api)
        Api->GetServerModInfo(row->Handle, row->Modules);
    return CopyModules(row->Modules, list);
}

bool nrCMonitorImp::GetServerModInfo(int index, nrCModuleInfoList& list)
{
    SimpleLockGuard hold(*this);
    return GetServerModInfoLocked(index, list);
}

// ---- lookups by handle (found and read under one hold) ---------------------------

bool nrCMonitorImp::ServerName(tag_GMAC handle, QVString::CStr& name)
{
    SimpleLockGuard hold(*this);
    int index = FindServerLocked(handle);
    return index >= 0 && ServerNameLocked(index, name);
}

// Can fetch a server the table lacks, whereas the name, status and data lookups by handle read
// only what is there. It passes false for the plugins, while the overload by index passes true.
bool nrCMonitorImp::GetServer(tag_GMAC handle, nrCServer& server)
{
    SimpleLockGuard hold(*this);
    nrCServer* record = LoadServer(handle);
    return record && CopyServer(*record, server, false);
}

int nrCMonitorImp::GetServerStatus(tag_GMAC handle)
{
    SimpleLockGuard hold(*this);
    int index = FindServerLocked(handle);
    return index < 0 ? 0 : GetServerStatusLocked(index);
}

bool nrCMonitorImp::GetServerData(tag_GMAC handle, tag_nrServer& data)
{
    SimpleLockGuard hold(*this);
    int index = FindServerLocked(handle);
    return index >= 0 && GetServerDataLocked(index, data);
}

bool nrCMonitorImp::GetServerModInfo(tag_GMAC handle, nrCModuleInfoList& list)
{
    SimpleLockGuard hold(*this);
    int index = FindServerLocked(handle);
    if (index < 0) {
        return false;
    }
    return GetServerModInfoLocked(index, list);
}

bool nrCMonitorImp::GetManagerModInfo(nrCModuleInfoList& list)
{
    SimpleLockGuard hold(*this);
    list.Reset();
    // Filled on first use and kept, like a row's modules. The lock is held during the request
    // because ManagerModules is shared by all callers.
    if (ManagerModules.Count() == 0 && Api)
        Api->GetManagerModInfo(ManagerModules);
    return CopyModules(ManagerModules, list);
}
