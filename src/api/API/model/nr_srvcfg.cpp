// A server's configuration: its settings record and file section, the
// instance number and the server's set-up.
#include "nr_srvcfg.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <new>
#include <string>

#include "g_runlock.h"
#include "g_util.h"
#include "nr_cfg_edit.h"
#include "nr_path.h"
#include "nr_spath_imp.h"
#include "nr_plugin.h"
#include "nr_server.h"

namespace {

constexpr const char* kDefaultHost = "localhost";

}  // namespace

nrXmlServerCfg::nrXmlServerCfg()
    : m_pLog(nullptr), m_pPath(nullptr), m_pPlugMgr(nullptr), m_pServer(nullptr), m_ServerType(0),
      m_AllowRootJobs(false),
      m_MaxUnpackedMiB(kSrvMaxUnpackedMiB),
      m_MaxUnpackedEntries(kSrvMaxUnpackedEntries)
{
    std::memset(&m_Settings, 0, sizeof m_Settings);
    nrXmlServerCfg::SetDefaults();
}

nrXmlServerCfg::~nrXmlServerCfg()
{
    gReleaseRunLock(m_RunLock);
    // The record's plug-in entries go back to the plug-in manager, which
    // refers to the system path object: release in that order.
    delete m_pServer;
    m_pServer = nullptr;
    delete m_pLog;
    m_pLog = nullptr;
    if (m_pPlugMgr) nrDestroyPluginManager(m_pPlugMgr);
    m_pPlugMgr = nullptr;
    if (m_pPath) nrDestroySystemPath(m_pPath);
    m_pPath = nullptr;
}

// ---- defaults and the instance port ---------------------------------------------------

void nrXmlServerCfg::SetDefaults()
{
    nrXmlSystemCfg::SetDefaults();
    m_General.ServerPort = static_cast<int16_t>(m_General.ServerPort - m_ServerType);
    InitSrvSettings(&m_Settings);
}

void nrXmlServerCfg::InitSrvSettings(tagServerSettings* s)
{
    if (!s) return;
    std::memset(s, 0, sizeof *s);
    nrXml::CopyText(s->ManagerName, sizeof s->ManagerName, kDefaultHost);
    nrXml::CopyText(s->ServerName, sizeof s->ServerName, kDefaultHost);
    s->AutoSearch = 0;
    gGetMacAddress(&s->ServerMAC);
    InstanceTag(s->ServerMAC, m_ServerType);
}

void nrXmlServerCfg::InstanceTag(tag_GMAC& tag, int instance)
{
    // A further instance on this host gets a tag of its own, made from the
    // host's: the locally-administered bit set and the instance number in the
    // last bytes (the last byte alone up to 255). Only the default is made
    // so: a tag the settings file holds stays.
    if (instance <= 0)
        return;
    tag.mac[0] = static_cast<unsigned char>(tag.mac[0] | 0x02);
    tag.mac[6] = static_cast<unsigned char>((instance >> 8) & 0xFF);
    tag.mac[7] = static_cast<unsigned char>(instance & 0xFF);
}

bool nrXmlServerCfg::ManagerNameResolves(const char* name, std::string& why)
{
    if (name != nullptr && std::strcmp(name, kDefaultHost) == 0)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(name ? name : "", nullptr, &hints, &list);
    if (list != nullptr)
        freeaddrinfo(list);
    if (rc == 0)
        return true;
    why = gai_strerror(rc);
    return false;
}

void nrXmlServerCfg::SetServerType(int instance)
{
    m_General.ServerPort = static_cast<int16_t>(m_General.ServerPort + m_ServerType - instance);
    m_ServerType = instance;
    // The default tag follows the instance (a file read later replaces it).
    gGetMacAddress(&m_Settings.ServerMAC);
    InstanceTag(m_Settings.ServerMAC, instance);
}

int16_t nrXmlServerCfg::ConfiguredServerPort() const
{
    return static_cast<int16_t>(m_General.ServerPort + m_ServerType);
}

bool nrXmlServerCfg::GetGeneralCfg()
{
    bool ok = nrXmlSystemCfg::GetGeneralCfg();
    // The base starts from the defaults and reads the file's port, both
    // unlowered.
    m_General.ServerPort = static_cast<int16_t>(m_General.ServerPort - m_ServerType);
    return ok;
}

bool nrXmlServerCfg::SetGeneralCfg()
{
    int16_t inUse = m_General.ServerPort;
    m_General.ServerPort = ConfiguredServerPort();
    bool ok = nrXmlSystemCfg::SetGeneralCfg();
    m_General.ServerPort = inUse;
    return ok;
}

// ---- the file section ----------------------------------------------------------------

bool nrXmlServerCfg::Load()
{
    return nrXmlSystemCfg::Load() && GetServerCfg();
}

bool nrXmlServerCfg::Save()
{
    return nrXmlSystemCfg::Save() && SetServerCfg();
}

namespace {

const nrCfgSection kServerSection{NR_SRVCFG_SECTION, {"ManagerName", "AutoSearch", "ServerName", "ServerMAC",
                                                     "Description", "AllowRootJobs", "MaxUnpackedMiB",
                                                     "MaxUnpackedEntries"}};

// The server section's elements appended to `n`: ManagerName, AutoSearch,
// ServerName, ServerMAC (left out while this host gives no tag, unless the
// section held one), Description, then AllowRootJobs when it is on or the
// section held it.
bool AddServerElements(nrXml& xml, TiXmlNode* n, const tagServerSettings& s, bool allowRootJobs)
{
    std::string manager(s.ManagerName, strnlen(s.ManagerName, sizeof s.ManagerName - 1));
    std::string server(s.ServerName, strnlen(s.ServerName, sizeof s.ServerName - 1));
    std::string description(s.Description, strnlen(s.Description, sizeof s.Description - 1));
    bool ok = xml.AddValue(n, "ManagerName", manager.c_str()) &&
              xml.AddValue(n, "AutoSearch", static_cast<int>(s.AutoSearch)) &&
              xml.AddValue(n, "ServerName", server.c_str());
    if (ok && (!gIsMacNull(&s.ServerMAC) || nrCfgHadElement(n, "ServerMAC")))
        ok = xml.AddValue(n, "ServerMAC", s.ServerMAC) != nullptr;
    ok = ok && xml.AddValue(n, "Description", description.c_str());
    if (ok && (allowRootJobs || nrCfgHadElement(n, "AllowRootJobs")))
        ok = xml.AddValue(n, "AllowRootJobs", allowRootJobs) != nullptr;
    return ok;
}

}  // namespace

bool nrXmlServerCfg::GetServerCfg()
{
    InitSrvSettings(&m_Settings);
    m_AllowRootJobs = false;
    m_MaxUnpackedMiB = kSrvMaxUnpackedMiB;
    m_MaxUnpackedEntries = kSrvMaxUnpackedEntries;
    TiXmlNode* n = FindPath(NR_SRVCFG_SECTION);
    if (!n) return true;

    tagServerSettings& s = m_Settings;
    // A section without these two is written anew with defaults; a value
    // that is there and wrong is refused.
    long long autoSearch = 0;
    if (!n->FirstChildElement("AutoSearch")) {
        nrCfgReportMissing(n, "AutoSearch", nullptr, false);
        return false;
    }
    if (!nrCfgNumber(*this, n, "AutoSearch", 0, 1, autoSearch)) return false;
    s.AutoSearch = static_cast<decltype(s.AutoSearch)>(autoSearch);
    char name[kSrvNameSize];
    if (!GetValue(n, "ManagerName", name, sizeof name) || !name[0]) {
        nrCfgReportMissing(n, "ManagerName", "missing or empty", false);
        return false;
    }
    nrXml::CopyText(s.ManagerName, sizeof s.ManagerName, name);
    if (GetValue(n, "ServerName", name, sizeof name) && name[0])
        nrXml::CopyText(s.ServerName, sizeof s.ServerName, name);
    if (!nrCfgMachineTag(*this, n, "ServerMAC")) return false;
    GetValue(n, "ServerMAC", &s.ServerMAC);
    GetValue(n, "Description", s.Description, sizeof s.Description);
    long long mib = m_MaxUnpackedMiB, entries = m_MaxUnpackedEntries;
    if (!nrCfgNumber(*this, n, "MaxUnpackedMiB", 1, 16777216, mib, false) ||
        !nrCfgNumber(*this, n, "MaxUnpackedEntries", 1, 100000000, entries, false))
        return false;
    m_MaxUnpackedMiB = static_cast<uint32_t>(mib);
    m_MaxUnpackedEntries = static_cast<uint32_t>(entries);
    return nrCfgSwitch(*this, n, "AllowRootJobs", m_AllowRootJobs);
}

bool nrXmlServerCfg::SetServerCfg()
{
    TiXmlNode* n = nrCfgRewriteSection(*this, kServerSection);
    if (!n) return false;
    bool ok = AddServerElements(*this, n, m_Settings, m_AllowRootJobs);
    if (ok && (m_MaxUnpackedMiB != kSrvMaxUnpackedMiB || nrCfgHadElement(n, "MaxUnpackedMiB")))
        ok = AddValue(n, "MaxUnpackedMiB", m_MaxUnpackedMiB) != nullptr;
    if (ok && (m_MaxUnpackedEntries != kSrvMaxUnpackedEntries || nrCfgHadElement(n, "MaxUnpackedEntries")))
        ok = AddValue(n, "MaxUnpackedEntries", m_MaxUnpackedEntries) != nullptr;
    return ok && nrCfgPlaceSection(n, kServerSection);
}

bool nrXmlServerCfg::SaveManagerName(const char* name)
{
    // Only the two elements the command sets change, in place.
    nrXml before, after;
    TiXmlNode* was = before.ResetPath(NR_SRVCFG_SECTION);
    TiXmlNode* now = after.ResetPath(NR_SRVCFG_SECTION);
    if (!was || !now || !before.AddValue(was, "ManagerName", m_Settings.ManagerName) ||
        !before.AddValue(was, "AutoSearch", static_cast<int>(m_Settings.AutoSearch)))
        return false;
    std::memset(m_Settings.ManagerName, 0, sizeof m_Settings.ManagerName);
    nrXml::CopyText(m_Settings.ManagerName, sizeof m_Settings.ManagerName, name ? name : "");
    m_Settings.AutoSearch = 0;
    if (!after.AddValue(now, "ManagerName", m_Settings.ManagerName) ||
        !after.AddValue(now, "AutoSearch", static_cast<int>(m_Settings.AutoSearch)))
        return false;
    return nrCfgEditSettings(m_ConfigFile.Data(), nrCfgChangedElements(NR_SRVCFG_SECTION, was, now));
}

bool nrXmlServerCfg::SaveMadeTag()
{
    if (m_TagSaved || gIsMacNull(&m_Settings.ServerMAC))
        return true;
    nrXml made;
    TiXmlNode* n = made.ResetPath(NR_SRVCFG_SECTION);
    if (!n || !made.AddValue(n, "ServerMAC", m_Settings.ServerMAC))
        return false;
    if (!nrCfgEditSettings(m_ConfigFile.Data(), nrCfgChangedElements(NR_SRVCFG_SECTION, nullptr, n)))
        return false;
    m_TagSaved = true;
    return true;
}

// ---- set-up ---------------------------------------------------------------------------

bool nrXmlServerCfg::Initialize(const char* installPath, nrSysLogCB* callback)
{
    m_TakeRunLock = true;
    if (!InitializeSettings(installPath))
        return false;
    // The tag made from this host's hardware address is kept from the first
    // start on, so that the manager knows the server again.
    if (!SaveMadeTag())
        return false;

    // The server's log.
    m_pLog = new (std::nothrow) nrSysLog();
    if (!m_pLog) return false;
    std::string log = std::string(m_pPath->NetDir()) + "quorvelServer" + ".log";
    m_pLog->Init(log.c_str(), callback);
    // Task output goes into this log: no other account may read it.
    m_pLog->SetPrivate(true);
    m_pLog->SetFlags(&m_Log);

    // Plug-ins.
    m_pPlugMgr = nrCreatePluginManager();
    if (!m_pPlugMgr) return false;
    if (m_ServerType > 0) m_pPlugMgr->SetServerType(m_ServerType);
    m_pPlugMgr->Init(m_pPath);

    // The server's own record.
    m_pServer = new (std::nothrow) nrCServer(m_pPlugMgr);
    if (!m_pServer) {
        m_pLog->Log(NRLOG_ERROR, 1038);
        return false;
    }
    return true;
}

bool nrXmlServerCfg::InitializeSettings(const char* installPath)
{
    // System paths of this server instance.
    m_pPath = nrCreateSystemPath();
    if (!m_pPath) return false;
    if (!nrFindOrInstallFolders(m_pPath, installPath, NRPATH_SERVER, m_ServerType))
        return false;
    // One server per network folder (an instance has its own): a second one
    // stops before it reads, writes or opens anything of the running one's.
    // Reading or storing the manager's name beside a running server takes
    // no lock.
    if (m_TakeRunLock && !nrTakeRunLock(m_pPath->NetDir(), "quorvelServer.lock", "server", m_RunLock))
        return false;

    // The settings file: read and checked; written only at a first start
    // (no file, or no server section: the defaults are written and the
    // server stops, so that the operator checks them). A file that is
    // refused is left exactly as it is.
    std::string file = std::string(m_pPath->NetDir()) + NR_SYSCFG_FILENAME;
    SetConfigFileName(file.c_str());
    const SettingsReading reading = ReadSettingsFile(file.c_str(), kServerSection, "ServerMAC");
    if (!reading.usable) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "The settings file %s cannot be used; the server does not start.", file.c_str());
        return false;
    }
    const bool readable = reading.readable, found = reading.section;
    m_TagSaved = reading.tagInFile;
    if (found)
        return true;
    bool written;
    if (!readable) {
        // No file (or an empty one): a new one, complete. One that is there
        // and cannot be read is refused by SaveConfiguration, untouched.
        written = SaveConfiguration();
    } else {
        // The server section added to the file of others, the rest as it is.
        nrXml made;
        TiXmlNode* n = made.ResetPath(NR_SRVCFG_SECTION);
        written = n && AddServerElements(made, n, m_Settings, m_AllowRootJobs) &&
                  nrCfgEditSettings(m_ConfigFile.Data(), nrCfgChangedElements(NR_SRVCFG_SECTION, nullptr, n));
    }
    if (!written) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "The settings file %s cannot be written.", file.c_str());
        return false;
    }
    if (gIsMacNull(&m_Settings.ServerMAC))
        nrSysLog::GlobalLog(NRLOG_ERROR,
                            "First start: default server settings were written to %s; this host has no hardware "
                            "address: write a machine tag of 12 or 16 hexadecimal digits into ServerMAC there, check "
                            "ManagerName and AutoSearch, and start the server again.",
                            file.c_str());
    else
        nrSysLog::GlobalLog(NRLOG_ERROR,
                            "First start: default server settings were written to %s; check them (ManagerName, "
                            "AutoSearch, ServerMAC) and start the server again.",
                            file.c_str());
    return false;
}
