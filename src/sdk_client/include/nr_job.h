// nr_job.h: the job object. A job is one XML document (root "Job") and,
// beside it, a plain record of its values (tag_XmlJob), the servers that
// were given the job (tagQvlJobServer rows), the handles of the jobs it
// waits for, and optionally its task table and plug-in information.
//
// Four classes stand for the four versions of the document: nrCJob (222),
// nrCJob2 (230: server limit, archive and delete days), nrCJob3 (300:
// assigned server group) and nrCJob2010 (2010: client host identifier).
// Each version reads every older document and ignores what it does not know
// in a newer one. nrCJobInfo is a job without task data, for summaries.
//
// A client may attach its manager connection (SetApi); the setters marked
// "notifies" then also send the change to the manager, in the calling
// thread, and wait for its answer. The answer is not reported: the object
// keeps the new value either way.
//
// Texts copied into the record are cut to their field and terminated.
//
// Thread contract: no locks. One thread at a time uses a job object; its
// users serialise their use (the task table has locks of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "g_list.h"
#include "g_time.h"
#include "nr_api_xml.h"
#include "nr_info_records.h"
#include "qv_string.h"

class nrManagerApi;
class nrTaskManager;
class nrAppInfo;

// Document versions, as written in "/Job/JobInfo/Version".
constexpr uint32_t NRJOB_VERSION_1 = 222;     // nrCJob, nrCJobInfo
constexpr uint32_t NRJOB_VERSION_2 = 230;     // nrCJob2
constexpr uint32_t NRJOB_VERSION_3 = 300;     // nrCJob3
constexpr uint32_t NRJOB_VERSION_2010 = 2010; // nrCJob2010

// Handle of a job that has none yet.
constexpr uint32_t NRJOB_NO_HANDLE = 0xFFFFFFFFu;

// Job flags (tag_XmlJob::Flags). Each is carried by the document element
// named in the comment; bits 0x2000, 0x4000 and above 0x10000 live in memory
// only and are never written.
constexpr uint32_t NRJOB_NONCONCURRENT = 0x1;       // "NonConcurrent"
constexpr uint32_t NRJOB_NONSTOPPABLE = 0x2;        // "NonStoppable"
constexpr uint32_t NRJOB_ALLSERVERS = 0x4;          // attribute "All" of "Servers"
constexpr uint32_t NRJOB_SUSPENDED = 0x8;           // "Active", inverted
constexpr uint32_t NRJOB_COMPLETE = 0x10;           // "Complete"
constexpr uint32_t NRJOB_IGNOREJOBSHARE = 0x20;     // "IgnoreJobShare"
constexpr uint32_t NRJOB_HASDEPENDENCIES = 0x40;    // "JobHasDependencies"
constexpr uint32_t NRJOB_ZIPARCHIVE = 0x80;         // "ZipArchive"
constexpr uint32_t NRJOB_LEAVEINQUEUE = 0x100;      // "LeaveInQueue"
constexpr uint32_t NRJOB_ARCHIVEWHENDONE = 0x200;   // "ArchiveWhenDone"
constexpr uint32_t NRJOB_DELETEWHENDONE = 0x400;    // "DeleteWhenDone"
constexpr uint32_t NRJOB_OVERRIDEBLOCKING = 0x800;  // "OverrideBlockingTasks"
constexpr uint32_t NRJOB_ENABLEBLOCKING = 0x1000;   // "EnableBlockingTasks"
constexpr uint32_t NRJOB_ARCHIVEAFTERDAYS = 0x8000; // "ArchiveAfterDays", version 230 on
constexpr uint32_t NRJOB_DELETEAFTERDAYS = 0x10000; // "DeleteAfterDays", version 230 on

// Field sizes (terminator included).
constexpr size_t kJobTextSize = 256;
constexpr size_t kJobShareSize = 260;
constexpr size_t kJobHandleTextSize = 32;

// The job's values: a plain record, copied whole. Texts are terminated
// inside their fields. A time whose year is 0 is unset.
struct tag_XmlJob {
    uint32_t Version;                 // NRJOB_VERSION_*: the version that wrote the document
    uint32_t Flags;                   // NRJOB_* bits
    uint32_t JobHandle;               // NRJOB_NO_HANDLE when the job has none yet
    char UnicodeName[kJobTextSize];   // always equal to Name
    char Name[kJobTextSize];
    char Description[kJobTextSize];
    char User[kJobTextSize];
    char Computer[kJobTextSize];
    char JobShare[kJobShareSize];     // empty when not set
    tag_GTIME LastUpdated;            // last write of the document
    tag_GTIME Submitted;
    tag_GTIME Started;
    tag_GTIME Ended;
    int32_t ServerCount;              // entries of the server list
    tag_NotifyData Alerts;            // e-mail alert settings
    int32_t JobPriority;              // lower runs first
    int32_t DependCount;              // entries of the dependency list
    char Encoding[kJobTextSize];      // text encoding for the adapter; empty when not set
    int32_t NumberTasks;
    int32_t TasksCompleted;
    char PlugName[kJobTextSize];
    uint32_t PlugVersion;
    uint32_t ArchiveSize;             // KiB of the job's archive; 0 when it has none
    uint32_t ExtractedSize;           // bytes of the archive's contents
};
static_assert(sizeof(tag_XmlJob) == 2620, "tag_XmlJob keeps its stored layout");

// One entry of a job's server list: a server that was given the job.
struct tagQvlJobServer {
    tag_GMAC SrvHandle;         // the server's machine tag
    bool SrvActive;             // working on the job; true when the entry is made
    float SrvTaskTime;          // task time figure (kept by the manager)
    int32_t SrvTaskTotal;       // tasks this server did on the job
    uint32_t SrvContextSwitch;  // context-switch figure
    bool SrvRTFailed;           // the server failed on this job
};
static_assert(sizeof(tagQvlJobServer) == 28, "tagQvlJobServer keeps its stored layout");

class nrJServerList : public gList<tagQvlJobServer, false> {};

// A list of job handles.
class nrCJobHCollection : public gList<unsigned int, false> {
public:
    // Index of the first entry equal to the handle, -1 when none.
    int FindJob(unsigned int handle);
};

class nrJobDepend : public nrCJobHCollection {};

// A job's description as its record holds it besides the document: the
// plain values, the server rows, the dependencies and the later versions'
// own values. Save writes exactly these into the document, so a change of
// the description that keeps one (nrCJob::KeepValues) and puts it back
// (nrCJob::PutBackValues) leaves the job as it was. The task table is a
// record of its own (nrTaskManager) and stays out of it.
struct nrJobValues {
    tag_XmlJob record{};
    nrJServerList servers;
    nrJobDepend depends;
    int32_t srvLimitCount = 0;      // nrCJob2 and later
    uint32_t deleteDays = 0;
    uint32_t archiveDays = 0;
    char assignedSrvGrp[kJobTextSize] = {};        // nrCJob3 and later
    char vennicClientHostUUID[kJobTextSize] = {};  // nrCJob2010
};

class nrCJob : public nrXml {
public:
    nrCJob();
    // Starts from a copy of the document; call Load to read it.
    explicit nrCJob(nrXml& document);
    ~nrCJob() override;
    nrCJob(const nrCJob&) = delete;
    nrCJob& operator=(const nrCJob&) = delete;

    // ---- the document ----------------------------------------------------
    bool CreateBasic() override;
    // Rebuilds record, server list, dependency list and (with a task table)
    // the task table from the document; false for a document that is no job.
    bool Load() override;
    // Writes record, server list and dependency list into the document (in
    // memory); a new document also gets an empty "JobDetails" section. The
    // task counts come from the task table when it has rows; a record without
    // a table (or with an empty one) keeps the counts it holds. False for a
    // job without a name or plug-in name.
    bool Save() override;
    // Reads the file into the document and loads it.
    virtual bool LoadJob(char const* path);
    // Load for a document that replaces the record of a live job: the task
    // table stays as it is (a document's "JobTasks" are the rows as they were
    // submitted, never the tasks' state), and the record's complete flag and
    // completed count follow the table when it has rows.
    bool LoadKeepingTasks();

    // Steps of Load and Save.
    bool GetJob();          // record from the sections
    bool SetJob();          // sections from the record; empties "Servers"
    int GetServers();       // server list from "Servers"; entries read (0 on failure)
    bool SetServers();      // "All" attribute and one "Server" per entry
    int GetDependency();    // dependency list from "DependsOn"; entries taken
    bool SetDependency();   // "DependsOn" from the dependency list
    bool AddJobDetails();   // comment and empty "JobDetails" at the end of "Job"

    // ---- plug-in data ----------------------------------------------------
    // Creates the task table and the plug-in information (call once, before
    // Load, on jobs that need task data).
    virtual void InitPluginData();
    virtual void ClosePluginData();

    // ---- filling from records --------------------------------------------
    // The record (texts cut and terminated), and one fresh entry per tag
    // (count 0 when tags is null); then Save().
    virtual bool Init(tag_XmlJob& job, tag_GMAC* servers, int count);
    // The record and a copy of the entries; then Save(). False when the
    // entries cannot be stored. Never adds "JobDetails".
    virtual bool Init(tag_XmlJob& job, tagQvlJobServer* servers, int count);

    virtual void SetHandle(unsigned int handle);

    // ---- server list -----------------------------------------------------
    // The server's index when listed. Otherwise appends an entry (active,
    // all else zero) and notifies: the result is then the manager's answer
    // (1/0), or 0 without a manager connection; -1 when no memory.
    virtual int AddServer(tag_GMAC server);
    // False when not listed; else removes the entry and notifies.
    virtual bool DelServer(tag_GMAC server);
    virtual int FindServer(tag_GMAC server);
    virtual tagQvlJobServer* GetServer(tag_GMAC server);
    virtual tagQvlJobServer* GetServer(int index);   // null outside the list

    // ---- accessors -------------------------------------------------------
    virtual tag_XmlJob* Job();
    virtual nrJServerList& Servers();
    virtual nrTaskManager* Tasks();
    virtual nrAppInfo* AppInfo();
    // Same version, and the name equal ignoring case (an empty name never
    // matches).
    virtual bool IsPlugin(char const* name, unsigned int version);

    // ---- dependency list -------------------------------------------------
    // The handle's index when listed; else appends it and notifies: the
    // manager's answer (1/0), 0 without a connection, -1 when no memory.
    virtual int AddDependency(unsigned int handle);
    // -1 when not listed; else removes it and notifies: the manager's
    // answer (1/0), or 0 without a connection.
    virtual int DelDependency(unsigned int handle);
    virtual int FindDependency(unsigned int handle);
    nrJobDepend& Dependencies() { return m_Depend; }

    virtual unsigned int Handle();
    // The handle in signed decimal, made on the first call and kept from
    // then on (also across SetHandle and Load).
    virtual char const* HandleStr();
    virtual char const* Name();
    virtual char const* UnicodeName();
    virtual char const* Description();
    virtual char const* User();
    virtual char const* Computer();
    virtual char const* PluginName();
    virtual unsigned int PluginVersion();
    virtual int Priority();
    virtual unsigned int Flags();
    virtual bool Complete();
    virtual bool Suspended();

    // ---- setters ---------------------------------------------------------
    // Name and UnicodeName.
    virtual void SetName(char const* name);
    // At most 255 characters are stored; the whole text is sent (notifies).
    // Refused (false, nothing stored or sent) for a null text or one that
    // holds CR or LF, which would break the manager's request line.
    virtual bool SetDescription(char const* text);
    virtual void SetUser(char const* user);
    virtual void SetComputer(char const* computer);
    virtual void SetPlugin(char const* name, unsigned int version);
    virtual void SetPriority(int priority);                   // notifies
    virtual void SetNotifications(tag_NotifyData& alerts);    // notifies
    virtual void SetFlag(unsigned int bits);                  // notifies the new word
    virtual void ResetFlag(unsigned int bits);                // notifies the new word
    virtual void SetEncoding(char const* encoding);
    virtual int GetFailedServers();
    virtual int GetActiveServers();

    // ---- the description as one record -----------------------------------
    // Copies the description's values into `kept` (what was in it goes).
    // False, with `kept` empty, when memory runs out.
    bool KeepValues(nrJobValues& kept);
    // Puts kept values back in place: the record's values and `kept`
    // change places (no memory is asked for, nothing is sent to a manager),
    // so `kept` then holds the values the record had.
    void PutBackValues(nrJobValues& kept) noexcept;

    // The manager connection (not owned); null detaches.
    void SetApi(nrManagerApi* api) { m_pApi = api; }
    nrManagerApi* GetApi() const { return m_pApi; }

protected:
    // Load steps 1-5 and, with withTasks, step 6 (task state).
    bool LoadJobDocument(bool withTasks);
    // Save, with or without taking the task counts from the task table.
    bool SaveJobDocument(bool withTasks);
    // "/Job/JobInfo", for the version steps; null when missing.
    TiXmlNode* JobInfoNode();
    // Appends an entry, keeping the record's server count in step; false
    // when the list cannot grow.
    bool AppendServer(const tagQvlJobServer& entry);

    nrManagerApi* m_pApi;
    nrJServerList m_Servers;
    tag_XmlJob m_Job;
    char m_szHandle[kJobHandleTextSize];
    std::unique_ptr<nrTaskManager> m_pTasks;
    std::unique_ptr<nrAppInfo> m_pAppInfo;
    nrJobDepend m_Depend;
};

class nrCJob2 : public nrCJob {
public:
    nrCJob2();
    explicit nrCJob2(nrXml& document);
    ~nrCJob2() override;

    bool Load() override;
    bool Save() override;
    // Task table and nrAppInfo2.
    void InitPluginData() override;

    int32_t SrvLimitCount;   // most servers the job may use; 0: no limit
    uint32_t DeleteDays;
    uint32_t ArchiveDays;
};

class nrCJob3 : public nrCJob2 {
public:
    nrCJob3();
    explicit nrCJob3(nrXml& document);
    ~nrCJob3() override;

    bool Load() override;
    bool Save() override;

    char AssignedSrvGrp[kJobTextSize];   // server group name; empty: none
};

class nrCJob2010 : public nrCJob3 {
public:
    nrCJob2010();
    explicit nrCJob2010(nrXml& document);
    ~nrCJob2010() override;

    bool Load() override;
    bool Save() override;
    // SrvLimitCount (notifies).
    virtual void SetServerCount(int count);

    char VennicClientHostUUID[kJobTextSize];   // handed through unchanged
};

// A job without task data: Load skips "JobTasks", Save keeps the task
// counts of the record.
class nrCJobInfo : public nrCJob {
public:
    nrCJobInfo();
    explicit nrCJobInfo(nrXml& document);
    ~nrCJobInfo() override;

    bool Load() override;
    bool Save() override;
    // Empties the document; the record and the lists stay. True.
    bool DiscardXml();
};

// A job's dependencies as a document of its own:
//   <DependJobs><Handle>26</Handle>...</DependJobs>
class nrCJobDependency : public nrJobDepend, public nrXml {
public:
    nrCJobDependency();
    ~nrCJobDependency() override;

    int ListCount();
    // The list into the document ("/DependJobs" rebuilt).
    bool Save() override;
    // The list from the document; a document without "DependJobs" gives
    // an empty list.
    bool Load() override;
};

// A job handle from text: "0x1A"/"0X1A" (any first character) in
// hexadecimal, else hexadecimal with `hex`, unsigned decimal without.
// NRJOB_NO_HANDLE for a null text or one without a number.
unsigned int nrStringToJob(char const* text, bool hex);

// For a file transfer status from 1 to 5, sets `message` to the text of
// message 1040 + status with the file name; other statuses leave it as it
// was. Returns `message`.
QVString::CStr& nrFileTransferError(int status, char const* file, QVString::CStr& message);

// "<dir><base><number:%04d><ext>", or "<dir><base>-<|number|:%03d><ext>" for
// a negative number, into `out` of `size` bytes (cut to fit, terminated);
// the unsized form takes a path buffer of 256 bytes. Returns the length of
// the text in `out`.
int nrNumberedFilename(char const* path, char* out, int number);
int nrNumberedFilename(char const* path, char* out, size_t size, int number);
