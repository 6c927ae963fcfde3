// The job object: construction, accessors, the setters that also tell an
// attached manager, and the server and dependency lists.
#include "nr_job.h"

#include "g_util.h"
#include "nr_appinfo.h"
#include "nr_manager_api.h"
#include "nr_task.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

// A record text copied in whole from a caller: cut and terminated inside
// its field.
template <size_t N>
void Terminate(char (&field)[N])
{
    field[N - 1] = '\0';
}

void TerminateAlerts(tag_NotifyData& a)
{
    Terminate(a.EmailFrom);
    Terminate(a.EmailTo);
    Terminate(a.EmailServer);
}

// A record from a caller, with every text terminated inside its field.
void CopyRecord(tag_XmlJob& to, const tag_XmlJob& from)
{
    // The copy is bytewise, so a text in the caller's record may arrive without a terminator. Each
    // text field is closed afterwards; a text field added to the record needs its line here too.
    std::memcpy(&to, &from, sizeof(to));
    Terminate(to.UnicodeName);
    Terminate(to.Name);
    Terminate(to.Description);
    Terminate(to.User);
    Terminate(to.Computer);
    Terminate(to.JobShare);
    Terminate(to.Encoding);
    Terminate(to.PlugName);
    TerminateAlerts(to.Alerts);
}

// A bool field that came in as raw bytes reads as 0 or 1 from here on.
void NormaliseBool(bool& field)
{
    // The byte is read as unsigned char, because reading a bool that holds something other than 0
    // or 1 is undefined. A byte of 7 becomes true.
    unsigned char byte = 0;
    std::memcpy(&byte, &field, 1);
    field = byte != 0;
}

bool HasLineBreak(const char* text)
{
    return std::strpbrk(text, "\r\n") != nullptr;
}

}  // namespace

// ---- construction ----------------------------------------------------------

nrCJob::nrCJob() : nrXml(), m_pApi(nullptr)
{
    // Zeroing makes all texts empty and all counts 0. The version and the handle are set
    // afterwards, or the memset would wipe them.
    std::memset(&m_Job, 0, sizeof(m_Job));
    m_Job.Version = NRJOB_VERSION_1;
    m_Job.JobHandle = NRJOB_NO_HANDLE;
    m_szHandle[0] = '\0';
}

nrCJob::nrCJob(nrXml& document) : nrXml(document), m_pApi(nullptr)
{
    std::memset(&m_Job, 0, sizeof(m_Job));
    m_Job.Version = NRJOB_VERSION_1;
    m_Job.JobHandle = NRJOB_NO_HANDLE;
    m_szHandle[0] = '\0';
}

nrCJob::~nrCJob()
{
    ClosePluginData();
    m_Servers.Reset();
    m_Depend.Reset();
}

// ---- plug-in data ----------------------------------------------------------

void nrCJob::InitPluginData()
{
    // Until this runs, and again after ClosePluginData, Tasks and AppInfo give null. A second call
    // destroys the earlier objects, so pointers taken from them are no longer valid.
    m_pTasks = std::make_unique<nrTaskManager>();
    m_pAppInfo = std::make_unique<nrAppInfo>();
}

void nrCJob::ClosePluginData()
{
    m_pTasks.reset();
    m_pAppInfo.reset();
}

bool nrCJob::IsPlugin(char const* name, unsigned int version)
{
    // The version must be equal; a higher one is not accepted as compatible.
    return m_Job.PlugVersion == version && g_stricmp(m_Job.PlugName, name) == 0;
}

// ---- the description as one record -----------------------------------------

bool nrCJob::KeepValues(nrJobValues& kept)
{
    kept.servers.Reset();
    kept.depends.Reset();
    std::memcpy(&kept.record, &m_Job, sizeof kept.record);
    // An empty list is not passed to Add; it is simply left empty in kept.
    if ((m_Servers.Count() > 0 && kept.servers.Add(m_Servers.Buffer(), m_Servers.Count()) < 0) ||
        (m_Depend.Count() > 0 && kept.depends.Add(m_Depend.Buffer(), m_Depend.Count()) < 0)) {
        kept.servers.Reset();
        kept.depends.Reset();
        return false;
    }
    // The fields of the derived classes are reached by dynamic_cast, so a plain nrCJob skips these
    // steps and the matching fields in kept stay as they were.
    if (const auto* second = dynamic_cast<const nrCJob2*>(this)) {
        kept.srvLimitCount = second->SrvLimitCount;
        kept.deleteDays = second->DeleteDays;
        kept.archiveDays = second->ArchiveDays;
    }
    if (const auto* third = dynamic_cast<const nrCJob3*>(this))
        std::memcpy(kept.assignedSrvGrp, third->AssignedSrvGrp, sizeof kept.assignedSrvGrp);
    if (const auto* newest = dynamic_cast<const nrCJob2010*>(this))
        std::memcpy(kept.vennicClientHostUUID, newest->VennicClientHostUUID, sizeof kept.vennicClientHostUUID);
    return true;
}

// Exchanges the values instead of copying them, so kept holds the replaced ones afterwards and a
// second call reverses the first. Use it on the job that KeepValues was called on, after that
// returned true.
void nrCJob::PutBackValues(nrJobValues& kept) noexcept
{
    std::swap(kept.record, m_Job);
    // The record carries ServerCount and DependCount, so both lists have to change along with it.
    kept.servers.Swap(m_Servers);
    kept.depends.Swap(m_Depend);
    if (auto* second = dynamic_cast<nrCJob2*>(this)) {
        std::swap(kept.srvLimitCount, second->SrvLimitCount);
        std::swap(kept.deleteDays, second->DeleteDays);
        std::swap(kept.archiveDays, second->ArchiveDays);
    }
    if (auto* third = dynamic_cast<nrCJob3*>(this))
        std::swap(kept.assignedSrvGrp, third->AssignedSrvGrp);
    if (auto* newest = dynamic_cast<nrCJob2010*>(this))
        std::swap(kept.vennicClientHostUUID, newest->VennicClientHostUUID);
}

// ---- filling from records --------------------------------------------------

bool nrCJob::Init(tag_XmlJob& job, tag_GMAC* servers, int count)
{
    CopyRecord(m_Job, job);
    // A null array or a negative count is treated as no servers.
    if (!servers || count < 0)
        count = 0;
    m_Job.ServerCount = count;
    m_Servers.Reset();
    // The entries go in through AppendServer, not AddServer, so an attached manager is not told of
    // each one, and a server given twice is stored twice.
    for (int i = 0; i < count; ++i) {
        tagQvlJobServer entry{};
        entry.SrvHandle = servers[i];
        entry.SrvActive = true;
        AppendServer(entry);
    }
    // Taken from the list again, so the count says how many entries were really stored.
    m_Job.ServerCount = m_Servers.Count();
    return Save();
}

bool nrCJob::Init(tag_XmlJob& job, tagQvlJobServer* servers, int count)
{
    // A second declaration after existing content would make the document
    // unreadable, so only an empty document gets one.
    if (NoChildren())
        CreateBasic();
    CopyRecord(m_Job, job);
    if (!servers || count < 0)
        count = 0;
    m_Job.ServerCount = count;
    if (count != 0) {
        // If there is no room for all entries, the count goes back to 0 and the document is not
        // saved.
        if (m_Servers.Allocate(count) != count) {
            m_Job.ServerCount = 0;
            return false;
        }
        // Copied as bytes because the bool fields may hold values other than 0 and 1; they must
        // not be read as bool until the loop below has put them right.
        std::memcpy(static_cast<void*>(m_Servers.Buffer()), static_cast<const void*>(servers),
                    static_cast<size_t>(count) * sizeof(tagQvlJobServer));
        for (int i = 0; i < count; ++i) {
            NormaliseBool(m_Servers[i].SrvActive);
            NormaliseBool(m_Servers[i].SrvRTFailed);
        }
    }
    return Save();
}

void nrCJob::SetHandle(unsigned int handle)
{
    m_Job.JobHandle = handle;
}

// ---- server list -----------------------------------------------------------

bool nrCJob::AppendServer(const tagQvlJobServer& entry)
{
    // Add is given a pointer to changeable data, so it gets a local copy of the const entry.
    tagQvlJobServer copy = entry;
    bool added = m_Servers.Add(&copy, 1) >= 0;
    // Set whether or not the entry was added, so the record's count keeps to the list.
    m_Job.ServerCount = m_Servers.Count();
    return added;
}

int nrCJob::FindServer(tag_GMAC server)
{
    for (int i = 0; i < m_Servers.Count(); ++i) {
        if (nrMatchServers(m_Servers[i].SrvHandle, server))
            return i;
    }
    return -1;
}

tagQvlJobServer* nrCJob::GetServer(int index)
{
    if (index < 0 || index >= m_Servers.Count())
        return nullptr;
    // Points into the list itself, so changes through it reach the job. Do not keep it across
    // AddServer or DelServer.
    return &m_Servers[index];
}

tagQvlJobServer* nrCJob::GetServer(tag_GMAC server)
{
    // An unknown server gives -1, which the index overload turns into null.
    return GetServer(FindServer(server));
}

// A server already listed gives its index and the manager is not called. For a new one the result
// is -1 when it cannot be stored, 1 when the attached manager accepted it, and 0 when no manager
// is attached or the call failed. In that last case the server stays in the local list.
int nrCJob::AddServer(tag_GMAC server)
{
    int index = FindServer(server);
    if (index >= 0)
        return index;
    tagQvlJobServer entry{};
    entry.SrvHandle = server;
    entry.SrvActive = true;
    if (!AppendServer(entry))
        return -1;
    if (m_pApi)
        return m_pApi->AddJobServer(Handle(), server) ? 1 : 0;
    return 0;
}

bool nrCJob::DelServer(tag_GMAC server)
{
    int index = FindServer(server);
    if (index < 0)
        return false;
    m_Servers.Delete(index, 1);
    m_Job.ServerCount = m_Servers.Count();
    // The manager's answer is not used: true means that the server was removed from the local
    // list.
    if (m_pApi)
        m_pApi->DelJobServer(Handle(), server);
    return true;
}

int nrCJob::GetFailedServers()
{
    int n = 0;
    for (int i = 0; i < m_Servers.Count(); ++i)
        n += m_Servers[i].SrvRTFailed ? 1 : 0;
    return n;
}

int nrCJob::GetActiveServers()
{
    int n = 0;
    for (int i = 0; i < m_Servers.Count(); ++i)
        n += m_Servers[i].SrvActive ? 1 : 0;
    return n;
}

// ---- dependency list -------------------------------------------------------

int nrCJobHCollection::FindJob(unsigned int handle)
{
    for (int i = 0; i < Count(); ++i) {
        if ((*this)[i] == handle)
            return i;
    }
    return -1;
}

int nrCJob::FindDependency(unsigned int handle)
{
    return m_Depend.FindJob(handle);
}

int nrCJob::AddDependency(unsigned int handle)
{
    int index = FindDependency(handle);
    if (index >= 0)
        return index;
    bool added = m_Depend.Add(&handle, 1) >= 0;
    // Updated before the failure is returned, so the count matches the list in both cases.
    m_Job.DependCount = m_Depend.Count();
    if (!added)
        return -1;
    if (m_pApi)
        return m_pApi->AddDependency(Handle(), handle) ? 1 : 0;
    return 0;
}

// Unlike DelServer this reports the manager's answer: -1 for an unknown handle, 1 when the manager
// agreed, 0 when it did not or none is attached. In the last two cases the entry is already gone
// locally.
int nrCJob::DelDependency(unsigned int handle)
{
    int index = FindDependency(handle);
    if (index < 0)
        return -1;
    m_Depend.Delete(index, 1);
    m_Job.DependCount = m_Depend.Count();
    if (m_pApi)
        return m_pApi->DelDependency(Handle(), handle) ? 1 : 0;
    return 0;
}

// ---- accessors -------------------------------------------------------------

tag_XmlJob* nrCJob::Job() { return &m_Job; }
// This is the job's own list. Entries added or removed through it change neither ServerCount in
// the record nor anything at the manager; AddServer and DelServer do both.
nrJServerList& nrCJob::Servers() { return m_Servers; }
nrTaskManager* nrCJob::Tasks() { return m_pTasks.get(); }
nrAppInfo* nrCJob::AppInfo() { return m_pAppInfo.get(); }
unsigned int nrCJob::Handle() { return m_Job.JobHandle; }
char const* nrCJob::Name() { return m_Job.Name; }
char const* nrCJob::UnicodeName() { return m_Job.UnicodeName; }
char const* nrCJob::Description() { return m_Job.Description; }
char const* nrCJob::User() { return m_Job.User; }
char const* nrCJob::Computer() { return m_Job.Computer; }
char const* nrCJob::PluginName() { return m_Job.PlugName; }
unsigned int nrCJob::PluginVersion() { return m_Job.PlugVersion; }
int nrCJob::Priority() { return m_Job.JobPriority; }
unsigned int nrCJob::Flags() { return m_Job.Flags; }
bool nrCJob::Complete() { return (m_Job.Flags & NRJOB_COMPLETE) != 0; }
bool nrCJob::Suspended() { return (m_Job.Flags & NRJOB_SUSPENDED) != 0; }

char const* nrCJob::HandleStr()
{
    if (m_szHandle[0] == '\0')
        std::snprintf(m_szHandle, sizeof(m_szHandle), "%d", static_cast<int>(m_Job.JobHandle));
    return m_szHandle;
}

// ---- setters ---------------------------------------------------------------

void nrCJob::SetName(char const* name)
{
    if (!name)
        return;
    CopyText(m_Job.Name, sizeof(m_Job.Name), name);
    // Copied from the stored name, not from the argument, so the second field follows what the
    // first one kept. The manager is not told of a new name.
    CopyText(m_Job.UnicodeName, sizeof(m_Job.UnicodeName), m_Job.Name);
}

bool nrCJob::SetDescription(char const* text)
{
    // A text with a carriage return or line feed is refused as a whole; nothing is stored or sent.
    if (!text || HasLineBreak(text))
        return false;
    CopyText(m_Job.Description, sizeof(m_Job.Description), text);
    if (m_pApi) {
        // The manager gets the caller's full text, not the record's field, through a writable copy
        // that lasts for the call.
        std::string whole(text);
        m_pApi->SetJobDescription(Handle(), whole.data());
    }
    return true;
}

void nrCJob::SetUser(char const* user)
{
    if (user)
        CopyText(m_Job.User, sizeof(m_Job.User), user);
}

void nrCJob::SetComputer(char const* computer)
{
    if (computer)
        CopyText(m_Job.Computer, sizeof(m_Job.Computer), computer);
}

void nrCJob::SetEncoding(char const* encoding)
{
    if (encoding)
        CopyText(m_Job.Encoding, sizeof(m_Job.Encoding), encoding);
}

void nrCJob::SetPlugin(char const* name, unsigned int version)
{
    // A null name leaves the version unchanged too, so the two stay a pair.
    if (!name)
        return;
    CopyText(m_Job.PlugName, sizeof(m_Job.PlugName), name);
    m_Job.PlugVersion = version;
}

void nrCJob::SetPriority(int priority)
{
    m_Job.JobPriority = priority;
    if (m_pApi)
        m_pApi->SetJobPriority(Handle(), priority);
}

void nrCJob::SetNotifications(tag_NotifyData& alerts)
{
    m_Job.Alerts = alerts;
    TerminateAlerts(m_Job.Alerts);
    if (m_pApi) {
        // A copy is sent, so nothing the call does to its argument can reach the job's own record.
        tag_NotifyData sent = m_Job.Alerts;
        m_pApi->SetJobNotifications(Handle(), sent);
    }
}

void nrCJob::SetFlag(unsigned int bits)
{
    // The manager receives the whole flag word, not just the new bits: flags of 5 with bits of 2
    // are stored and sent as 7.
    m_Job.Flags |= bits;
    if (m_pApi)
        m_pApi->SetJobFlags(Handle(), m_Job.Flags);
}

void nrCJob::ResetFlag(unsigned int bits)
{
    // Clears only the given bits: 7 with bits of 2 leaves 5. Bits that were not set make no
    // difference, but the manager is still called.
    m_Job.Flags &= ~bits;
    if (m_pApi)
        m_pApi->SetJobFlags(Handle(), m_Job.Flags);
}
