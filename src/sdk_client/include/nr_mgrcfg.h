// nr_mgrcfg.h: the manager's configuration and the manager interface.
//
// nrXmlManagerCfg is the system configuration ("quorvel.xml", nr_syscfg.h)
// plus the manager's own settings record tagManagerSettings, kept in
// /SystemConfiguration/AppDetails/ManagerSettings, and the manager's saved
// job list (/SystemConfiguration/AppDetails/JobList). Its Initialize sets up
// the manager's environment: system paths, the settings file (created with
// defaults when it lacks the manager section), the manager's log and the
// plug-in manager.
//
// tagManagerSettings also travels as 840 raw bytes between the manager and
// its clients ("mgrcfginfo"): nrEncodeManagerSettings builds those bytes,
// nrDecodeManagerSettings reads bytes received from a client, field by
// field, and normalises them as loading from the file does.
//
// NetworkManager and NetworkManagerImp are the abstract manager built on the
// configuration: the manager core derives from NetworkManagerImp, and
// manager-side plug-ins are handed a NetworkManager.
//
// Thread contract: a configuration object has no lock; it is set up by the
// manager's start-up thread and later guarded by the manager core. The
// process-wide default mail server has a lock of its own: any thread may
// get or set it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "g_list.h"
#include "g_packet_records.h"
#include "g_time.h"
#include "nr_api_log.h"
#include "nr_info_records.h"
#include "nr_lists.h"
#include "nr_syscfg.h"
#include "qv_string.h"

class nrSystemPath;
class nrPluginManager;
class nrCServer;
class nrXmlCfgCB;

// Sections of the manager in "quorvel.xml".
#define NR_MGRCFG_SECTION "/SystemConfiguration/AppDetails/ManagerSettings"
#define NR_MGRCFG_JOBLIST "/SystemConfiguration/AppDetails/JobList"

// Size of the path and mail-server fields (terminator included).
constexpr size_t kMgrTextSize = 256;
// The exchanged record and the place of the mail server in it.
constexpr size_t kManagerSettingsSize = 840;
constexpr size_t kMailServerOffset = 569;

// What the manager does with a finished job (DefJobHandling).
enum : uint32_t {
    NRJOBHANDLING_LEAVE = 0,
    NRJOBHANDLING_DELETE = 1,
    NRJOBHANDLING_DELETE_AFTER_DAYS = 2,
    NRJOBHANDLING_ARCHIVE = 3,
    NRJOBHANDLING_ARCHIVE_AFTER_DAYS = 4,
};

// The manager's settings. In memory and on the wire the same layout: 840
// bytes, little-endian, the offsets asserted below. Texts are terminated
// within their field; the reserved bytes and DefaultMailServer are zero in
// a configuration's own record (the mail server lives process-wide, see
// nrXmlManagerCfg::GetDefaultMailServer, and is copied in only on the wire).
struct tagManagerSettings {
    int32_t RetryFailedServers;        // non-zero: failed servers get another try (1)
    int32_t RetryCount;                // tries a failed server gets per job (3)
    uint32_t TimeBetweenRetries;       // ms after the failure before a try (30000)
    uint32_t DropBoxInterval;          // ms between drop-folder scans (5000)
    uint32_t ServerCoolOffTime;        // ms a failed server rests (30000)
    int32_t MaxConcurrentAssignments;  // servers handed jobs at once (4; never 0)
    uint32_t ClientNotifyDelay;        // ms of the client notification timer (10000)
    bool DontBlockTasks;               // scheduling switch (false)
    bool EnableJobPath;                // UnixPath replaces the job folder (false)
    char Win32Path[kMgrTextSize];      // stored and exchanged, not used here
    char UnixPath[kMgrTextSize];       // the job folder when EnableJobPath is set
    uint8_t Reserved1[2];
    uint32_t DefJobHandling;           // NRJOBHANDLING_* (4; above 4 reads as 3)
    uint32_t ArchiveDays;              // days before archiving (4)
    uint32_t DeleteDays;               // days before deleting (7)
    bool DisableContextSwitch;         // scheduling switch (false)
    bool UseServerLimit;               // ServerLimit applies (false)
    uint8_t Reserved2[2];
    int32_t ServerLimit;               // most servers per job (10)
    int32_t TaskErrorLimit;            // task errors before a server fails a job (4)
    bool UseTaskErrorLimit;            // TaskErrorLimit applies (false)
    char DefaultMailServer[kMgrTextSize];  // wire only; zero in memory
    uint8_t Reserved3[7];
    tag_GMAC ManagerMAC;               // the manager's machine tag
};
static_assert(sizeof(tagManagerSettings) == kManagerSettingsSize, "tagManagerSettings is 840 bytes");
static_assert(offsetof(tagManagerSettings, ClientNotifyDelay) == 24, "ClientNotifyDelay at 24");
static_assert(offsetof(tagManagerSettings, DontBlockTasks) == 28, "DontBlockTasks at 28");
static_assert(offsetof(tagManagerSettings, Win32Path) == 30, "Win32Path at 30");
static_assert(offsetof(tagManagerSettings, UnixPath) == 286, "UnixPath at 286");
static_assert(offsetof(tagManagerSettings, DefJobHandling) == 544, "DefJobHandling at 544");
static_assert(offsetof(tagManagerSettings, DeleteDays) == 552, "DeleteDays at 552");
static_assert(offsetof(tagManagerSettings, DisableContextSwitch) == 556, "switches at 556");
static_assert(offsetof(tagManagerSettings, ServerLimit) == 560, "ServerLimit at 560");
static_assert(offsetof(tagManagerSettings, UseTaskErrorLimit) == 568, "UseTaskErrorLimit at 568");
static_assert(offsetof(tagManagerSettings, DefaultMailServer) == kMailServerOffset,
              "DefaultMailServer at 569");
static_assert(offsetof(tagManagerSettings, ManagerMAC) == 832, "ManagerMAC at 832");

// The client API's name for the same record.
typedef tagManagerSettings tag_nrManagerConfigSetting;

// Brings a record to the form loading gives it: MaxConcurrentAssignments 0
// becomes 1, DefJobHandling above 4 becomes 3, every text field is
// terminated within its field, reserved bytes and DefaultMailServer zero.
void nrNormaliseManagerSettings(tagManagerSettings& settings);
// True when every number of the record lies in the range "quorvel.xml"
// admits for it, so that a record saved is read back at the next start;
// otherwise false with `why` naming the setting, its value and the range.
bool nrManagerSettingsInRange(const tagManagerSettings& settings, std::string& why);
// The 840 wire bytes of a record, with the mail server (cut to 255
// characters; null reads as empty) at offset 569.
void nrEncodeManagerSettings(const tagManagerSettings& settings, const char* mailServer,
                             unsigned char (&out)[kManagerSettingsSize]);
// Reads 840 wire bytes field by field into `settings` (booleans: any
// non-zero byte is true) and normalises them; the mail server at offset 569
// goes into `mailServer` (cut to 255 characters and terminated). False, and
// both outputs untouched, unless `size` is exactly 840 and `data` is not
// null.
bool nrDecodeManagerSettings(const void* data, size_t size, tagManagerSettings& settings,
                             char (&mailServer)[kMgrTextSize]);

// The queue handed to SaveJobList and LoadJobList: job rows, of which the
// handle, the state and the name are used.
class nrCJobQueue : public gList<tag_QvlJobList, false> {};

class nrXmlManagerCfg : public nrXmlSystemCfg {
public:
    // Defaults (this class's), no file name, no log, paths or plug-ins, the
    // manager information block zero.
    nrXmlManagerCfg();
    // Deletes the log, then releases the plug-in manager and the system
    // path.
    ~nrXmlManagerCfg() override;
    nrXmlManagerCfg(const nrXmlManagerCfg&) = delete;
    nrXmlManagerCfg& operator=(const nrXmlManagerCfg&) = delete;

    // The system sections, then the manager section.
    bool Load() override;
    bool Save() override;
    // The system defaults, then InitMgrSettings on the settings.
    void SetDefaults() override;

    // Reads the manager section (defaults first; every key optional; a
    // DefaultMailServer key sets the process-wide mail server). Always true.
    virtual bool GetManagerCfg();
    // Writes the manager section (created or emptied in place): the 21 keys
    // in their order, then AllowedClients when it is set and
    // MaxSessionsPerAddress when it is not the default.
    virtual bool SetManagerCfg();
    // All 840 bytes zero, then the defaults; ManagerMAC is this machine's tag.
    virtual void InitMgrSettings(tagManagerSettings* settings);
    // Sets the manager up for the installation at installPath (the program's
    // path, used when the system paths are not configured yet): system paths,
    // the settings file, the log "<network folder>quorvel.log" with the given
    // callback, the plug-in manager and the job folder from UnixPath. False
    // when a step fails; what was made stays with the object. The file is
    // read and checked; a file that is refused (a value out of range, an
    // element twice, a misspelt name) is left as it is. It is written only
    // where the manager can start (this host gives a machine tag): made
    // with the defaults when there is none, the manager section added with
    // the defaults when it lacks one, the tag added to a section without
    // ManagerMAC; every other byte of the file stays.
    virtual bool Initialize(const char* installPath, nrSysLogCB* callback);
    // After a client changed the settings ("set mgrcfginfo", "set
    // mgrlogcfginfo"): writes into the file the elements of the manager and
    // log sections whose values differ from `before`, `mailBefore` and
    // `logBefore`, each where it stands (added when missing); nothing else
    // of the file changes. False (logged) when the file cannot be changed.
    // `replaced`, when given, says whether the file holds the new values
    // (also when the result is false because only its folder's sync failed
    // after the rename), `why` why the file was not changed.
    bool SaveChangedSettings(const tagManagerSettings& before, const std::string& mailBefore,
                             const LogSettings& logBefore, bool* replaced = nullptr, std::string* why = nullptr);
    // Lets the network folder's lock go (Initialize takes it; the
    // destructor lets it go): for a manager that has closed and writes
    // nothing there any more.
    void ReleaseRunLock();
    // Writes the queue's rows into JobList (in the document; the caller
    // writes the file). An empty queue changes nothing. False on failure.
    virtual bool SaveJobList(nrCJobQueue& queue);
    // Empties the queue and adds one row per JobEntry that has a JobHandle
    // and a JobName (state and other fields zero); the number of rows added.
    virtual int LoadJobList(nrCJobQueue& queue);

    // The process-wide default mail server (shared by every manager
    // configuration of the process; empty at start).
    static std::string GetDefaultMailServer();
    // Cut to 255 characters; null sets the empty text.
    static void SetDefaultMailServer(const char* server);

    // The 840 bytes the manager sends for "get mgrcfginfo": the settings
    // with the default mail server at offset 569.
    void EncodeSettings(unsigned char (&out)[kManagerSettingsSize]) const;
    // Takes settings a client sent ("set mgrcfginfo"): exactly 840 bytes,
    // read and normalised by nrDecodeManagerSettings; they replace the
    // settings and their mail server becomes the default mail server. False,
    // with nothing changed, for any other size. The caller saves the file.
    bool ApplyUploadedSettings(const void* data, size_t size);

    tagManagerSettings& Settings() { return m_Settings; }
    const tagManagerSettings& Settings() const { return m_Settings; }
    tag_QvlManagerInfo& ManagerInfo() { return m_ManagerInfo; }
    nrSysLog* SysLog() const { return m_pLog; }
    nrSystemPath* SystemPath() const { return m_pPath; }
    nrPluginManager* PluginManager() const { return m_pPlugMgr; }
    // Addresses and networks (comma-separated, CIDR) allowed to open client
    // sessions; empty: the manager's own default. Key "AllowedClients" of the
    // manager section, outside the 840-byte record.
    const char* AllowedClients() const { return m_AllowedClients.Data(); }
    void SetAllowedClients(const char* list) { m_AllowedClients = list; }
    // Client sessions one peer address may hold at once; 0: no share, only
    // the manager's overall limit. Key "MaxSessionsPerAddress" of the
    // manager section (written when it is not the default), outside the
    // 840-byte record; a value that is not a whole number from 0 to 1000000
    // reads as the default.
    static constexpr int kDefaultSessionsPerAddress = 64;
    int MaxSessionsPerAddress() const { return m_MaxSessionsPerAddress; }
    void SetMaxSessionsPerAddress(int sessions) { m_MaxSessionsPerAddress = sessions; }
    // The largest job document (or other XML document) a client may hand
    // the manager, on its port and on the node port: MiB of text once
    // inflated, and the elements, attributes and texts its tree would
    // hold. Keys "MaxJobDocumentMiB" (1 to 200) and "MaxJobDocumentNodes"
    // (1000 to 100000000) of the manager section (written when they are not
    // the default), outside the 840-byte record; a value out of range or
    // not a whole number reads as the default.
    static constexpr int kDefaultJobDocumentMiB = 200;
    static constexpr int kDefaultJobDocumentNodes = 4000000;
    int MaxJobDocumentMiB() const { return m_MaxJobDocumentMiB; }
    int MaxJobDocumentNodes() const { return m_MaxJobDocumentNodes; }
    void SetMaxJobDocument(int mib, int nodes)
    {
        m_MaxJobDocumentMiB = mib;
        m_MaxJobDocumentNodes = nodes;
    }
    // The memory that peers' requests may make the manager spend at once,
    // on its port and on the node port (uploads, what they inflate to, the
    // trees of their documents, the command lines being read): MiB in all,
    // and MiB one account may hold of it (0: a half). Keys
    // "PeerMemoryMiB" (16 to 1048576) and "PeerMemoryAccountMiB" (0 to
    // 1048576) of the manager section (written when they are not the
    // default), outside the 840-byte record; a value out of range or not a
    // whole number reads as the default.
    static constexpr int kDefaultPeerMemoryMiB = 4096;
    int PeerMemoryMiB() const { return m_PeerMemoryMiB; }
    int PeerMemoryAccountMiB() const { return m_PeerMemoryAccountMiB; }
    void SetPeerMemory(int mib, int accountMiB)
    {
        m_PeerMemoryMiB = mib;
        m_PeerMemoryAccountMiB = accountMiB;
    }

protected:
    nrSysLog* m_pLog;                   // owned; null until Initialize
    nrSystemPath* m_pPath;              // owned; null until Initialize
    nrPluginManager* m_pPlugMgr;        // owned; null until Initialize
    tag_QvlManagerInfo m_ManagerInfo;   // the manager core's own information
    tagManagerSettings m_Settings;
    QVString::CStr m_AllowedClients;
    int m_MaxSessionsPerAddress = kDefaultSessionsPerAddress;
    int m_MaxJobDocumentMiB = kDefaultJobDocumentMiB;
    int m_MaxJobDocumentNodes = kDefaultJobDocumentNodes;
    int m_PeerMemoryMiB = kDefaultPeerMemoryMiB;
    int m_PeerMemoryAccountMiB = 0;
    int m_RunLock = -1;                 // the network folder's lock, while it runs
};

// The manager as plug-ins and the program see it. The manager core
// implements the pure operations.
class NetworkManager : public nrXmlManagerCfg {
public:
    NetworkManager() = default;
    ~NetworkManager() override;

    using nrXmlManagerCfg::Initialize;
    // Sets the whole manager up (the configuration's Initialize first).
    virtual bool Initialize(const char* name, nrXmlCfgCB* callback, nrSysLogCB* logCallback) = 0;
    virtual void* InitResource(bool flag) = 0;
    // Runs the accept loop in the calling thread until the manager closes.
    virtual bool StartManager() = 0;
    virtual bool CloseManager(bool full) = 0;
    virtual int GetJobCount() = 0;
    virtual int GetServerCount() = 0;
    // The server at that position; null outside the collection.
    virtual nrCServer* GetServer(int index) = 0;
    // A message from a job's plug-in; does nothing here.
    virtual void PlugMessage(const tag_SIMPLEMESSAGE* message);
};

// The type the manager core's factory returns; adds nothing.
class NetworkManagerImp : public NetworkManager {
public:
    NetworkManagerImp() = default;
    ~NetworkManagerImp() override;
};
