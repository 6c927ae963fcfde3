// The XML forms of the info records of the manager protocol.
#include "nr_info.h"

#include <cstring>

#include "nr_record_text.h"

namespace {

// Turns information records into XML and back. nrCSystemInfo and nrCNetworkStatus fill or read one
// node inside a document that somebody else owns, and the manager and client documents use them
// for their sections. Those two documents keep their record in m_Info, while the schedule and
// alert documents work on a record the caller passes in. Each document's Save resets its root
// element and adds the values anew; each Load looks the values up by name, so the names in both
// have to stay the same.
constexpr const char* kDayNames[kScheduleDays] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// One bool element of the alert document, from and into a flag bit.
struct AlertFlag {
    // Element name, used as it stands by both Save and Load of the alert document.
    const char* name;
    // The bit in tag_NotifyData's Flags that stands for the element.
    uint32_t bit;
};

}  // namespace

// ---- nrCSystemInfo ----------------------------------------------------------

nrCSystemInfo::nrCSystemInfo() : tag_GSYSINFO{} {}

nrCSystemInfo::nrCSystemInfo(const tag_GSYSINFO* info) : tag_GSYSINFO{}
{
    // Copies only the record part of the object; a null pointer leaves the zeroed record.
    if (info) static_cast<tag_GSYSINFO&>(*this) = *info;
}

bool nrCSystemInfo::Save(TiXmlNode* node, nrXml& xml) const
{
    if (!node) return false;
    // The chain stops at the first value that cannot be added, so after false the node may hold
    // some of the elements. XML names are case-sensitive, so the spelling WorkDiskSPace has to
    // match the one in Load.
    return xml.AddValue(node, "TotalMemory", TotalMemory) &&
           xml.AddValue(node, "TotalMemoryF", TotalMemoryF) &&
           xml.AddValue(node, "NumCpus", static_cast<int>(NumCpus)) &&
           xml.AddValue(node, "Platform", nrFieldText(Platform).c_str()) &&
           xml.AddValue(node, "User", nrFieldText(User).c_str()) &&
           xml.AddValue(node, "ComputerName", nrFieldText(ComputerName).c_str()) &&
           xml.AddValue(node, "Mac", Mac) &&
           xml.AddValue(node, "WorkDiskSPace", WorkDiskSPace) &&
           xml.AddValue(node, "IPAddress", nrFieldText(IPAddress).c_str());
}

bool nrCSystemInfo::Load(TiXmlNode* node, nrXml& xml)
{
    // Starts from zero because the results below are not checked: an element that is not found
    // leaves its field at zero instead of an old value.
    static_cast<tag_GSYSINFO&>(*this) = tag_GSYSINFO{};
    int cpus = 0;
    xml.GetValue(node, "TotalMemory", &TotalMemory);
    xml.GetValue(node, "TotalMemoryF", &TotalMemoryF);
    // Read through an int and stored only on success.
    if (xml.GetValue(node, "NumCpus", &cpus)) NumCpus = cpus;
    xml.GetValue(node, "Platform", Platform, sizeof(Platform));
    xml.GetValue(node, "User", User, sizeof(User));
    xml.GetValue(node, "ComputerName", ComputerName, sizeof(ComputerName));
    xml.GetValue(node, "Mac", &Mac);
    xml.GetValue(node, "WorkDiskSPace", &WorkDiskSPace);
    xml.GetValue(node, "IPAddress", IPAddress, sizeof(IPAddress));
    // Succeeds whatever was found; a caller that needs the section has to check for its node
    // first, as the manager and client documents do.
    return true;
}

// ---- nrCNetworkStatus -------------------------------------------------------

nrCNetworkStatus::nrCNetworkStatus() : tag_QvlNetStatus{} {}

nrCNetworkStatus::nrCNetworkStatus(const tag_QvlNetStatus* status) : tag_QvlNetStatus{}
{
    if (status) static_cast<tag_QvlNetStatus&>(*this) = *status;
}

bool nrCNetworkStatus::Save(TiXmlNode* node, nrXml& xml) const
{
    if (!node) return false;
    // Stops at the first failure, like nrCSystemInfo::Save.
    return xml.AddValue(node, "DroppedPackets", DroppedPackets) &&
           xml.AddValue(node, "BadPackets", BadPackets) &&
           xml.AddValue(node, "TcpRequests", TcpRequests) &&
           xml.AddValue(node, "UdpRequests", UdpRequests) &&
           xml.AddValue(node, "BootTime", BootTime);
}

bool nrCNetworkStatus::Load(TiXmlNode* node, nrXml& xml)
{
    // The same lenient reading as in nrCSystemInfo::Load: missing counters stay zero and the
    // result is true.
    static_cast<tag_QvlNetStatus&>(*this) = tag_QvlNetStatus{};
    xml.GetValue(node, "DroppedPackets", &DroppedPackets);
    xml.GetValue(node, "BadPackets", &BadPackets);
    xml.GetValue(node, "TcpRequests", &TcpRequests);
    xml.GetValue(node, "UdpRequests", &UdpRequests);
    xml.GetValue(node, "BootTime", &BootTime);
    return true;
}

// ---- nrCManagerInfo ---------------------------------------------------------

nrCManagerInfo::nrCManagerInfo() : m_Info{} {}

nrCManagerInfo::nrCManagerInfo(const tag_QvlManagerInfo* info) : m_Info{}
{
    if (info) m_Info = *info;
}

nrCManagerInfo::~nrCManagerInfo() = default;

bool nrCManagerInfo::Save()
{
    if (!nrXml::Save()) return false;
    // A document without content gets its basic structure first, since the root element below is
    // placed in it.
    if (NoChildren()) CreateBasic();
    TiXmlNode* root = ResetPath("/QvlManagerInfo");
    if (!root) return false;
    if (!AddValue(root, "Version", m_Info.Version) ||
        !AddValue(root, "Servers", static_cast<int>(m_Info.Servers)) ||
        !AddValue(root, "Jobs", static_cast<int>(m_Info.Jobs)))
        return false;
    TiXmlNode* sys = AddItem(root, "SystemInfo");
    // The temporary wraps a copy of the record part so that its Save can write it under the new
    // node.
    if (!sys || !nrCSystemInfo(&m_Info.SystemInfo).Save(sys, *this)) return false;
    TiXmlNode* net = AddItem(root, "NetworkStatus");
    return net && nrCNetworkStatus(&m_Info.NetworkStatus).Save(net, *this);
}

bool nrCManagerInfo::Load()
{
    if (!nrXml::Load()) return false;
    TiXmlNode* root = FindPath("/QvlManagerInfo");
    if (!root) return false;
    int servers = 0, jobs = 0;
    // Values go straight into m_Info, so a later failure leaves it partly replaced: without Jobs,
    // for example, Version and Servers are already the new ones. The record is complete only after
    // true.
    if (!GetValue(root, "Version", &m_Info.Version)) return false;
    if (!GetValue(root, "Servers", &servers)) return false;
    m_Info.Servers = servers;
    if (!GetValue(root, "Jobs", &jobs)) return false;
    m_Info.Jobs = jobs;
    // Save does not write this field, so it is set here rather than keeping what the record held
    // before.
    m_Info.Reserved = 0;
    TiXmlNode* sys = FindPath("/QvlManagerInfo/SystemInfo");
    // The section itself is required, although the single values inside it may be missing.
    if (!sys) return false;
    nrCSystemInfo sysInfo;
    sysInfo.Load(sys, *this);
    // Assigns the base part only, which is the plain record that m_Info stores.
    m_Info.SystemInfo = sysInfo;
    TiXmlNode* net = FindPath("/QvlManagerInfo/NetworkStatus");
    if (!net) return false;
    nrCNetworkStatus status;
    status.Load(net, *this);
    m_Info.NetworkStatus = status;
    return true;
}

// ---- nrCClientInfo ----------------------------------------------------------

nrCClientInfo::nrCClientInfo() : m_Info{}
{
    // An empty client record states version 300; the other constructor does the same for a null
    // pointer but keeps the version of a record it is given.
    m_Info.Version = 300;
}

nrCClientInfo::nrCClientInfo(const tag_QvlClientInfo* info) : m_Info{}
{
    if (info)
        m_Info = *info;
    else
        m_Info.Version = 300;
}

nrCClientInfo::~nrCClientInfo() = default;

bool nrCClientInfo::Save()
{
    if (!nrXml::Save()) return false;
    if (NoChildren()) CreateBasic();
    TiXmlNode* root = ResetPath("/ClientInfo");
    if (!root) return false;
    // The element name Controler is part of the document's form; Load asks for the same spelling.
    if (!AddValue(root, "Version", m_Info.Version) ||
        !AddValue(root, "UdpPort", static_cast<int>(m_Info.UdpPort)) ||
        !AddValue(root, "Controler", static_cast<int>(m_Info.Controler)))
        return false;
    TiXmlNode* sys = AddItem(root, "SystemInfo");
    return sys && nrCSystemInfo(&m_Info.SystemInfo).Save(sys, *this);
}

bool nrCClientInfo::Load()
{
    if (!nrXml::Load()) return false;
    TiXmlNode* root = FindPath("/ClientInfo");
    if (!root) return false;
    int port = 0, controller = 0;
    // Version, UdpPort and Controler are all required, and the fields read before a failure keep
    // their new values.
    if (!GetValue(root, "Version", &m_Info.Version)) return false;
    if (!GetValue(root, "UdpPort", &port)) return false;
    m_Info.UdpPort = port;
    if (!GetValue(root, "Controler", &controller)) return false;
    m_Info.Controler = controller;
    TiXmlNode* sys = FindPath("/ClientInfo/SystemInfo");
    // A missing section fails the whole load, while missing values inside it only become zero.
    if (!sys) return false;
    nrCSystemInfo sysInfo;
    sysInfo.Load(sys, *this);
    m_Info.SystemInfo = sysInfo;
    return true;
}

// ---- nrCServerSchedule ------------------------------------------------------

bool nrCServerSchedule::Save(const tag_QvlSrvSchedule& schedule)
{
    if (!nrXml::Save()) return false;
    if (NoChildren()) CreateBasic();
    TiXmlNode* root = ResetPath("/ServerSchedule");
    if (!root) return false;
    TiXmlNode* days = AddItem(root, "Schedule");
    if (!days) return false;
    // The position in kDayNames is the index into Days: Days[0] is written as Sun and Days[6] as
    // Sat. Reordering the names would move every schedule to another day.
    for (int d = 0; d < kScheduleDays; ++d)
        if (!AddValue(days, kDayNames[d], schedule.Days[d])) return false;
    TiXmlNode* prio = AddItem(root, "Priority");
    return prio && AddValue(prio, "AttPriority", static_cast<int>(schedule.AttPriority)) &&
           AddValue(prio, "UnaPriority", static_cast<int>(schedule.UnaPriority));
}

bool nrCServerSchedule::Load(tag_QvlSrvSchedule& schedule)
{
    if (!nrXml::Load()) return false;
    TiXmlNode* days = FindPath("/ServerSchedule/Schedule");
    if (!days) return false;
    // All seven days are required. They are written into the caller's record one by one, so a
    // missing Wed returns false with Sun to Tue already replaced.
    for (int d = 0; d < kScheduleDays; ++d)
        if (!GetValue(days, kDayNames[d], &schedule.Days[d])) return false;
    TiXmlNode* prio = FindPath("/ServerSchedule/Priority");
    // The section is optional: without it the caller's two priorities stay as they were. When it
    // is there, a priority missing inside it becomes 0.
    if (prio) {
        int att = 0, una = 0;
        GetValue(prio, "AttPriority", &att);
        GetValue(prio, "UnaPriority", &una);
        schedule.AttPriority = att;
        schedule.UnaPriority = una;
    }
    return true;
}

// ---- nrCNotifyData ----------------------------------------------------------

bool nrCNotifyData::Save(const tag_NotifyData& data)
{
    if (!nrXml::Save()) return false;
    if (NoChildren()) CreateBasic();
    TiXmlNode* root = ResetPath("/Alerts");
    if (!root) return false;
    // Writes one flag bit as a bool element; AddValue's pointer result is turned into a bool so
    // the calls can be chained.
    auto flag = [&](const char* name, uint32_t bit) {
        return AddValue(root, name, (data.Flags & bit) != 0) != nullptr;
    };
    return AddValue(root, "Enabled", static_cast<int>(data.Enabled)) &&
           flag("Failure", NRALERT_FAILURE) && flag("Progress", NRALERT_PROGRESS) &&
           flag("Completion", NRALERT_COMPLETION) &&
           AddValue(root, "NthTask", static_cast<int>(data.NthTask)) &&
           flag("SendEmail", NRALERT_SENDEMAIL) && flag("IncludeSummary", NRALERT_INCLUDESUMMARY) &&
           AddValue(root, "EmailFrom", nrFieldText(data.EmailFrom).c_str()) &&
           AddValue(root, "EmailTo", nrFieldText(data.EmailTo).c_str()) &&
           AddValue(root, "EmailServer", nrFieldText(data.EmailServer).c_str());
}

bool nrCNotifyData::Load(tag_NotifyData& data)
{
    if (!nrXml::Load()) return false;
    TiXmlNode* root = FindPath("/Alerts");
    if (!root) return false;
    // Cleared only once the root is found, so an earlier failure leaves the caller's record alone.
    // The flag bits below are only ever set, never cleared, and rely on this zero start.
    data = tag_NotifyData{};
    int enabled = 0;
    // A document without Enabled is accepted and gives the all-zero record. Once Enabled is
    // present, the other elements except IncludeSummary are required.
    if (!GetValue(root, "Enabled", &enabled)) return true;
    data.Enabled = enabled;
    // The result tells whether the element was found, not its value: an element that is present
    // but false returns true and sets no bit.
    auto flag = [&](const char* name, uint32_t bit) {
        bool on = false;
        if (!GetValue(root, name, &on)) return false;
        if (on) data.Flags |= bit;
        return true;
    };
    static const AlertFlag kFirst[] = {
        {"Failure", NRALERT_FAILURE}, {"Progress", NRALERT_PROGRESS}, {"Completion", NRALERT_COMPLETION}};
    for (const AlertFlag& f : kFirst)
        if (!flag(f.name, f.bit)) return false;
    int nth = 0;
    if (!GetValue(root, "NthTask", &nth)) return false;
    data.NthTask = nth;
    if (!flag("SendEmail", NRALERT_SENDEMAIL)) return false;
    // The result is ignored on purpose of the format: a document without this element still loads,
    // with the bit left clear.
    flag("IncludeSummary", NRALERT_INCLUDESUMMARY);
    // Each size is that of the whole field and bounds what GetValue may write there.
    return GetValue(root, "EmailFrom", data.EmailFrom, sizeof(data.EmailFrom)) &&
           GetValue(root, "EmailTo", data.EmailTo, sizeof(data.EmailTo)) &&
           GetValue(root, "EmailServer", data.EmailServer, sizeof(data.EmailServer));
}
