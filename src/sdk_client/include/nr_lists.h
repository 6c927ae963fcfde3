// nr_lists.h: the lists that the manager protocol's "get" requests return.
//
// Each document list is a gList of fixed-layout rows (first base) and an
// nrXml document (second base). The manager fills the rows, calls Save() and
// prints the document; the client parses the reply into the document part and
// calls Load(), which replaces the rows by those of the document. Load and
// Save are the nrXml hooks, so a caller holding only the nrXml part loads or
// saves the whole list.
//
// Rows read from a document start as zero bytes; a required element that is
// missing fails Load at once and keeps the rows appended before it. Texts
// read into fixed fields are cut to the field and terminated; texts written
// from fixed fields never read past the field.
//
// nrCJobWList and nrCSrvWList have rows only: they never leave the manager's
// process (the manager builds one and hands the object itself to a caller in
// the same process, which then owns and deletes it).
//
// Thread contract: no locking; one object per thread at a time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "g_list.h"
#include "g_time.h"
#include "nr_api_xml.h"
#include "nr_info_records.h"
#include "nr_module_info.h"

// ---- job state codes of the job lists -------------------------------------
constexpr uint16_t JOBSTATE_COMPLETE = 0;
constexpr uint16_t JOBSTATE_NOTSTARTED = 1;
constexpr uint16_t JOBSTATE_ACTIVE = 2;       // started, servers working
constexpr uint16_t JOBSTATE_SUSPENDED = 3;
constexpr uint16_t JOBSTATE_IDLE = 4;         // started, no server working
constexpr uint16_t JOBSTATE_FAILED = 5;       // not complete; its servers have used their
                                              // retries (or its tasks their error limit)

// ---- rows -----------------------------------------------------------------
// All rows use the host's natural alignment; the offsets are asserted.

// A plug-in of the manager ("pluglist").
struct tag_QvlMgrPlugList {
    uint32_t Version;
    char Name[256];
    char Description[256];
};
static_assert(sizeof(tag_QvlMgrPlugList) == 516, "tag_QvlMgrPlugList is 516 bytes");

// A job of the queue ("joblist").
struct tag_QvlJobList {
    uint32_t Handle;
    uint16_t State;          // JOBSTATE_*
    char Name[256];
    char PlugName[256];
    uint32_t PlugVersion;
};
static_assert(offsetof(tag_QvlJobList, Name) == 6, "job name at 6");
static_assert(offsetof(tag_QvlJobList, PlugName) == 262, "plug-in name at 262");
static_assert(offsetof(tag_QvlJobList, PlugVersion) == 520, "plug-in version at 520");
static_assert(sizeof(tag_QvlJobList) == 524, "tag_QvlJobList is 524 bytes");

// A job's handle and state ("jobhlist").
struct tag_QvlJobhList {
    uint32_t Handle;
    uint16_t State;
};
static_assert(sizeof(tag_QvlJobhList) == 8, "tag_QvlJobhList is 8 bytes");

// A server the manager knows ("srvlist").
struct tag_QvlSrvList {
    tag_GMAC Handle;
    uint32_t State;          // 0 absent, 1 idle, 2 busy, 3 error, 4 not available
    char Name[256];
};
static_assert(offsetof(tag_QvlSrvList, State) == 8, "server state at 8");
static_assert(offsetof(tag_QvlSrvList, Name) == 12, "server name at 12");
static_assert(sizeof(tag_QvlSrvList) == 268, "tag_QvlSrvList is 268 bytes");

// A job of the archive ("jobarchive").
struct tag_QvlArchJobList {
    uint32_t Handle;
    char NameCopy[256];      // a second copy of Name, not in the document
    char Name[256];
    char User[256];
    char Description[256];
    tag_GTIME Submission;
    tag_GTIME EndJob;
    char PlugName[256];
    uint32_t PlugVersion;
};
static_assert(offsetof(tag_QvlArchJobList, Submission) == 1028, "submission at 1028");
static_assert(offsetof(tag_QvlArchJobList, PlugVersion) == 1348, "plug-in version at 1348");
static_assert(sizeof(tag_QvlArchJobList) == 1352, "tag_QvlArchJobList is 1352 bytes");

// A server's error message on one job ("jobsrverrorlst").
struct tag_nrSrvMsgList {
    tag_GMAC Handle;
    char Msg[256];
};
static_assert(sizeof(tag_nrSrvMsgList) == 264, "tag_nrSrvMsgList is 264 bytes");

// The wide job row ("jobwlist").
struct tag_QvlJobWList {
    uint32_t Handle;         // 0xFFFFFFFF when the row has no job
    uint16_t State;
    char Name[256];
    char Description[256];
    char PlugName[256];
    int32_t Priority;
    uint32_t NumberTasks;
    uint32_t TasksCompleted;
    uint32_t FailedServers;
    uint32_t ActiveServers;
    tag_GTIME Submitted;
    tag_GTIME Started;
    tag_GTIME Ended;
    char User[256];
    char Computer[256];
    char VennicClientHostUUID[256];   // empty for jobs before the 2010 layout
};
static_assert(offsetof(tag_QvlJobWList, Priority) == 776, "priority at 776");
static_assert(offsetof(tag_QvlJobWList, Submitted) == 796, "submitted at 796");
static_assert(offsetof(tag_QvlJobWList, User) == 892, "user at 892");
static_assert(sizeof(tag_QvlJobWList) == 1660, "tag_QvlJobWList is 1660 bytes");

// A row of the monitor's job table ("jobtable"): what the job list, its
// filters and the server edit page show of every job, in one reply. Its text
// form (one line per job, the fields named in the first line) is in
// nr_job_table.h.
struct tag_QvlJobTable {
    uint32_t Handle;
    uint16_t State;          // JOBSTATE_*
    uint16_t ServerUse;      // of the server the request names: 0 not listed, 1 listed, 2 active
    uint32_t Version;        // of the job's record
    uint32_t Flags;          // NRJOB_* bits
    char Name[256];
    char Description[256];
    char User[256];
    char Computer[256];
    char PlugName[256];
    uint32_t PlugVersion;
    int32_t Priority;
    int32_t NumberTasks;
    int32_t TasksCompleted;
    int32_t ServerCount;
    int32_t DependCount;
    uint32_t FailedServers;  // listed, active and failed on the job
    uint32_t AverageTime;    // ms per task; 0 when not known
    tag_GTIME LastUpdated;
    tag_GTIME Submitted;
    tag_GTIME Started;
    tag_GTIME Ended;
    // The cause (an errno value) why a file of the job's folder cannot be
    // written; 0 when it can. While it is not 0 the job gets no new work.
    uint32_t FolderError;
};

// What a FolderError means for the operator: 1 the disk is full, 2 the
// folder is read-only (or the manager may not write it), 3 another error
// of the disk; 0 none.
inline int nrFolderErrorKind(uint32_t cause)
{
    switch (cause) {
    case 0: return 0;
    case ENOSPC: case EDQUOT: case EFBIG: return 1;
    case EROFS: case EACCES: case EPERM: return 2;
    default: return 3;
    }
}

// The wide server row ("srvwlist"). Plugins is a heap text (gMalloc, freed
// with free) owned by the row once the row is in an nrCSrvWList; set it with
// nrCSrvWList::SetPlugins. Null reads as the empty text.
struct tag_QvlSrvWList {
    tag_GMAC Handle;
    uint32_t State;          // as tag_QvlSrvList
    char Name[256];
    uint32_t CurrentJob;     // handle of the job the server works on
    float PerfIndex;
    char Description[256];   // the server program's configured description
    char* Plugins;           // the server's plug-in names joined by ","
};

// ---- the document lists ----------------------------------------------------

// The common part of every document list; not used on its own.
template <class Row>
class nrCXmlList : public gList<Row, false>, public nrXml {
public:
    ~nrCXmlList() override = default;
    int ListCount() const { return gList<Row, false>::Count(); }
};

// "ClientList"/"ClientInfo": Version, UdpPort, Controler, SystemInfo (all
// required; the system information's own elements are optional). ClientId
// reads as 0.
class nrCClientList : public nrCXmlList<tag_QvlClientInfo> {
public:
    ~nrCClientList() override;
    bool Load() override;
    bool Save() override;
};

// "MgrPlugList"/"Plugin": Version, Name, Description. An item lacking any of
// them is skipped.
class nrCMgrPlugList : public nrCXmlList<tag_QvlMgrPlugList> {
public:
    ~nrCMgrPlugList() override;
    bool Load() override;
    bool Save() override;
};

// "JobList"/"Job": Handle, State, Name required; PlugName, PlugVersion
// optional ("" and 0).
class nrCJobList : public nrCXmlList<tag_QvlJobList> {
public:
    ~nrCJobList() override;
    bool Load() override;
    bool Save() override;
    // Position of the first row with that handle, -1 when none.
    virtual int FindJob(unsigned int handle);
};

// "JobhList"/"Job": Handle, State required. Load clears the document after
// reading it.
class nrCJobhList : public nrCXmlList<tag_QvlJobhList> {
public:
    ~nrCJobhList() override;
    bool Load() override;
    bool Save() override;
    virtual int FindJob(unsigned int handle);
};

// "ServerList"/"Server": Handle, State, Name required.
class nrCServerList : public nrCXmlList<tag_QvlSrvList> {
public:
    ~nrCServerList() override;
    bool Load() override;
    bool Save() override;
    // First row whose tag matches in all 8 bytes / whose name matches
    // exactly (case-sensitive); -1 when none.
    int FindServer(tag_GMAC handle);
    int FindServer(const char* name);
};

// "ArchivedJobList"/"Job": Handle, Name, User, Submission, EndJob required;
// Description, PlugName, PlugVersion optional. NameCopy gets the Name.
class nrCArchJobList : public nrCXmlList<tag_QvlArchJobList> {
public:
    ~nrCArchJobList() override;
    bool Load() override;
    bool Save() override;
    virtual int FindJob(unsigned int handle);
};

// "ModuleIDList"/"Module": Name, Description, ModulePath, Platform, Type,
// VersionMajor, VersionMinor, VersionPoint, VersionBuild, ServerHandle, all
// required.
class nrCModuleInfoList : public nrCXmlList<tag_nrModuleInfo> {
public:
    ~nrCModuleInfoList() override;
    bool Load() override;
    bool Save() override;
};

// "ServerErrorList"/"ServerMessage": Handle, Msg required. Load clears the
// document after reading it.
class nrCServerErrorList : public nrCXmlList<tag_nrSrvMsgList> {
public:
    ~nrCServerErrorList() override;
    bool Load() override;
    bool Save() override;
    int FindServer(tag_GMAC handle);
};

// ---- the in-process lists ---------------------------------------------------

// The wide job list, in queue order. Deleted by its owner through the
// virtual destructor.
class nrCJobWList : public gList<tag_QvlJobWList, false> {
public:
    ~nrCJobWList() override;
};

// Releases a wide server row's plug-in text.
template <>
struct gListOwned<tag_QvlSrvWList> {
    static void Destroy(tag_QvlSrvWList& row);
};

// The wide server list, in the manager's order. The list owns each row's
// Plugins text: a row added with Add hands its text over (the caller must not
// free it), and Delete/Reset/the destructor free it.
class nrCSrvWList : public gList<tag_QvlSrvWList, true> {
public:
    ~nrCSrvWList() override;
    // Replaces the row's plug-in text by a heap copy of the text (null or
    // empty: none). False when the copy cannot be had (the row keeps no
    // text then).
    static bool SetPlugins(tag_QvlSrvWList& row, const char* plugins);
    // The row's plug-in text, "" when none.
    static const char* Plugins(const tag_QvlSrvWList& row);
};
