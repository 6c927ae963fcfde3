// The server record: the plain record, its "Server" document, the weekly
// schedule and the plug-in entries.
#include "nr_server.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "nr_api_log.h"
#include "nr_job.h"

namespace {

// Indexed by day of week with Sunday as 0, the same index as Days in the schedule. The strings are
// also the element names under ServerSchedule, so changing one makes GetServer reject documents
// already written.
const char* const kDayNames[kScheduleDays] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A record's text field as a string: at most its width less the terminator,
// even when a caller left it unterminated.
template <size_t N>
std::string FieldText(const char (&field)[N])
{
    // A char[8] field holding eight non-zero bytes gives its first 7 characters; the scan stops at
    // the array's end even with no terminator there.
    return std::string(field, strnlen(field, N - 1));
}

// The schedule methods use this to keep a day inside the Days array and an hour inside 0 to 23, so
// that the shifts stay within a 32-bit mask. Expects low <= high.
int Clamp(int value, int low, int high)
{
    return value < low ? low : (value > high ? high : value);
}

}  // namespace

// ---- construction ------------------------------------------------------------

nrCServer::nrCServer(nrPluginManager* manager)
    : m_pManager(manager), m_pPlugins(new nrPlugCollection(manager))
{
    InitRecord();
}

// Takes the caller's record whole, so the defaults from InitRecord, the schedule included, are
// overwritten. Save then builds the document and resets Version and PlugCount: a record that
// arrives with PlugCount 3 ends with 0, because the collection is still empty.
nrCServer::nrCServer(const tag_nrServer& record, nrPluginManager* manager)
    : m_pManager(manager), m_pPlugins(new nrPlugCollection(manager))
{
    InitRecord();
    m_Server = record;
    if (!Save()) FailConstruction();
}

// Load clears the record again before reading, so what remains of InitRecord after a successful
// read is the empty handle text; the schedule comes from the document.
nrCServer::nrCServer(const char* path, nrPluginManager* manager)
    : nrXml(path), m_pManager(manager), m_pPlugins(new nrPlugCollection(manager))
{
    InitRecord();
    if (!Load()) FailConstruction();
}

nrCServer::nrCServer(const nrXml& document, nrPluginManager* manager)
    : nrXml(document), m_pManager(manager), m_pPlugins(new nrPlugCollection(manager))
{
    InitRecord();
    if (!Load()) FailConstruction();
}

nrCServer::~nrCServer() = default;

// Touches the record and the handle text but not the plug-in collection. Version and the schedule
// have to be set after the memset, which would otherwise wipe them.
void nrCServer::InitRecord()
{
    std::memset(&m_Server, 0, sizeof m_Server);
    m_Server.Version = kServerRecordVersion;
    for (uint32_t& day : m_Server.ServerSchedule.Days) day = kScheduleAllHours;
    m_szHandle[0] = '\0';
}

// Called from constructors only, where a throw means that ~nrCServer never runs; just the base and
// the members already built are destroyed. Cleanup that belongs to the whole object therefore has
// to happen here.
void nrCServer::FailConstruction()
{
    // Plug-in objects made while reading go back to their manager before
    // the error leaves the constructor.
    m_pPlugins->Reset();
    ThrowError(NRAPI_ERR_LOAD);
}

// ---- document -----------------------------------------------------------------

bool nrCServer::CreateBasic()
{
    return nrXml::CreateBasic();
}

// Success depends on GetServer finding the sections it requires and on the listed plug-ins being
// readable. On false the record may be partly filled, so its contents should not be used.
bool nrCServer::Load()
{
    m_pPlugins->Reset();
    std::memset(&m_Server, 0, sizeof m_Server);
    nrXml::Load();
    if (!GetServer()) return false;
    // GetPlugs returns 0 both for an empty list and for a failure. Settling the empty case here,
    // from the count GetServer just made, lets the next line read 0 as failure.
    if (m_Server.PlugCount == 0) return true;
    return GetPlugs() != 0;
}

bool nrCServer::Save()
{
    nrXml::Save();
    if (NoChildren() && !CreateBasic()) return false;
    if (!SetServer()) return false;
    // A document without a Plugins element is complete: GetServer counts zero plug-ins for it and
    // Load succeeds.
    if (m_pPlugins->Count() == 0) return true;
    return SetPlugs();
}

// Copies the document's sections into the record, stopping with false at the first required value
// that is missing; what was read before that stays in the record. Values that may be absent are
// given a default or have their result ignored. Element names must match those in SetServer.
bool nrCServer::GetServer()
{
    TiXmlNode* server = FindPath("/Server");
    if (!server) return false;
    tag_nrServer& r = m_Server;
    tag_GSYSINFO& si = r.SysInfo;

    // Basic information.
    TiXmlNode* info = FindElement(server, "ServerInfo");
    if (!info) return false;
    if (!GetValue(info, "Version", &r.Version)) return false;
    if (!GetValue(info, "Name", si.ComputerName, sizeof si.ComputerName)) return false;
    // A missing user name is accepted and becomes an empty string, whereas a missing computer name
    // or IP address fails the read.
    if (!GetValue(info, "UserName", si.User, sizeof si.User)) si.User[0] = '\0';
    if (!GetValue(info, "TotalTasks", &r.TotalTasks)) return false;
    if (!GetValue(info, "TotalTime", &r.TotalTime)) return false;
    if (!GetValue(info, "PerfIndex", &r.PerfIndex)) return false;
    if (!GetValue(info, "IPAddress", si.IPAddress, sizeof si.IPAddress)) return false;
    GetValue(info, "CurStatus", &r.CurStatus);

    // Hardware and operating system.
    TiXmlNode* hw = FindElement(server, "HardwareInfo");
    if (!hw) return false;
    if (!GetValue(hw, "Memory", &si.TotalMemory)) si.TotalMemory = 0;
    if (!GetValue(hw, "MemoryF", &si.TotalMemoryF)) si.TotalMemoryF = 0.0f;
    if (!GetValue(hw, "NumCpu", &si.NumCpus)) return false;
    if (!GetValue(hw, "Platform", si.Platform, sizeof si.Platform)) return false;
    if (!GetValue(hw, "WorkDiskSpace", &si.WorkDiskSPace)) return false;
    // The server's handle is its MAC address. It is stored once in the document and copied to
    // SysInfo.Mac here, so both fields agree after a read.
    if (!GetValue(hw, "MacAddress", &r.Handle)) return false;
    si.Mac = r.Handle;

    // Network statistics.
    TiXmlNode* net = FindElement(server, "NetworkStatus");
    if (!net) return false;
    tag_QvlNetStatus& ns = r.NetworkStatus;
    if (!GetValue(net, "DropPackets", &ns.DroppedPackets) ||
        !GetValue(net, "BadPackets", &ns.BadPackets) ||
        !GetValue(net, "TcpRequests", &ns.TcpRequests) ||
        !GetValue(net, "UdpRequests", &ns.UdpRequests) ||
        !GetValue(net, "BootTime", &ns.BootTime))
        return false;

    // Schedule and priorities.
    TiXmlNode* sched = FindElement(server, "ServerSchedule");
    if (!sched) return false;
    // All seven days are required. Each value is a bit mask in which bit h stands for hour h.
    for (int d = 0; d < kScheduleDays; ++d)
        if (!GetValue(sched, kDayNames[d], &r.ServerSchedule.Days[d])) return false;
    // The Priority element is optional, so both values are set before it is looked up.
    r.ServerSchedule.AttPriority = 0;
    r.ServerSchedule.UnaPriority = 0;
    if (TiXmlNode* prio = FindElement(server, "Priority")) {
        GetValue(prio, "AttPriority", &r.ServerSchedule.AttPriority);
        GetValue(prio, "UnaPriority", &r.ServerSchedule.UnaPriority);
    }

    // Runtime.
    r.CurrentJob = kServerNoJob;
    r.CurrentTask = kServerNoTask;
    if (TiXmlNode* rt = FindElement(server, "Runtime")) {
        GetValue(rt, "CurrentJob", &r.CurrentJob);
        GetValue(rt, "CurrentTask", &r.CurrentTask);
        GetValue(rt, "TaskStarted", &r.TaskStarted);
    }

    // Plug-ins: one per "Plugin" element (other nodes among them, such as
    // comments, are not plug-ins).
    r.PlugCount = 0;
    // This count is what Load and GetPlugs test before reading any plug-in, so it must use the
    // same "Plugin" filter as the loop in GetPlugs.
    if (TiXmlNode* plugins = FindElement(server, "Plugins"))
        for (TiXmlNode* p = plugins->FirstChild("Plugin"); p; p = p->NextSibling("Plugin"))
            ++r.PlugCount;
    return true;
}

// Rebuilds the collection from the document and returns its size. GetServer has to run first,
// since a PlugCount of 0 ends the call at once. After a failure the entries added so far stay in
// the collection until the next Reset.
int nrCServer::GetPlugs()
{
    m_pPlugins->Reset();
    if (m_Server.PlugCount == 0) return 0;
    TiXmlNode* plugins = FindPath("/Server/Plugins");
    if (!plugins) return 0;

    for (TiXmlNode* p = plugins->FirstChild("Plugin"); p; p = p->NextSibling("Plugin")) {
        NRAPI_DESCRIPTOR d;
        if (!GetValue(p, "PlugName", d.Name, sizeof d.Name)) return 0;
        if (!GetValue(p, "PlugVersion", &d.Version)) return 0;
        GetValue(p, "PlugDescription", d.Description, sizeof d.Description);
        if (TiXmlNode* priv = FindElement(p, "PlugPrivate")) {
            std::string content;
            // The element's inner content is taken as text, markup included, which is the form
            // WritePrivate expects when it saves.
            if (WriteBranchContent(priv, content)) d.Private = content.c_str();
        }

        m_pPlugins->AddPlugin(d);
        // The entry is looked up again after adding, because the handler belongs to the
        // collection's entry and not to the local descriptor.
        NRAPI_PLUGLIST* e = m_pPlugins->Entry(m_pPlugins->FindPlugin(d));
        TiXmlNode* specific = FindElement(p, "PlugSpecific");
        // A plug-in without a handler stays in the list and its PlugSpecific data is passed over;
        // that does not fail the load.
        if (e && e->Handler && specific) {
            bool ok = false;
            // Handler code may throw. The exception is turned into an ordinary failure, so one
            // plug-in that cannot read its data makes the whole read fail with 0.
            try {
                ok = e->Handler->Load(specific, *this);
            } catch (...) {
                ok = false;
            }
            if (!ok) return 0;
        }
    }
    return m_pPlugins->Count();
}

// Writes the record under /Server in the layout GetServer reads; a value added here needs its
// counterpart there. It stops at the first failed insertion, leaving the document partly written.
// Plug-ins are left to SetPlugs, which needs the /Server node made here.
bool nrCServer::SetServer()
{
    tag_nrServer& r = m_Server;
    const tag_GSYSINFO& si = r.SysInfo;
    // A record read with another version number is saved under the current one, since the layout
    // written below is the current one. PlugCount likewise follows the collection, whatever the
    // caller put in the record.
    r.Version = kServerRecordVersion;
    r.PlugCount = static_cast<uint32_t>(m_pPlugins->Count());

    TiXmlNode* server = ResetPath("/Server");
    if (!server) return false;

    if (!AddComment(server, "Basic Server Information")) return false;
    TiXmlNode* info = AddItem(server, "ServerInfo");
    if (!info || !AddValue(info, "Version", r.Version) ||
        !AddValue(info, "Name", FieldText(si.ComputerName).c_str()) ||
        !AddValue(info, "UserName", FieldText(si.User).c_str()) ||
        !AddValue(info, "TotalTasks", r.TotalTasks) ||
        !AddValue(info, "TotalTime", r.TotalTime) ||
        !AddValue(info, "PerfIndex", r.PerfIndex) ||
        !AddValue(info, "IPAddress", FieldText(si.IPAddress).c_str()) ||
        !AddValue(info, "CurStatus", r.CurStatus))
        return false;

    if (!AddComment(server, "Hardware and OS Information")) return false;
    TiXmlNode* hw = AddItem(server, "HardwareInfo");
    // MacAddress is written from Handle, not from SysInfo.Mac, so a change made to SysInfo.Mac
    // alone is not saved.
    if (!hw || !AddValue(hw, "Memory", si.TotalMemory) ||
        !AddValue(hw, "MemoryF", si.TotalMemoryF) ||
        !AddValue(hw, "NumCpu", static_cast<int>(si.NumCpus)) ||
        !AddValue(hw, "Platform", FieldText(si.Platform).c_str()) ||
        !AddValue(hw, "WorkDiskSpace", si.WorkDiskSPace) ||
        !AddValue(hw, "MacAddress", r.Handle))
        return false;

    if (!AddComment(server, "Network Statistics")) return false;
    const tag_QvlNetStatus& ns = r.NetworkStatus;
    TiXmlNode* net = AddItem(server, "NetworkStatus");
    if (!net || !AddValue(net, "DropPackets", ns.DroppedPackets) ||
        !AddValue(net, "BadPackets", ns.BadPackets) ||
        !AddValue(net, "TcpRequests", ns.TcpRequests) ||
        !AddValue(net, "UdpRequests", ns.UdpRequests) ||
        !AddValue(net, "BootTime", ns.BootTime))
        return false;

    if (!AddComment(server, "Server Schedule")) return false;
    TiXmlNode* sched = AddItem(server, "ServerSchedule");
    if (!sched) return false;
    for (int d = 0; d < kScheduleDays; ++d)
        if (!AddValue(sched, kDayNames[d], r.ServerSchedule.Days[d])) return false;
    TiXmlNode* prio = AddItem(server, "Priority");
    if (!prio || !AddValue(prio, "AttPriority", static_cast<int>(r.ServerSchedule.AttPriority)) ||
        !AddValue(prio, "UnaPriority", static_cast<int>(r.ServerSchedule.UnaPriority)))
        return false;

    if (!AddComment(server, "Runtime Information")) return false;
    TiXmlNode* rt = AddItem(server, "Runtime");
    if (!rt || !AddValue(rt, "CurrentJob", r.CurrentJob) ||
        !AddValue(rt, "CurrentTask", r.CurrentTask) ||
        !AddValue(rt, "TaskStarted", r.TaskStarted))
        return false;
    return true;
}

bool nrCServer::WritePrivate(TiXmlNode* plugin, const NRAPI_DESCRIPTOR& d)
{
    const char* text = d.Private.Data();
    // With no private data the element is left out, and GetPlugs accepts its absence.
    if (!*text) return true;
    TiXmlElement* priv = AddItem(plugin, "PlugPrivate");
    if (!priv) return false;
    // The private data is XML content as the plug-in gave it (and as it is
    // read back): markup goes in as nodes, so that reading and writing the
    // record again gives the same text. Text that is not well-formed
    // content is kept as plain text.
    nrXml content;
    // Private data may hold several top-level elements or bare text, which is not a document by
    // itself. The temporary wrapper supplies the single root that parsing needs.
    std::string wrapped = "<PlugPrivate>";
    wrapped += text;
    wrapped += "</PlugPrivate>";
    if (content.Parse(wrapped.c_str())) {
        TiXmlElement* root = content.GetDocument()->RootElement();
        if (root) {
            // Only the children of the wrapper are added, because priv already plays its part.
            // Adding the root itself would nest the data one level deeper with each save and load.
            for (TiXmlNode* n = root->FirstChild(); n; n = n->NextSibling())
                if (!AddChild(priv, n)) return false;
            return true;
        }
    }
    return AddText(priv, text) != nullptr;
}

bool nrCServer::SetPlugs()
{
    TiXmlNode* server = FindPath("/Server");
    if (!server) return false;

    // Replace an earlier list (and its heading) rather than adding a second.
    if (TiXmlNode* old = FindElement(server, "Plugins")) {
        // The neighbour has to be fetched while the old list still exists. It is deleted only if
        // it is a comment with exactly the heading text, so other comments in that place survive.
        TiXmlNode* before = old->PreviousSibling();
        if (before && before->Type() == TiXmlNode::TINYXML_COMMENT &&
            std::strcmp(before->Value(), "Plugin List") == 0)
            DeleteItem(server, before);
        DeleteItem(server, old);
    }
    if (!AddComment(server, "Plugin List")) return false;
    TiXmlNode* plugins = AddItem(server, "Plugins");
    if (!plugins) return false;

    for (int i = 0; i < m_pPlugins->Count(); ++i) {
        NRAPI_PLUGLIST* e = m_pPlugins->Entry(i);
        const NRAPI_DESCRIPTOR& d = e->Descriptor;
        TiXmlNode* p = AddItem(plugins, "Plugin");
        if (!p || !AddValue(p, "PlugName", FieldText(d.Name).c_str()) ||
            !AddValue(p, "PlugVersion", static_cast<unsigned int>(d.Version)) ||
            !AddValue(p, "PlugDescription", FieldText(d.Description).c_str()) ||
            !WritePrivate(p, d))
            return false;
        // Each plug-in gets this element, left empty when there is no handler to fill it.
        TiXmlNode* specific = AddItem(p, "PlugSpecific");
        if (!specific) return false;
        if (e->Handler) {
            bool ok = false;
            // As in GetPlugs, an exception from a handler counts as a failed save and ends the
            // writing.
            try {
                ok = e->Handler->Save(specific, *this);
            } catch (...) {
                ok = false;
            }
            if (!ok) return false;
        }
    }
    return true;
}

// ---- record -------------------------------------------------------------------

void nrCServer::SetHandle(tag_GMAC handle)
{
    // Both copies change together, as they do in GetServer; the document itself is updated at the
    // next Save.
    m_Server.Handle = handle;
    m_Server.SysInfo.Mac = handle;
}

// Gives direct access to the live record, which this object owns. Changes made through the pointer
// reach the document only with Save, and the pointer is valid only as long as the server object.
tag_nrServer* nrCServer::Server()
{
    return &m_Server;
}

tag_GMAC nrCServer::Handle()
{
    return m_Server.Handle;
}

// The text lives in this object's own buffer, which the next call rewrites; copy it if it must
// last longer.
char* nrCServer::HandleStr()
{
    if (gIsMacNull(&m_Server.Handle)) {
        nrXml::CopyText(m_szHandle, sizeof m_szHandle, NR_SERVER_NULL_HANDLE);
        return m_szHandle;
    }
    gMac2StringCondensed(&m_Server.Handle, m_szHandle);
    return m_szHandle;
}

char* nrCServer::Name()
{
    // Keep the field terminated even when a caller wrote all of it; only
    // then written, so that readers on several threads only read.
    char& last = m_Server.SysInfo.ComputerName[sizeof m_Server.SysInfo.ComputerName - 1];
    if (last != '\0')
        last = '\0';
    return m_Server.SysInfo.ComputerName;
}

void nrCServer::SetName(const char* name)
{
    nrXml::CopyText(m_Server.SysInfo.ComputerName, sizeof m_Server.SysInfo.ComputerName, name);
}

// ---- scheduling ---------------------------------------------------------------

bool nrCServer::CanAssign(nrCJobManager& jobManager)
{
    // The plug-in is matched by the job's plug-in name and version. A server that does not list it
    // refuses the job; one that lists it without a handler accepts; otherwise the handler decides,
    // and an exception counts as a refusal.
    nrCJob* job = jobManager.Job();
    if (!job) return false;
    const char* name = job->PluginName();
    unsigned int version = job->PluginVersion();
    NRAPI_PLUGLIST* e = m_pPlugins->Entry(m_pPlugins->FindPlugin(name, version));
    if (!e) return false;
    if (!e->Handler) return true;
    try {
        return e->Handler->CanAssign(&jobManager);
    } catch (...) {
        return false;
    }
}

bool nrCServer::IsAvailableAt(const tag_GTIME& when) const
{
    int day = Clamp(static_cast<int>(when.dayOfWeek), 0, kScheduleDays - 1);
    int hour = Clamp(static_cast<int>(when.hour), 0, 23);
    // With Days[3] = 0x300, bits 8 and 9 are set, so Wednesday is open from 8:00 to 9:59: at hour
    // 9 the shift leaves 1, at hour 10 it leaves 0.
    return (m_Server.ServerSchedule.Days[day] >> hour) & 1u;
}

bool nrCServer::IsAvailable()
{
    tag_GTIME now;
    gGetLocalTime(&now);
    return IsAvailableAt(now);
}

// Out-of-range arguments are moved to the nearest slot, not ignored: day 9, hour 30 changes
// Saturday at 23, bit 0x800000 of Days[6]. Only the record changes until Save.
void nrCServer::SetSchedule(int day, int hour, bool allowed)
{
    day = Clamp(day, 0, kScheduleDays - 1);
    hour = Clamp(hour, 0, 23);
    uint32_t bit = 1u << hour;
    if (allowed)
        m_Server.ServerSchedule.Days[day] |= bit;
    else
        m_Server.ServerSchedule.Days[day] &= ~bit;
}

void nrCServer::SetSchedule(const tag_QvlSrvSchedule& schedule)
{
    // Replaces the priorities as well as the seven day masks.
    m_Server.ServerSchedule = schedule;
}

bool nrCServer::GetSchedule(int day, int hour)
{
    day = Clamp(day, 0, kScheduleDays - 1);
    hour = Clamp(hour, 0, 23);
    return (m_Server.ServerSchedule.Days[day] >> hour) & 1u;
}

bool nrCServer::GetSchedule(tag_QvlSrvSchedule& schedule)
{
    schedule = m_Server.ServerSchedule;
    return true;
}

// ---- plug-ins -----------------------------------------------------------------

int nrCServer::PluginCount()
{
    return m_pPlugins ? m_pPlugins->Count() : 0;
}

bool nrCServer::GetPlugin(int i, NRAPI_DESCRIPTOR& descriptor)
{
    NRAPI_PLUGLIST* e = m_pPlugins->Entry(i);
    // When there is no such entry the caller's descriptor is left untouched.
    if (!e) return false;
    descriptor = e->Descriptor;
    return true;
}

void nrCServer::AddPlugin(NRAPI_DESCRIPTOR& descriptor)
{
    // Only the collection grows here; PlugCount in the record and the list in the document follow
    // at the next Save.
    m_pPlugins->AddPlugin(descriptor);
}

int nrCServer::FindPlugin(const char* name, unsigned int version)
{
    return m_pPlugins->FindPlugin(name, version);
}

int nrCServer::FindPlugin(NRAPI_DESCRIPTOR& descriptor)
{
    return m_pPlugins->FindPlugin(descriptor);
}

nrCSrvPlug* nrCServer::PlugHandler(const char* name, unsigned int version)
{
    return m_pPlugins->PlugHandler(name, version);
}

// ---- collection ---------------------------------------------------------------

int nrCServerCollection::FindServer(tag_GMAC handle)
{
    // Linear search that returns the first match and skips null entries; -1 means not found.
    for (int i = 0; i < Count(); ++i) {
        nrCServer* s = (*this)[i];
        if (s && s->Handle() == handle) return i;
    }
    return -1;
}

// ---- the block in work ---------------------------------------------------------

bool nrCServer::AddBlockInWork(uint32_t job, const tagTASKBLOCK& block)
{
    // Writes straight into the document, not the record, so /Server must already exist. Tasks 4, 7
    // and 9 are stored as the single text "4 7 9".
    TiXmlNode* server = FindPath("/Server");
    if (!server || block.Count == 0) return false;
    std::string tasks;
    // The second bound keeps the index inside the array if Count is larger than the block can
    // hold; the surplus is dropped.
    for (uint32_t i = 0; i < block.Count && i < kTaskBlockMax; ++i) {
        if (i) tasks += ' ';
        tasks += std::to_string(block.Tasks[i]);
    }
    TiXmlNode* work = AddItem(server, "BlockInWork");
    return work && AddValue(work, "Job", static_cast<unsigned int>(job)) && AddValue(work, "Tasks", tasks.c_str());
}

bool nrCServer::ReadBlockInWork(uint32_t& job, tagTASKBLOCK& block)
{
    // The outputs are emptied first and job is assigned last, so each false return leaves no job,
    // a Count of 0 and no tasks.
    job = kServerNoJob;
    block.Count = 0;
    for (uint32_t& task : block.Tasks) task = kServerNoTask;
    TiXmlNode* work = FindPath("/Server/BlockInWork");
    std::string tasks;
    unsigned int handle = 0;
    if (!work || !GetValue(work, "Job", &handle) || !GetValue(work, "Tasks", tasks)) return false;
    const char* at = tasks.c_str();
    while (*at == ' ') ++at;
    while (*at != 0 && block.Count < kTaskBlockMax) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(at, &end, 10);
        // Stops at the first item that is not a usable task number and keeps those before it: "4 7
        // x 9" gives 4 and 7. Without the end == at test, text with no digits would never be
        // passed. The upper limit matters where unsigned long has 64 bits, since the cast would
        // turn 4294967297 into 1.
        if (end == at || number == 0 || number > 0xFFFFFFFFul) break;
        block.Tasks[block.Count++] = static_cast<uint32_t>(number);
        at = end;
        while (*at == ' ') ++at;
    }
    if (block.Count == 0) return false;
    job = handle;
    return true;
}
