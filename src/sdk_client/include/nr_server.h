// nr_server.h: the server record.
//
// nrCServer describes one server (a host that runs tasks): name, user and
// address, hardware and network statistics, the weekly schedule and
// priorities, what it is doing now, and the job plug-ins it can run. It is a
// plain record (tag_nrServer, reached with Server()) and an XML document with
// the root "Server" (Load: document to record, Save: record to document).
// The server core builds one for itself and sends it when it registers; the
// manager keeps one per server (its server object derives from nrCServer)
// and stores it in a registration file.
//
// For each plug-in the record can hold the plug-in's server handler, made
// through a plug-in manager; the handler keeps data of its own in the
// plug-in's "PlugSpecific" element and may veto jobs (CanAssign).
//
// nrCServerCollection is an owning list of server records.
//
// Thread contract: a record and a collection have no lock; whoever shares
// one between threads serialises every access to it (the manager holds its
// manager lock around its server collection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "g_list.h"
#include "g_packet_records.h"
#include "g_sysinfo.h"
#include "g_time.h"
#include "nr_api_xml.h"
#include "nr_info_records.h"
#include "nr_plugin.h"

// Version of the record layout written by this system.
constexpr uint32_t kServerRecordVersion = 300;
// Every hour of a day allowed.
constexpr uint32_t kScheduleAllHours = 0x00FFFFFFu;
// CurrentJob and CurrentTask of a server without work.
constexpr uint32_t kServerNoJob = 0xFFFFFFFFu;
constexpr uint32_t kServerNoTask = 0x0FFFFFFFu;
// HandleStr() of a record whose handle is null.
#define NR_SERVER_NULL_HANDLE "$$$$$$$$$$$$"

// A server's plain record. Stored and transmitted in this layout (980 bytes,
// little-endian, no padding). The text fields of SysInfo hold a terminator
// within their width; the computer name is the server's name.
struct tag_nrServer {
    uint32_t Version;                   // 300 when written
    uint32_t PlugCount;                 // plug-in descriptors of the record
    uint32_t TotalTasks;                // statistics: tasks done
    float TotalTime;                    // statistics: total task time
    float PerfIndex;                    // statistics: performance index
    tag_GSYSINFO SysInfo;               // host description; Mac mirrors Handle
    tag_QvlNetStatus NetworkStatus;     // datagram and request counts, boot time
    tag_QvlSrvSchedule ServerSchedule;  // weekly hour masks, priorities
    tag_GMAC Handle;                    // the server's identity
    uint32_t CurStatus;                 // 0 absent, 1 idle, 2 active, 3 error, 4 suspended
    uint32_t CurrentJob;                // job handle; kServerNoJob for none
    uint32_t CurrentTask;               // task number; kServerNoTask for none
    tag_GTIME TaskStarted;              // when that task started
};
static_assert(sizeof(tag_nrServer) == 980, "tag_nrServer is 980 bytes");
static_assert(offsetof(tag_nrServer, SysInfo) == 20, "system information at 20");
static_assert(offsetof(tag_nrServer, NetworkStatus) == 844, "network status at 844");
static_assert(offsetof(tag_nrServer, ServerSchedule) == 892, "schedule at 892");
static_assert(offsetof(tag_nrServer, Handle) == 928, "handle at 928");
static_assert(offsetof(tag_nrServer, CurStatus) == 936, "state at 936");
static_assert(offsetof(tag_nrServer, TaskStarted) == 948, "task start at 948");

// One plug-in entry of a server record: its descriptor, the plug-in object
// made for it and that object's server handler (both null when the plug-in
// manager has no such plug-in or the plug-in has no handler).
struct NRAPI_PLUGLIST {
    NRAPI_DESCRIPTOR Descriptor;
    nrPlugin* Plugin;
    nrCSrvPlug* Handler;
};

// The plug-in entries of one server record, in the order they were added.
// Plug-in objects and handlers are released through the plug-in manager
// (Reset, destructor). Not copyable.
class nrPlugCollection {
public:
    explicit nrPlugCollection(nrPluginManager* manager);
    ~nrPlugCollection();
    nrPlugCollection(const nrPlugCollection&) = delete;
    nrPlugCollection& operator=(const nrPlugCollection&) = delete;

    int Count() const { return static_cast<int>(m_Entries.size()); }
    // The entry at i; null outside the list.
    NRAPI_PLUGLIST* Entry(int i);
    nrPluginManager* Manager() const { return m_pManager; }

    // Adds an entry for the descriptor unless one matches its name and
    // version already (that search is not logged). With a plug-in manager, asks it for a plug-in object
    // and the object for its server handler: a handler is initialised and
    // kept with its object; an object without a handler is given back.
    void AddPlugin(const NRAPI_DESCRIPTOR& descriptor);
    // Position of the first entry whose name equals `name` and whose version
    // is kPlugAnyVersion or `version`; -1 when none (an empty name: -1
    // without a log entry; otherwise the search is logged at level 16).
    int FindPlugin(const char* name, unsigned int version);
    int FindPlugin(const NRAPI_DESCRIPTOR& descriptor);
    // The handler of the matching entry; null when none matches or it has
    // no handler.
    nrCSrvPlug* PlugHandler(const char* name, unsigned int version);
    // Releases every handler and plug-in object through the plug-in manager
    // and empties the list.
    void Reset();

private:
    std::vector<NRAPI_PLUGLIST> m_Entries;
    nrPluginManager* m_pManager;  // not owned, may be null
};

class nrCServer : public nrXml {
public:
    // An empty record: all zero except Version 300 and every hour of every
    // day allowed. No document is built.
    explicit nrCServer(nrPluginManager* manager = nullptr);
    // A copy of the record; then the document is built (Save).
    nrCServer(const tag_nrServer& record, nrPluginManager* manager);
    // The document read from the file, then Load.
    nrCServer(const char* path, nrPluginManager* manager);
    // A copy of the given document, then Load.
    nrCServer(const nrXml& document, nrPluginManager* manager);
    // The three constructors above throw nrApiError with NRAPI_ERR_LOAD (by
    // value) when the file cannot be read or the record cannot be built or
    // read from the document.
    ~nrCServer() override;
    nrCServer(const nrCServer&) = delete;
    nrCServer& operator=(const nrCServer&) = delete;

    // ---- document --------------------------------------------------------
    // The declaration of an empty document.
    bool CreateBasic() override;
    // Document to record and plug-in list. False when a required element is
    // missing (the record then holds what was read so far) or a plug-in's
    // handler refuses its data.
    bool Load() override;
    // Record and plug-in list to document (the "Server" element rebuilt).
    bool Save() override;
    // "/Server/BlockInWork": a job's handle and the task numbers of the
    // block a server works on (one blank between them), added to the
    // document Save built; read back from a parsed or loaded document
    // (false, with the block empty, when there is none).
    bool AddBlockInWork(uint32_t job, const tagTASKBLOCK& block);
    bool ReadBlockInWork(uint32_t& job, tagTASKBLOCK& block);

    virtual bool SetServer();
    virtual bool SetPlugs();
    virtual bool GetServer();
    // Reads the plug-in list; the number of entries, 0 on failure.
    virtual int GetPlugs();

    // ---- record ----------------------------------------------------------
    // Sets the handle and the system information's machine tag.
    virtual void SetHandle(tag_GMAC handle);
    virtual tag_nrServer* Server();
    virtual tag_GMAC Handle();
    // The handle as 16 hexadecimal digits, NR_SERVER_NULL_HANDLE for a null
    // handle. The text is held in the record object and made afresh on each
    // call, so it follows SetHandle and Load.
    virtual char* HandleStr();
    // The computer name of the record.
    virtual char* Name();
    // Sets the computer name, cut to 255 characters and terminated.
    void SetName(const char* name);

    // ---- scheduling ------------------------------------------------------
    // Whether the server may take the job of the job manager: the record
    // must have an entry for the job's plug-in name and version; an entry
    // without a handler accepts, otherwise the handler decides (a handler
    // that throws declines).
    virtual bool CanAssign(nrCJobManager& job);
    // Whether the schedule allows work at the current local time.
    virtual bool IsAvailable();
    // One hour's bit. Days 0 (Sunday) to 6 and hours 0 to 23; values outside
    // are moved to the nearest end of the range.
    virtual void SetSchedule(int day, int hour, bool allowed);
    virtual void SetSchedule(const tag_QvlSrvSchedule& schedule);
    virtual bool GetSchedule(int day, int hour);
    virtual bool GetSchedule(tag_QvlSrvSchedule& schedule);
    // The rule of IsAvailable for a given time (day of week and hour).
    bool IsAvailableAt(const tag_GTIME& when) const;

    // ---- plug-ins --------------------------------------------------------
    int PluginCount();
    // Copies the descriptor at position i; false outside the list.
    bool GetPlugin(int i, NRAPI_DESCRIPTOR& descriptor);
    void AddPlugin(NRAPI_DESCRIPTOR& descriptor);
    int FindPlugin(const char* name, unsigned int version);
    int FindPlugin(NRAPI_DESCRIPTOR& descriptor);
    nrCSrvPlug* PlugHandler(const char* name, unsigned int version);

protected:
    nrPluginManager* m_pManager;         // not owned, may be null
    std::unique_ptr<nrPlugCollection> m_pPlugins;  // owned, never null
    tag_nrServer m_Server;
    char m_szHandle[kMacCondensedSize];  // empty until first asked for

private:
    void InitRecord();
    [[noreturn]] void FailConstruction();
    bool WritePrivate(TiXmlNode* plugin, const NRAPI_DESCRIPTOR& descriptor);
};

// An owning list of server records (deleted when removed or with the list).
class nrCServerCollection : public gList<nrCServer*, true> {
public:
    nrCServerCollection() = default;
    ~nrCServerCollection() override = default;

    // Position of the first server whose Handle() equals the tag in all 8
    // bytes; -1 when none.
    virtual int FindServer(tag_GMAC handle);
};
