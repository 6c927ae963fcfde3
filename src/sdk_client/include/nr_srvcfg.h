// nr_srvcfg.h: a server's configuration.
//
// nrXmlServerCfg is the system configuration ("quorvel.xml", nr_syscfg.h)
// plus the server's own settings record tagServerSettings, kept in
// /SystemConfiguration/AppDetails/ServerSettings. Its Initialize sets up the
// server's environment: the system paths of the server instance, the
// settings file, the server's log, the plug-in manager and the server's own
// record (nrCServer). The server core derives from it.
//
// Server instances: several servers can run on one host, each with an
// instance number N (0 for the first). Instance N above 0 has its own network
// folder ("Network-N", so its own settings file and log) and its own adapter
// folder ("Adapters-N"), and listens on the configured server port lowered
// by N. The lowered port is held in memory only: the settings file keeps the
// configured port, so restarts do not drift and two instances configured
// alike listen on different ports. GetGeneralSettings().ServerPort is the
// port the instance uses; ConfiguredServerPort() the one in the file.
//
// Thread contract: no lock; set up by the server's start-up thread and later
// guarded by the server core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "g_time.h"
#include "nr_api_log.h"
#include "nr_syscfg.h"

class nrSystemPath;
class nrPluginManager;
class nrCServer;

// The server's section in "quorvel.xml".
#define NR_SRVCFG_SECTION "/SystemConfiguration/AppDetails/ServerSettings"

// Field sizes (terminator included).
constexpr size_t kSrvNameSize = 124;
constexpr size_t kSrvDescriptionSize = 260;
// What a job's attachment may become by default when it is unpacked: the
// sum of its files' sizes (MiB) and its entries.
constexpr uint32_t kSrvMaxUnpackedMiB = 8192;
constexpr uint32_t kSrvMaxUnpackedEntries = 10000;

// The server's settings; texts are terminated within their field.
struct tagServerSettings {
    char ManagerName[kSrvNameSize];   // the manager to register with ("localhost")
    char ServerName[kSrvNameSize];    // the name or address the server announces ("localhost")
    tag_GMAC ServerMAC;               // the server's machine tag (this machine's)
    int32_t AutoSearch;               // non-zero: find the manager by multicast (0)
    char Description[kSrvDescriptionSize];  // free text (empty)
};
static_assert(offsetof(tagServerSettings, ServerMAC) == 248, "ServerMAC at 248");
static_assert(offsetof(tagServerSettings, Description) == 260, "Description at 260");
static_assert(sizeof(tagServerSettings) == 520, "tagServerSettings is 520 bytes");

class nrXmlServerCfg : public nrXmlSystemCfg {
public:
    // Defaults (this class's), instance 0, no file name, nothing set up.
    nrXmlServerCfg();
    // Deletes the server record and the log, then releases the plug-in
    // manager and the system path.
    ~nrXmlServerCfg() override;
    nrXmlServerCfg(const nrXmlServerCfg&) = delete;
    nrXmlServerCfg& operator=(const nrXmlServerCfg&) = delete;

    // The system sections, then the server section.
    bool Load() override;
    bool Save() override;
    // The system defaults (server port lowered by the instance number), then
    // InitSrvSettings on the settings.
    void SetDefaults() override;
    // The general section as the base reads it, with the server port lowered
    // by the instance number.
    bool GetGeneralCfg() override;
    // The general section as the base writes it, with the configured
    // (unlowered) server port.
    bool SetGeneralCfg() override;

    // Reads the server section (defaults first). True when the section is
    // missing or complete; false without AutoSearch or without a non-empty
    // ManagerName. Names are cut to 123 characters, the description to 259.
    virtual bool GetServerCfg();
    // Writes the server section (created or emptied in place): ManagerName,
    // AutoSearch, ServerName, ServerMAC, Description, then AllowRootJobs when
    // it is on.
    virtual bool SetServerCfg();
    // Zero, then ManagerName and ServerName "localhost", AutoSearch 0 and
    // this machine's tag (an instance above 0: see InstanceTag).
    virtual void InitSrvSettings(tagServerSettings* settings);
    // The default tag of instance N > 0: the host's tag with the
    // locally-administered bit set and N in the last bytes; N = 0 leaves it.
    static void InstanceTag(tag_GMAC& tag, int instance);
    // True when the resolver knows the manager name ("localhost" always);
    // else false with the resolver's reason in why.
    static bool ManagerNameResolves(const char* name, std::string& why);
    // Sets the server up for the installation at installPath: the instance's
    // system paths, the settings file, the log
    // "<network folder>quorvelServer.log" with the given callback, the
    // plug-in manager and the server record. The file is only read and
    // checked, except that a tag made from this host's hardware address is
    // added to a section without ServerMAC (once: the next start reads it).
    // False when a step fails: a file that is refused (a value out of range,
    // an element twice, a misspelt name, a required element missing) is
    // left as it is; at a first start (no file, or no server section) the
    // section is written with the defaults, ready to be edited.
    virtual bool Initialize(const char* installPath, nrSysLogCB* callback);
    // Initialize's first steps only: the instance's system paths and the
    // settings file, with the same results but for the tag; no log, plug-ins
    // or record (for reading or changing the settings beside a running
    // server).
    bool InitializeSettings(const char* installPath);
    // `server -m NAME`: ManagerName becomes NAME and AutoSearch 0, in
    // memory and in the file, where the two elements stand (added to the
    // section when missing); nothing else of the file changes. False, the
    // file as it was, when it cannot be changed (logged).
    bool SaveManagerName(const char* name);

    // The instance number (call before Initialize): the server port held in
    // memory becomes the configured port lowered by it (16-bit arithmetic),
    // and the default machine tag that of the instance.
    void SetServerType(int instance);
    int ServerType() const { return m_ServerType; }
    // The server port as configured (in the file).
    int16_t ConfiguredServerPort() const;

    tagServerSettings& Settings() { return m_Settings; }
    const tagServerSettings& Settings() const { return m_Settings; }
    nrSysLog* SysLog() const { return m_pLog; }
    nrSystemPath* SystemPath() const { return m_pPath; }
    nrPluginManager* PluginManager() const { return m_pPlugMgr; }
    nrCServer* ServerRecord() const { return m_pServer; }
    // Whether jobs that run as root are accepted (key "AllowRootJobs" of the
    // server section; off unless set).
    bool AllowRootJobs() const { return m_AllowRootJobs; }
    void SetAllowRootJobs(bool allow) { m_AllowRootJobs = allow; }
    // What a job's attachment may become when it is unpacked (keys
    // "MaxUnpackedMiB" and "MaxUnpackedEntries" of the server section): the
    // sum of its files' sizes in MiB and its number of entries.
    uint32_t MaxUnpackedMiB() const { return m_MaxUnpackedMiB; }
    uint32_t MaxUnpackedEntries() const { return m_MaxUnpackedEntries; }

protected:
    nrSysLog* m_pLog;              // owned; null until Initialize
    nrSystemPath* m_pPath;         // owned; null until Initialize
    nrPluginManager* m_pPlugMgr;   // owned; null until Initialize
    nrCServer* m_pServer;          // owned; null until Initialize
    tagServerSettings m_Settings;
    int m_ServerType;              // instance number
    bool m_AllowRootJobs;
    uint32_t m_MaxUnpackedMiB;
    uint32_t m_MaxUnpackedEntries;
    bool m_TagSaved = false;       // the file's section holds ServerMAC
    bool m_TakeRunLock = false;    // Initialize: this process runs the server
    int m_RunLock = -1;            // the network folder's lock, while it runs

private:
    // Adds the made tag to a section without one (see Initialize).
    bool SaveMadeTag();
};
