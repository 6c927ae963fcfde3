// A scripted manager API for monitor tests at unit level: the monitor reads
// its tables through it, and the test changes what it answers and counts
// what the monitor asked. Every job and server is held as a plain record;
// documents are built from them the way the manager's replies would load.
//
// Thread contract: one test thread (the monitor calls it under its own lock).
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_monitor.h"
#include "nr_server.h"
#include "nr_task.h"

namespace qvmon {

// Builds an 8-byte address in which only the byte at index 5 varies, so two tags are equal exactly
// when their `last` values are. Tag(7) gives 02 00 5E 00 00 07 00 01.
inline tag_GMAC Tag(unsigned char last)
{
    tag_GMAC t;
    unsigned char bytes[8] = {0x02, 0x00, 0x5E, 0x00, 0x00, last, 0x00, 0x01};
    std::memcpy(t.mac, bytes, 8);
    return t;
}

// Gives the tag as 16 upper-case hex digits without separators, so Tag(7) becomes
// "02005E0000070001". The maps serverPlugins and serverErrors are keyed by this text, so a script
// must use the same form or its entry is not found.
inline std::string TagText(const tag_GMAC& t)
{
    // Each pass writes two digits and a terminator that the next pass overwrites. The last pass
    // starts at offset 14 and ends at 16, so 17 bytes are just enough.
    char out[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(out + 2 * i, 3, "%02X", t.mac[i]);
    return out;
}

// One scripted job: the record plus its server rows, which Fill joins into a document. The queue
// state is not taken from here; it lives in `order`.
struct FakeJob {
    tag_XmlJob record{};
    std::vector<tagQvlJobServer> servers;
};

class FakeApi : public nrManagerApi2010 {
public:
    FakeApi() = default;
    ~FakeApi() override = default;

    // ---- script -----------------------------------------------------------
    bool connected = true;
    bool listOk = true;                    // GetJobhList answers
    bool metaOk = true;                    // GetTaskMetaData answers
    // Pairs of handle and state, independent of `jobs`. A handle present here but erased from
    // `jobs` is still listed and still has a state, while fetching it fails, which scripts a job
    // that vanishes between the two requests.
    std::vector<std::pair<unsigned int, unsigned short>> order;   // queue order
    std::map<unsigned int, FakeJob> jobs;
    // Affects GetJobInfo alone; GetJob still answers for a handle listed here.
    std::vector<unsigned int> summaryFails;   // GetJobInfo refuses these
    std::vector<tag_nrServer> servers;        // GetServerDataBase / GetServer
    std::map<std::string, std::vector<std::string>> serverPlugins;   // tag text -> plug-in names
    // When false, GetServer refuses every tag; GetServerDataBase ignores the flag and still
    // returns the whole list.
    bool serverFetchOk = true;
    std::map<unsigned int, std::vector<tag_nrSrvMsgList>> errorLists;
    // The key is the decimal handle, a slash and TagText's form, for instance
    // "12/02005E0000070001".
    std::map<std::string, std::string> serverErrors;   // "job/TAG" -> text
    int moduleCount = 1;

    // ---- counters ---------------------------------------------------------
    int handleLists = 0, summaries = 0, fullJobs = 0, states = 0, metas = 0, names = 0;
    int serverFetches = 0, serverBases = 0, moduleAsks = 0, mgrModuleAsks = 0;
    int errorListAsks = 0, errorAsks = 0, pauses = 0, resumes = 0, changesSent = 0;
    // Pauses still outstanding, unlike `pauses`, which only grows. Two pauses and one resume leave
    // pauses at 2, resumes at 1 and this at 1.
    int pauseCount = 0;

    // Stores the job and appends it to the queue. A second call with the same handle replaces the
    // record, including its servers, but adds another queue entry, so the handle is then listed
    // twice.
    void AddJob(unsigned int handle, unsigned short state, const char* name,
                uint32_t version = NRJOB_VERSION_2010, int tasks = 4)
    {
        FakeJob j;
        j.record.Version = version;
        j.record.JobHandle = handle;
        // snprintf cuts a name that is too long for the field and still terminates it.
        std::snprintf(j.record.Name, sizeof j.record.Name, "%s", name);
        std::snprintf(j.record.UnicodeName, sizeof j.record.UnicodeName, "%s", name);
        std::snprintf(j.record.PlugName, sizeof j.record.PlugName, "CmdLine");
        j.record.PlugVersion = 1;
        j.record.NumberTasks = tasks;
        j.record.JobPriority = 5;
        jobs[handle] = j;
        order.emplace_back(handle, state);
    }
    // Script helper, told apart from the two-argument override by its `failed` parameter; it does
    // not count in changesSent. Call AddJob first: for an unknown handle, operator[] creates a
    // default record that is not in the queue, and a later AddJob would discard the server added
    // here.
    void AddJobServer(unsigned int handle, tag_GMAC server, bool failed)
    {
        tagQvlJobServer s{};
        s.SrvHandle = server;
        s.SrvActive = true;
        s.SrvRTFailed = failed;
        jobs[handle].servers.push_back(s);
    }
    // The handle and name are set through a temporary nrCServer, and then its plain record is
    // copied into `servers`.
    void AddServer(tag_GMAC tag, const char* name, uint32_t status, uint32_t currentJob = kServerNoJob)
    {
        nrCServer s;
        s.SetHandle(tag);
        s.SetName(name);
        s.Server()->CurStatus = status;
        s.Server()->CurrentJob = currentJob;
        servers.push_back(*s.Server());
    }
    // The pointer leads into the `servers` vector, so a test can change the scripted record in
    // place. It may dangle after the next AddServer, which can reallocate the vector. An unknown
    // tag gives null.
    tag_nrServer* ServerOf(tag_GMAC tag)
    {
        for (auto& s : servers)
            if (nrMatchServers(s.Handle, tag))
                return &s;
        return nullptr;
    }
    // Changes every queue entry with this handle and does nothing when there is none. The monitor
    // sees the new state on its next GetJobhList or GetJobState.
    void SetState(unsigned int handle, unsigned short state)
    {
        for (auto& o : order)
            if (o.first == handle)
                o.second = state;
    }

    // Fills `job` as a reply from the manager would.
    bool Fill(unsigned int handle, nrCJob& out)
    {
        auto it = jobs.find(handle);
        if (it == jobs.end())
            return false;
        nrCJob2010 made;
        // Init works on a copy, so nothing it does to the record or the servers can alter the
        // script for later fetches.
        FakeJob copy = it->second;
        if (!made.Init(copy.record, copy.servers.empty() ? nullptr : copy.servers.data(),
                       static_cast<int>(copy.servers.size())))
            return false;
        // Written after Init and before Save, so that the scripted version is in the record when
        // the document is built, whatever Init put there.
        made.Job()->Version = copy.record.Version;
        if (!made.Save())
            return false;
        // The caller's object receives the saved job and then loads it itself, so a failed load is
        // reported as a failed fetch.
        out.Copy(made);
        return out.Load();
    }

    // ---- nrManagerApi -------------------------------------------------------
    bool IsConnected() override { return connected; }
    // The state comes from `order`, not from the job record. An unknown handle returns false and
    // leaves *state untouched, though the request is still counted.
    bool GetJobState(unsigned int job, unsigned short* state) override
    {
        ++states;
        for (auto& o : order)
            if (o.first == job) {
                *state = o.second;
                return true;
            }
        return false;
    }
    bool GetJob(unsigned int job, nrCJob& record) override
    {
        ++fullJobs;
        return Fill(job, record);
    }
    bool GetJobServerError(QVString::CStr& text, unsigned int job, tag_GMAC server) override
    {
        ++errorAsks;
        auto it = serverErrors.find(std::to_string(job) + "/" + TagText(server));
        if (it == serverErrors.end())
            return false;
        text = it->second.c_str();
        return true;
    }
    bool GetServer(tag_GMAC server, nrCServer& record) override
    {
        ++serverFetches;
        tag_nrServer* s = ServerOf(server);
        if (!s || !serverFetchOk)
            return false;
        std::memcpy(record.Server(), s, sizeof *s);
        // Must follow the copy above, because AddPlugins looks the names up by the record's own
        // handle.
        AddPlugins(record);
        return true;
    }
    bool GetServerDataBase(nrCServerCollection& list) override
    {
        ++serverBases;
        for (auto& s : servers) {
            nrCServer* made = new nrCServer(s, nullptr);
            AddPlugins(*made);
            // The list takes the address of the pointer and a count of one, so it is handed the
            // heap object made for this entry rather than the scripted record.
            list.Add(&made, 1);
        }
        return true;
    }
    // Job changes the job object would send: none may come from updates.
    bool SetJobPriority(unsigned int, int) override { return ++changesSent, true; }
    // The comma expression counts the call and then yields true: the change is accepted but the
    // script stays as it was.
    bool AddDependency(unsigned int, unsigned int) override { return ++changesSent, true; }
    bool DelDependency(unsigned int, unsigned int) override { return ++changesSent, true; }
    bool AddJobServer(unsigned int, tag_GMAC) override { return ++changesSent, true; }
    bool DelJobServer(unsigned int, tag_GMAC) override { return ++changesSent, true; }
    bool SetJobFlags(unsigned int, unsigned int) override { return ++changesSent, true; }
    bool SetJobDescription(unsigned int, char*) override { return ++changesSent, true; }
    bool SetJobNotifications(unsigned int, tag_NotifyData&) override { return ++changesSent, true; }
    bool SetJobSrvCount(unsigned int, int) override { return ++changesSent, true; }

    // ---- nrManagerApi22 -----------------------------------------------------
    bool GetManagerModInfo(nrCModuleInfoList& list) override
    {
        ++mgrModuleAsks;
        AddModules(list, "manager");
        // With moduleCount at 0 the list stays empty and the call reports failure.
        return moduleCount > 0;
    }
    bool GetServerModInfo(tag_GMAC, nrCModuleInfoList& list) override
    {
        ++moduleAsks;
        AddModules(list, "server");
        return moduleCount > 0;
    }
    bool GetJobArchiveList(nrCArchJobList&) override { return false; }
    bool ArchiveJob(unsigned int) override { return false; }
    bool DesarchiveJob(unsigned int) override { return false; }
    bool DeleteArchJob(unsigned int) override { return false; }
    // The refusal is checked after counting, so `summaries` includes refused requests. An accepted
    // one is filled exactly as GetJob fills its record.
    bool GetJobInfo(unsigned int job, nrCJobInfo& info) override
    {
        ++summaries;
        for (unsigned int f : summaryFails)
            if (f == job)
                return false;
        return Fill(job, info);
    }
    bool GetJobhList(nrCJobhList& list) override
    {
        ++handleLists;
        if (!listOk)
            return false;
        for (auto& o : order) {
            tag_QvlJobhList row{o.first, o.second};
            list.Add(&row, 1);
        }
        return true;
    }
    bool GetJobServerErrorList(nrCServerErrorList& list, unsigned int job) override
    {
        ++errorListAsks;
        // A job without scripted errors gets an empty list and still returns true, as operator[]
        // creates the missing entry.
        for (auto& e : errorLists[job])
            list.Add(&e, 1);
        return true;
    }
    bool AddDependency(unsigned int, nrCJobDependency&) override { return ++changesSent, true; }
    // With `listener` set, pausing goes to that API's real update listener.
    nrManagerApi22* listener = nullptr;
    void PauseUpdates() override
    {
        ++pauses, ++pauseCount;
        if (listener)
            listener->PauseUpdates();
    }
    // The outstanding count stops at zero, but the resume is passed to the listener even when no
    // pause was open.
    void ResumeUpdates() override
    {
        ++resumes;
        if (pauseCount > 0)
            --pauseCount;
        if (listener)
            listener->ResumeUpdates();
    }
    // Without a listener this is false even while pauseCount is above zero; a test of pausing
    // alone should read pauseCount.
    bool IsPaused() override { return listener ? listener->IsPaused() : false; }

    // ---- 23 / 2008 / 2010 -----------------------------------------------------
    bool ResetTask(unsigned int, int) override { return false; }
    // Refuses without setting the pointer, so a caller must not use it after false.
    bool GetJobWList(nrCJobWList*&) override { return false; }
    bool GetJobSrvCount(unsigned int, int&) override { return false; }
    bool GetManagerConfig(tag_nrManagerConfigSetting&) override { return false; }
    bool SetManagerConfig(tag_nrManagerConfigSetting const&) override { return false; }
    bool GetManagerLogConfig(LogSettings&) override { return false; }
    bool SetManagerLogConfig(LogSettings const&) override { return false; }
    bool SetTaskMetaData(nrCJob&) override { return false; }
    // Leaves the job object as it is; only the count and the scripted answer matter. GetTaskNames
    // below likewise supplies no names.
    bool GetTaskMetaData(nrCJob&) override
    {
        ++metas;
        return metaOk;
    }
    bool GetTaskNames(nrCJob&) override
    {
        ++names;
        return true;
    }
    bool SetTaskNames(nrCJob const&) override { return false; }
    bool SetServerDescription(tag_GMAC, char const*) override { return false; }
    bool GetArchiveJob(unsigned int, bool&) override { return false; }
    bool GetSrvWList(nrCSrvWList*&) override { return false; }

private:
    void AddPlugins(nrCServer& record)
    {
        for (const std::string& name : serverPlugins[TagText(record.Handle())]) {
            NRAPI_DESCRIPTOR d;
            nrSetDescriptor(d, name.c_str(), 1, "test plug-in");
            record.AddPlugin(d);
        }
    }
    // Names are numbered from zero: with moduleCount at 2 the server list holds "server-0" and
    // "server-1", with builds 0 and 1.
    void AddModules(nrCModuleInfoList& list, const char* what)
    {
        for (int i = 0; i < moduleCount; ++i) {
            tag_nrModuleInfo m{};
            m.Type = 2;
            m.VersionBuild = static_cast<uint32_t>(i);
            std::snprintf(m.Name, sizeof m.Name, "%s-%d", what, i);
            list.Add(&m, 1);
        }
    }
};

// The client's own callback: records what reached it.
class RecordingCallBack : public nrApiCallBack {
public:
    struct Seen {
        unsigned int code;
        std::string text;
    };
    std::vector<Seen> updates;
    std::vector<std::string> events;
    // The number of updates, published after each one for a test that waits
    // on another thread's delivery.
    std::atomic<size_t> delivered{0};

    void UpdateSpecific(unsigned int code, char* text) override
    {
        // The text lies in the datagram's area after the code: 236 bytes at most.
        updates.push_back({code, text ? std::string(text, strnlen(text, 236)) : std::string()});
        // Stored after the push, so a thread that reads n here can see the first n entries. Wait
        // for the last expected update before reading the vector, since a further push may
        // reallocate it. Entries in `events` are not counted.
        delivered.store(updates.size());
    }
    void Update() override { events.push_back("Update"); }
    void ManagerDown() override { events.push_back("ManagerDown"); }
    void QueryControl(char* host) override { events.push_back(std::string("QueryControl ") + host); }
    void QueueControl(char* host) override { events.push_back(std::string("QueueControl ") + host); }
    void Panic() override { events.push_back("Panic"); }
    void GrantControl(char* host) override { events.push_back(std::string("GrantControl ") + host); }
    void DenyControl(char* host) override { events.push_back(std::string("DenyControl ") + host); }
};

// The monitor with its tables open to the test.
class MonitorProbe : public nrCMonitorImp {
public:
    using nrCMonitorImp::nrCMonitorImp;

    // Returns the monitor's own row, not a copy, or null when the handle is not in the table.
    JOBDATA* Row(unsigned int handle)
    {
        for (int i = 0; i < Jobs.Count(); ++i)
            if (Jobs[i]->Handle == handle)
                return Jobs[i];
        return nullptr;
    }
    // Handles in table order, ready to compare with the order scripted in the fake.
    std::vector<unsigned int> Order()
    {
        std::vector<unsigned int> out;
        for (int i = 0; i < Jobs.Count(); ++i)
            out.push_back(Jobs[i]->Handle);
        return out;
    }
    // Points to the record the monitor holds, which is separate from the one ServerOf returns.
    // Comparing the two shows whether an update has arrived.
    tag_nrServer* Record(tag_GMAC tag)
    {
        for (int i = 0; i < Servers.Count(); ++i)
            if (nrMatchServers(Servers[i]->Handle, tag))
                return Servers[i]->Record->Server();
        return nullptr;
    }
    std::vector<std::string> ServerOrder()
    {
        std::vector<std::string> out;
        for (int i = 0; i < Servers.Count(); ++i)
            out.push_back(TagText(Servers[i]->Handle));
        return out;
    }
    bool Loaded() const { return TablesLoaded; }
    // Forwards to the inherited step so that a test can run it on a job directly, without a fetch
    // through the API.
    nrCJob* PrepareJob(nrCJob& received) { return PrepareNewJob(received); }
};

}  // namespace qvmon
