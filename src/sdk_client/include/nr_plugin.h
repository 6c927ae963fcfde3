// nr_plugin.h: the plug-in interfaces of the queue library.
//
// A job names the plug-in that knows how to run it (its plug-in name and
// version). A plug-in manager finds the plug-ins an installation offers and
// makes plug-in objects (nrPlugin) on request; a plug-in object makes the
// helpers the cores talk to: the server handler (nrCSrvPlug) that keeps the
// plug-in's own data inside a server record and may veto jobs, and the job
// manager (nrCJobManager) the manager keeps per job, and the job server
// (nrCJobServer) a server drives while it carries a job out. A job's
// application information (nrAppInfo, nrAppInfo2, nrAppInfo3) tells its
// display names and the time limits of launch, shutdown and one task block.
//
// NRAPI_DESCRIPTOR describes one plug-in object; server records carry a list
// of them (nr_server.h).
//
// Thread contract: none of these objects has a lock. A plug-in manager is
// set up by one thread (Init) and afterwards used under the lock of the
// object that owns it (the manager's or the server's core); plug-in objects
// and handlers belong to the record or job that created them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nr_appinfo.h"
#include "qv_string.h"

class TiXmlNode;
class CSimpleStream;
class nrCServer;
class nrCJob;
class nrXml;
class nrSystemPath;
class NetworkManager;
class NetworkServer;
class nrPluginManager;
struct tagTASKBLOCK;
struct tag_SIMPLEMESSAGE;

// Size of the descriptor's name and description fields (terminator included).
constexpr size_t kPlugTextSize = 256;
// A stored descriptor with this version matches every requested version.
constexpr uint32_t kPlugAnyVersion = 0xFFFFFFFFu;

// A server's verdict on a job the manager hands to it, sent back to the
// manager as these 264 bytes (little-endian, no padding). A job server's
// EvaluateJob may write the reason of a refusal into Text; the server core
// sets the flags.
//   0  u32 Flags   NJR_* bits; 0 = accepted, no archive over the connection
//   4  u32         reserved, zero
//   8  256 bytes   Text, terminated; empty for none
constexpr size_t kNewJobResponseSize = 264;
constexpr size_t kNewJobResponseTextSize = 256;
enum : uint32_t {
    NJR_FAILED = 0x01,          // refused; set with each reason bit below
    NJR_SEND_ARCHIVE = 0x02,    // without NJR_FAILED: send the job's archive
    NJR_NO_DISK_SPACE = 0x04,   // not enough room for the archive
    NJR_NO_PLUGIN = 0x08,       // no plug-in serves the job
    NJR_JOB_FILE = 0x10,        // the job file cannot be read or placed
    NJR_NO_JOB_SERVER = 0x20,   // the plug-in made no job server
    NJR_REJECTED = 0x80,        // the job server rejects the job: no retries
};
struct tag_NEWJOBRESPONSE {
    uint32_t Flags;
    uint32_t Reserved;
    char Text[kNewJobResponseTextSize];
};
static_assert(sizeof(tag_NEWJOBRESPONSE) == kNewJobResponseSize, "the response is 264 bytes");
static_assert(offsetof(tag_NEWJOBRESPONSE, Text) == 8, "the text at 8");

// One plug-in object's description. Name and Description always hold a
// terminator within their field (use nrSetDescriptor to fill them).
struct NRAPI_DESCRIPTOR {
    uint32_t Version;                  // kPlugAnyVersion: any version
    char Name[kPlugTextSize];          // jobs select plug-ins by it (exact match)
    char Description[kPlugTextSize];
    int32_t ModuleIndex;               // filled by the plug-in manager; not in XML
    int32_t ObjectIndex;               // filled by the plug-in manager; not in XML
    QVString::CStr Private;            // the plug-in's private text, any length

    // Version 0, empty texts, both indices 0, empty private text.
    NRAPI_DESCRIPTOR();
};

// Fills a descriptor: name and description cut to 255 characters (at a UTF-8
// character boundary) and terminated; null texts read as empty. The indices
// and the private text are left as they are.
void nrSetDescriptor(NRAPI_DESCRIPTOR& d, const char* name, uint32_t version,
                     const char* description = nullptr);
// True when the stored descriptor answers a request for name and version:
// the same name (exact, case-sensitive, not empty) and a stored version that
// is kPlugAnyVersion or equal to the requested one.
bool nrDescriptorMatches(const NRAPI_DESCRIPTOR& stored, const char* name, uint32_t version);

// The manager-side object of one job's plug-in. It holds the manager it was
// made for and the job record it serves; the job record belongs to the
// plug-in that made the job manager (nrPlugin::DestroyJobManager releases it).
// The defaults accept everything and do nothing.
class nrCJobManager {
public:
    nrCJobManager(NetworkManager* manager, nrCJob* job) : m_pManager(manager), m_pJob(job) {}
    virtual ~nrCJobManager() = default;
    nrCJobManager(const nrCJobManager&) = delete;
    nrCJobManager& operator=(const nrCJobManager&) = delete;

    virtual bool Init() { return true; }
    virtual void AboutToStartJob() {}
    virtual void JobSuspended() {}
    virtual void DeleteJob() {}
    virtual void TaskComplete(nrCServer*, tagTASKBLOCK*) {}
    virtual void JobComplete() {}
    virtual bool Failure(nrCServer*) { return true; }
    virtual bool Progress(nrCServer*) { return true; }
    virtual bool Completion() { return true; }
    // May add to the notification mail's text and subject; true sends it.
    virtual bool SendingEmail(CSimpleStream&, QVString::CStr&, int) { return true; }
    virtual void PlugMessage(const tag_SIMPLEMESSAGE*) {}

    NetworkManager* Manager() const { return m_pManager; }
    nrCJob* Job() const { return m_pJob; }

protected:
    NetworkManager* m_pManager;  // not owned
    nrCJob* m_pJob;              // released by the plug-in that made this object
};

// The server-side object of one job's plug-in: the server core hands it the
// job's steps (evaluate, launch, task blocks, end, shutdown) and it reports
// back through the NetworkServer's application callbacks. It holds the
// server and the job record, which belongs to the plug-in that made the job
// server (nrPlugin::DestroyJobServer releases it); the server core takes
// that record as its current job.
// Thread contract: the server core calls it under its application lock; a
// job server may run threads of its own, which must have ended when
// DestroyJobServer returns.
class nrCJobServer {
public:
    nrCJobServer(NetworkServer* server, nrCJob* job) : m_pServer(server), m_pJob(job) {}
    virtual ~nrCJobServer() = default;
    nrCJobServer(const nrCJobServer&) = delete;
    nrCJobServer& operator=(const nrCJobServer&) = delete;

    // Whether the job is accepted; may write a reason into the response.
    virtual bool EvaluateJob(tag_NEWJOBRESPONSE&) { return true; }
    virtual void LaunchApp() {}
    virtual void NewTask(tagTASKBLOCK*) {}
    virtual void EndJob() {}
    virtual void ShutDown() {}
    virtual void PlugMessage(const tag_SIMPLEMESSAGE*) {}
    // After a refused EvaluateJob: true when the plug-in rejects the job
    // outright (rather than refusing it for now).
    virtual bool IsRejected() { return false; }

    NetworkServer* Server() const { return m_pServer; }
    nrCJob* Job() const { return m_pJob; }

protected:
    NetworkServer* m_pServer;  // not owned
    nrCJob* m_pJob;            // released by the plug-in that made this object
};

// The third edition of the application information: adds what an
// interactive front end asks of a plug-in. The defaults offer nothing.
class nrAppInfo3 : public nrAppInfo2 {
public:
    nrAppInfo3() = default;
    ~nrAppInfo3() override = default;

    virtual unsigned int GuiFlags() { return 0; }
    virtual int EditJob(long) { return 0; }
    virtual int SubmitJob(long) { return 0; }
    virtual void JobProperties(long) {}
};

// A plug-in's server handler: keeps the plug-in's own data inside a server
// record (the record's "PlugSpecific" element of that plug-in) and decides
// whether the server may take a job of the plug-in. The defaults keep
// nothing and accept every job.
class nrCSrvPlug {
public:
    virtual ~nrCSrvPlug() = default;
    // Called once after the handler was made; does nothing by default.
    virtual void Init() {}
    // Reads the plug-in's data from its "PlugSpecific" element; true.
    virtual bool Load(TiXmlNode* node, nrCServer& server);
    // Writes the plug-in's data into its (empty) "PlugSpecific" element; true.
    virtual bool Save(TiXmlNode* node, nrCServer& server);
    // Whether the server may take the job of the job manager; true.
    virtual bool CanAssign(nrCJobManager* job);
};

// A plug-in object, made by a plug-in manager for one descriptor.
class nrPlugin {
public:
    // The default plug-in: version 300, name "Default", description
    // "Default Quorvel Plugin Handler", both indices -1, no manager.
    nrPlugin();
    virtual ~nrPlugin();
    nrPlugin(const nrPlugin&) = delete;
    nrPlugin& operator=(const nrPlugin&) = delete;

    // The plug-in's server handler, owned by the caller until it is handed
    // back to DestroyServerPlugHandler; null by default (no handler).
    virtual nrCSrvPlug* CreateServerPlugHandler();
    // Deletes a handler made by CreateServerPlugHandler; null is ignored.
    virtual void DestroyServerPlugHandler(nrCSrvPlug* handler);
    // The manager side of a job: reads the job document into a job object
    // of the class its Version names (2010 and above nrCJob2010, 300 to 2009
    // nrCJob3, 230 to 299 nrCJob2, older nrCJob) with its plug-in data, and
    // returns a job manager holding that job and the manager. Null when the
    // document does not load as a job. Release with DestroyJobManager.
    virtual nrCJobManager* JobManager(nrXml& document, NetworkManager* manager);
    // What this class's JobManager does. With `takeDocument` the job takes
    // the document's tree instead of a copy, leaving the document empty
    // (also when the job does not load): for a document read only to make
    // the job.
    static nrCJobManager* MakeJobManager(nrXml& document, NetworkManager* manager, bool takeDocument);
    // The job record that MakeJobManager puts into its job manager, on its
    // own: new, with its plug-in data, loaded; null when the document does
    // not load as a job. A job manager made of it (nrCJobManager with the
    // record) is what MakeJobManager returns.
    static nrCJob* LoadJobRecord(nrXml& document, bool takeDocument);
    // Closes the job's plug-in data, deletes the job and the job manager;
    // null is ignored.
    virtual void DestroyJobManager(nrCJobManager* jobManager);
    // The server side of a job: a job record (nrCJob) with its plug-in data
    // read from a copy of the document, and a job server holding it and the
    // server. Null when the document does not load as a job. Release with
    // DestroyJobServer.
    virtual nrCJobServer* JobServer(nrXml& document, NetworkServer* server);
    // Closes the job's plug-in data, deletes the job and the job server;
    // null is ignored.
    virtual void DestroyJobServer(nrCJobServer* jobServer);
    // A new empty job record of the plug-in, with its plug-in data; release
    // with DestroyGeneralJob.
    virtual nrCJob* GeneralJob();
    virtual void DestroyGeneralJob(nrCJob* job);
    // The plug-in's own interface, when it offers one; null by default.
    virtual void* PrivateIface();

    NRAPI_DESCRIPTOR* Descriptor() { return &m_Descriptor; }
    nrPluginManager* Manager() const { return m_pManager; }
    // Takes over the whole descriptor and records the manager that made
    // this object.
    void Load(nrPluginManager* manager, const NRAPI_DESCRIPTOR* descriptor);

protected:
    NRAPI_DESCRIPTOR m_Descriptor;
    nrPluginManager* m_pManager;  // not owned
};

// The plug-in manager: finds the plug-ins of an installation and makes
// plug-in objects. Made by nrCreatePluginManager, released with
// nrDestroyPluginManager.
class nrPluginManager {
public:
    virtual ~nrPluginManager() = default;

    // Binds the manager to the installation's folders (the plug-in folders
    // and the root of the system path object, which must outlive the plug-in
    // manager) and registers the adapters found there: every "*.adp.exe" of
    // a plug-in folder and every file of the root's "Adapters" folder
    // ("Adapters-N" for server instance N) is run once with GetInfo and
    // waited for (each run is bounded by QV_ADP_GETINFO_TIMEOUT); "*.task"
    // files are reported as obsolete. False for a null path object.
    virtual bool Init(nrSystemPath* path) = 0;
    // Copies the descriptor of plug-in object `index` (counted over all
    // loaded plug-ins) and returns index + 1; -1 when there is no such object
    // or `out` is null.
    virtual int Enum(int index, NRAPI_DESCRIPTOR* out) = 0;
    // Number of plug-in objects over all loaded plug-ins.
    virtual int Count() = 0;
    // A new plug-in object for the job of the document (its plug-in name and
    // version); null when the document is no job or names no plug-in.
    virtual nrPlugin* CreateInstance(nrXml& job) = 0;
    // The same for the job stored in a file; null when it cannot be read.
    virtual nrPlugin* CreateInstance(const char* jobFile) = 0;
    // A new plug-in object for the first loaded plug-in whose descriptor has
    // the same name and whose version is kPlugAnyVersion or the requested
    // one; null for a null descriptor, an empty name or no match.
    virtual nrPlugin* CreateInstance(NRAPI_DESCRIPTOR* descriptor) = 0;
    // The same by name and version; null for a null or empty name.
    virtual nrPlugin* CreateInstance(const char* name, unsigned int version) = 0;
    // Releases a plug-in object made by CreateInstance; null is ignored.
    virtual void DestroyInstance(nrPlugin* plugin) = 0;
    // The server instance number (set before Init, only for numbers above 0).
    virtual void SetServerType(int instance) = 0;

    // A null request (which would name no overload): null.
    nrPlugin* CreateInstance(std::nullptr_t) { return nullptr; }
};

// Exported by their plain names, so a program may also look them up with the
// loader.
extern "C" {
// A new plug-in manager (null when none can be made).
nrPluginManager* nrCreatePluginManager();
// Deletes a plug-in manager made by nrCreatePluginManager; null is ignored.
void nrDestroyPluginManager(nrPluginManager* manager);
}
