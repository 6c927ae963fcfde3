// FakeManagerApi: an in-memory queue behind the node server's manager API
// interface, for table tests of the node server and its streams.
//
// - Jobs are kept as their saved XML documents, with a state code, an
//   archived flag and the task names count last sent.
// - failNext("GetJob") (or any operation name) makes the next call of that
//   operation fail with "<name> failed" as the last error; failAlways makes
//   every call fail until clearFailures.
// - delayJob(handle, n): the next n GetJob or GetJobRecord calls for the
//   handle fail, as a just-created job that the manager does not show yet.
// - afterRecord(handle) runs each time a record has been handed out, so a
//   test can change the queue between two reads of a stream.
// - refuseControl: RequestControl(false) is refused; grantInsisting decides
//   whether the insisting request is granted.
// - calls(): every call in order, as "Name arg arg", for checks of order.
//
// Thread contract: one test thread (a mutex keeps the frame-thread reader of
// the node server safe too).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nr_task.h"
#include "nr_vennicManagerApi.h"
#include "qv_parse.h"

namespace nrVennicTest {

// Almost every override has the same shape: enter logs the call and decides whether a set failure
// strikes, then the method works on the public maps and vectors, and fail leaves the reason for
// GetLastErrorMsg. Tests fill and inspect those members directly, which leaves no trace in the
// call log. Jobs travel as XML text: a read parses the stored document into the caller's record,
// so a change to that record reaches the queue only when SubmitJob or SetJob writes the text back.
// Reads of a job's document through the interface share readJob, which applies the delays and
// hides archived jobs.
class FakeManagerApi : public nrVennic::ManagerApi {
public:
    struct Job {
        std::string xml;
        std::string name;
        std::string user;
        unsigned short state = JOBSTATE_NOTSTARTED;
        bool archived = false;
        std::string attachment;  // bytes of the attachment file at submission
        // Stays at -1 until names are sent, so a test can tell "never sent" from "sent without
        // names", which SetTaskNames stores as 0.
        int taskNamesSent = -1;  // names count of the last SetTaskNames
        // A SetJob whose record has no task table leaves this as it was, so -1 means that no table
        // has ever been sent.
        int tasksSent = -1;      // task count of the last SetJob
        // The slice calls hand this out so that a reader in pieces can notice a change between two
        // of them. Suspending, restarting or archiving a job does not raise it. It starts at 1,
        // which keeps it apart from the 0 of a piece read that names no version.
        unsigned long long version = 1;   // one more with each SetJob and SetTaskNames
    };
    struct Server {
        tag_GMAC handle{};
        unsigned state = 1;
        std::string name;
        std::string description;
    };

    // ---- test controls ------------------------------------------------------
    void failNext(const std::string& op) { failOnce_.insert(op); }
    void failAlways(const std::string& op) { failAlways_.insert(op); }
    // Only the set failures go: delays from delayJob keep counting down, and the last error text
    // stays.
    void clearFailures()
    {
        failOnce_.clear();
        failAlways_.clear();
    }
    // Sets the count anew instead of adding to what is left, and 0 ends a delay.
    // GetJobDetailsSlice reads through readJob too, so it also fails and uses up one attempt;
    // GetJobState and the lists ignore delays.
    void delayJob(unsigned int handle, int attempts) { delays_[handle] = attempts; }
    // Only GetJobRecord runs this, not GetJob. The lock in enter has been released by then, so the
    // callback may call the fake again.
    std::function<void(unsigned int)> afterRecord;
    bool refuseControl = false;
    bool grantInsisting = false;
    bool controlHeld = false;
    // Counts requests that got past a set failure, including those then refused because control is
    // held elsewhere.
    int controlRequests = 0;
    int controlGrants = 0;

    // Ordered by handle, so the job lists come out in the order in which the jobs were added.
    std::map<unsigned int, Job> jobs;
    std::vector<Server> servers;
    std::vector<std::string> groups;
    tag_nrManagerConfigSetting settings{};
    LogSettings logSettings{};
    // Only ever counts up, so the handle of a deleted job is not given to a later one.
    unsigned int nextHandle = 1;

    const std::vector<std::string>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }

    // A queued job made directly (not through SubmitJob).
    unsigned int addJob(const char* name, const char* user, unsigned short state = JOBSTATE_NOTSTARTED)
    {
        // Nothing here goes through enter: the job appears in no call log, and a failure set for
        // SubmitJob does not touch it.
        nrCJob2010 job;
        job.SetName(name);
        job.SetUser(user);
        job.SetPlugin("cmd", 1);
        // The flag inside the document has to agree with the state kept beside it. SubmitJob
        // derives the state from the flag; here the flag follows from the state.
        if (state == JOBSTATE_SUSPENDED)
            job.SetFlag(NRJOB_SUSPENDED);
        const unsigned int handle = nextHandle++;
        // The handle goes in before the record is saved and turned into text. SetJob later finds
        // the job by the handle in the record, so a document stored without it could not be
        // written back.
        job.SetHandle(handle);
        job.Save();
        Job& stored = jobs[handle];
        stored.xml = textOf(job);
        stored.name = name;
        stored.user = user;
        stored.state = state;
        return handle;
    }

    // The reference points into the servers vector, so it holds only until the next server is
    // added or removed. Names may repeat; the id, put into the first byte of an otherwise zero
    // address, is what tells servers apart.
    Server& addServer(const char* name, unsigned state, unsigned char id)
    {
        Server server;
        server.name = name;
        server.state = state;
        server.handle.mac[0] = id;
        servers.push_back(server);
        return servers.back();
    }

    // The stored job as a fresh record (with its task table).
    bool load(unsigned int handle, nrCJob& job)
    {
        // Unlike readJob this logs nothing, ignores delays and finds archived jobs as well, so a
        // test can look at the stored job without disturbing what it checks.
        auto it = jobs.find(handle);
        return it != jobs.end() && job.Parse(it->second.xml.c_str()) && job.Load();
    }

    // ---- the interface -----------------------------------------------------
    const char* GetLastErrorMsg() override { return lastError_.empty() ? nullptr : lastError_.c_str(); }

    bool RequestControl(bool insist) override
    {
        if (!enter("RequestControl", insist ? "1" : "0"))
            return false;
        ++controlRequests;
        // With refuseControl set, a plain request fails, and an insisting one passes only if
        // grantInsisting is set too. Without refuseControl both kinds pass.
        if (refuseControl && !(insist && grantInsisting))
            return fail("Control held by another client");
        controlHeld = true;
        return true;
    }
    bool GrantControl(bool grant) override
    {
        if (!enter("GrantControl", grant ? "1" : "0"))
            return false;
        ++controlGrants;
        // Control is given up for either value of the argument; the value itself is seen only in
        // the call log.
        controlHeld = false;
        return true;
    }

    unsigned int SubmitJob(nrCJob& job, const char* attachment) override
    {
        if (!enter("SubmitJob", job.Name()))
            return NRJOB_NO_HANDLE;
        // Names are compared without regard to case, so "Shot" blocks "shot". Archived jobs are
        // still in the map and keep their names taken.
        for (auto& [handle, stored] : jobs)
            if (strcasecmp(stored.name.c_str(), job.Name()) == 0) {
                fail("Job name already used");
                return NRJOB_NO_HANDLE;
            }
        std::string attached;
        // A null path opens nothing and is a valid submission. A path that cannot be opened leaves
        // the text empty, which the check after the read turns into a refusal.
        if (FILE* file = attachment ? std::fopen(attachment, "rb") : nullptr) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
                attached.append(buffer, n);
            std::fclose(file);
        }
        // The refusals all come before a handle is drawn or a job stored, so a failed submission
        // leaves the queue and nextHandle as they were.
        if (attachment && attached.empty()) {
            fail("Missing or empty attachment");
            return NRJOB_NO_HANDLE;
        }
        // As the client API: the archive size in KiB, at least 1.
        job.Job()->ArchiveSize = attachment ? std::max<unsigned>(1, attached.size() / 1024) : 0;
        const unsigned int handle = nextHandle++;
        job.SetHandle(handle);
        job.Save();
        Job& stored = jobs[handle];
        stored.xml = textOf(job);
        stored.name = job.Name();
        stored.attachment = attached;
        stored.user = job.User();
        // A job submitted with the suspended flag starts out suspended; otherwise it waits to be
        // started.
        stored.state = (job.Flags() & NRJOB_SUSPENDED) ? JOBSTATE_SUSPENDED : JOBSTATE_NOTSTARTED;
        return handle;
    }
    bool GetJob(unsigned int handle, nrCJob& job) override
    {
        return enter("GetJob", std::to_string(handle)) && readJob(handle, job);
    }
    // The fake keeps whole documents: a record is the job's document read
    // as the given object reads it (the node server asks with objects
    // that have no task table).
    bool GetJobRecord(unsigned int handle, nrCJob& job, bool withDetails) override
    {
        if (!enter("GetJobRecord", std::to_string(handle) + (withDetails ? " details" : "")) || !readJob(handle, job))
            return false;
        // The record is already filled when the callback runs, so what the callback changes in the
        // queue shows only in the next read. That is how a test places a change between two reads.
        if (afterRecord)
            afterRecord(handle);
        return true;
    }
    // A slice of the stored document's details, read as the manager reads
    // them (with the details set aside, as a big job's are).
    bool GetJobDetailsSlice(unsigned int handle, unsigned long long offset, unsigned int count,
                            std::vector<char>& bytes, unsigned long long& total, unsigned long long& version) override
    {
        if (!enter("GetJobDetailsSlice", std::to_string(handle) + " " + std::to_string(offset) + "," +
                                             std::to_string(count)))
            return false;
        // The slice is cut from a record of its own, parsed anew for each call, so no state is
        // carried from one slice to the next.
        nrCJob job;
        if (!readJob(handle, job))
            return false;
        // The details are set aside only after readJob has parsed and loaded the document, and
        // before the slice is taken from that element.
        job.SetAside("/Job/JobDetails");
        std::string text;
        size_t length = 0;
        if (!job.ElementTextSlice("/Job/JobDetails", offset, count, text, length))
            return fail("Bad job document");
        bytes.assign(text.begin(), text.end());
        // This is the length of the whole details text, not of the slice, so the reader can tell
        // from it when it has reached the end.
        total = length;
        // The index adds no empty job here, because readJob has just found this handle in the map.
        version = jobs[handle].version;
        return true;
    }
    bool SetJob(nrCJob& job, bool) override
    {
        if (!enter("SetJob", std::to_string(job.Handle())))
            return false;
        // The job is found by the handle inside the record. Its document and name are replaced,
        // while user, state, archived flag and attachment stay as they were, even if the new
        // document says otherwise.
        auto it = jobs.find(job.Handle());
        if (it == jobs.end())
            return fail("Unknown job");
        it->second.xml = textOf(job);
        it->second.name = job.Name();
        ++it->second.version;
        if (job.Tasks())
            it->second.tasksSent = job.Tasks()->TaskCount();
        return true;
    }
    bool SuspendJob(unsigned int handle, bool suspend) override
    {
        if (!enter("SuspendJob", std::to_string(handle) + (suspend ? " 1" : " 0")))
            return false;
        auto it = jobs.find(handle);
        if (it == jobs.end())
            return fail("Unknown job");
        // Only the state beside the document changes, not the suspended flag in the XML. Resuming
        // gives "not started" whatever the state was before the suspension.
        it->second.state = suspend ? JOBSTATE_SUSPENDED : JOBSTATE_NOTSTARTED;
        return true;
    }
    bool RestartJob(unsigned int handle) override
    {
        if (!enter("RestartJob", std::to_string(handle)))
            return false;
        auto it = jobs.find(handle);
        if (it == jobs.end())
            return fail("Unknown job");
        it->second.state = JOBSTATE_NOTSTARTED;
        return true;
    }
    bool DeleteJob(unsigned int handle) override
    {
        if (!enter("DeleteJob", std::to_string(handle)))
            return false;
        return jobs.erase(handle) ? true : fail("Unknown job");
    }
    bool GetJobState(unsigned int handle, unsigned short* state) override
    {
        if (!enter("GetJobState", std::to_string(handle)))
            return false;
        // An archived or delayed job still has its state reported, since this looks into the map
        // directly and not through readJob.
        auto it = jobs.find(handle);
        if (it == jobs.end())
            return fail("Unknown job");
        *state = it->second.state;
        return true;
    }
    bool GetJobList(nrCJobList& list) override
    {
        if (!enter("GetJobList", ""))
            return false;
        list.Reset();
        for (auto& [handle, stored] : jobs) {
            if (stored.archived)
                continue;
            tag_QvlJobList row{};
            row.Handle = handle;
            row.State = stored.state;
            nrXml::CopyText(row.Name, sizeof row.Name, stored.name.c_str());
            list.Add(&row, 1);
        }
        return true;
    }
    bool GetJobWList(nrCJobWList*& list) override
    {
        if (!enter("GetJobWList", ""))
            return false;
        // The list is made only once the call is known to succeed, so a failed call leaves the
        // caller's pointer alone. The fake keeps no pointer to the list, so releasing it falls to
        // the caller.
        list = new nrCJobWList;
        for (auto& [handle, stored] : jobs) {
            if (stored.archived)
                continue;
            tag_QvlJobWList row{};
            row.Handle = handle;
            row.State = stored.state;
            nrXml::CopyText(row.Name, sizeof row.Name, stored.name.c_str());
            nrXml::CopyText(row.User, sizeof row.User, stored.user.c_str());
            list->Add(&row, 1);
        }
        return true;
    }
    bool GetJobLog(QVString::CStr&, unsigned int handle) override
    {
        return enter("GetJobLog", std::to_string(handle)) && (jobs.count(handle) ? true : fail("Unknown job"));
    }
    bool GetTaskMetaData(nrCJob& job) override { return enter("GetTaskMetaData", std::to_string(job.Handle())); }
    bool GetTaskNames(nrCJob& job) override { return enter("GetTaskNames", std::to_string(job.Handle())); }
    bool GetNamedTaskSlice(unsigned int handle, int first, int count, nrTaskManager&, int& total,
                           unsigned long long& version) override
    {
        // Set before the failure check, so a caller that looks at the total after a failed call
        // finds 0.
        total = 0;
        if (!enter("GetNamedTaskSlice", sliceArgs(handle, first, count)))
            return false;
        auto it = jobs.find(handle);
        if (it == jobs.end())
            return fail("Unknown job");
        // The task manager is left untouched and the total stays 0, so each known job looks like
        // one without named tasks; only the version is real.
        version = it->second.version;
        return true;
    }
    static std::string sliceArgs(unsigned int handle, int first, int count)
    {
        return std::to_string(handle) + " " + std::to_string(first) + "," + std::to_string(count);
    }
    bool SetTaskNames(const nrCJob& job) override
    {
        // The cast serves only to call the record's accessors; nothing in the record is changed
        // here.
        nrCJob& record = const_cast<nrCJob&>(job);
        if (!enter("SetTaskNames", std::to_string(record.Handle())))
            return false;
        auto it = jobs.find(record.Handle());
        if (it == jobs.end())
            return fail("Unknown job");
        it->second.taskNamesSent = record.Tasks() ? record.Tasks()->TaskNamesCount() : 0;
        ++it->second.version;
        return true;
    }

    bool GetArchiveJob(unsigned int handle, bool& archived) override
    {
        if (!enter("GetArchiveJob", std::to_string(handle)))
            return false;
        auto it = jobs.find(handle);
        if (it == jobs.end())
            return fail("Unknown job");
        archived = it->second.archived;
        return true;
    }
    bool GetJobArchiveList(nrCArchJobList& list) override
    {
        if (!enter("GetJobArchiveList", ""))
            return false;
        list.Reset();
        for (auto& [handle, stored] : jobs) {
            // The reverse of the test in GetJobList and GetJobWList, so a job is either in the
            // queue lists or in this one, not in both.
            if (!stored.archived)
                continue;
            tag_QvlArchJobList row{};
            row.Handle = handle;
            nrXml::CopyText(row.Name, sizeof row.Name, stored.name.c_str());
            nrXml::CopyText(row.NameCopy, sizeof row.NameCopy, stored.name.c_str());
            nrXml::CopyText(row.User, sizeof row.User, stored.user.c_str());
            list.Add(&row, 1);
        }
        return true;
    }
    bool ArchiveJob(unsigned int handle) override { return setArchived("ArchiveJob", handle, true); }
    bool DesarchiveJob(unsigned int handle) override { return setArchived("DesarchiveJob", handle, false); }
    bool DeleteArchJob(unsigned int handle) override
    {
        if (!enter("DeleteArchJob", std::to_string(handle)))
            return false;
        auto it = jobs.find(handle);
        // A job still in the queue is refused here just as an unknown one is, whereas DeleteJob
        // removes either kind.
        if (it == jobs.end() || !it->second.archived)
            return fail("Unknown archived job");
        jobs.erase(it);
        return true;
    }

    bool GetServerList(nrCServerList& list) override
    {
        if (!enter("GetServerList", ""))
            return false;
        list.Reset();
        for (const Server& server : servers) {
            tag_QvlSrvList row{};
            row.Handle = server.handle;
            row.State = server.state;
            nrXml::CopyText(row.Name, sizeof row.Name, server.name.c_str());
            list.Add(&row, 1);
        }
        return true;
    }
    bool GetSrvWList(nrCSrvWList*& list) override
    {
        if (!enter("GetSrvWList", ""))
            return false;
        list = new nrCSrvWList;
        for (const Server& server : servers) {
            tag_QvlSrvWList row{};
            row.Handle = server.handle;
            row.State = server.state;
            nrXml::CopyText(row.Name, sizeof row.Name, server.name.c_str());
            nrXml::CopyText(row.Description, sizeof row.Description, server.description.c_str());
            list->Add(&row, 1);
        }
        return true;
    }
    bool GetServer(tag_GMAC handle, nrCServer& record) override
    {
        if (!enter("GetServer", std::to_string(handle.mac[0])))
            return false;
        // The whole address is compared, not the name, because two servers may share a name. The
        // record is written only on a match.
        for (const Server& server : servers)
            if (std::memcmp(&server.handle, &handle, sizeof handle) == 0) {
                tag_nrServer* plain = record.Server();
                plain->Handle = server.handle;
                plain->CurStatus = server.state;
                return true;
            }
        return fail("Unknown server");
    }
    bool DeleteServer(tag_GMAC handle) override
    {
        if (!enter("DeleteServer", std::to_string(handle.mac[0])))
            return false;
        for (auto it = servers.begin(); it != servers.end(); ++it)
            if (std::memcmp(&it->handle, &handle, sizeof handle) == 0) {
                // Erasing makes the iterator unusable, so the method has to return at once instead
                // of going on with the loop.
                servers.erase(it);
                return true;
            }
        return fail("Unknown server");
    }
    bool GetServerModInfo(tag_GMAC handle, nrCModuleInfoList&) override
    {
        return enter("GetServerModInfo", std::to_string(handle.mac[0]));
    }
    bool SetServerDescription(tag_GMAC handle, const char* description) override
    {
        // The log holds the description and not the server, unlike the other server calls. A null
        // description is logged and stored as an empty one.
        if (!enter("SetServerDescription", description ? description : ""))
            return false;
        for (Server& server : servers)
            if (std::memcmp(&server.handle, &handle, sizeof handle) == 0) {
                server.description = description ? description : "";
                return true;
            }
        return fail("Unknown server");
    }
    bool GetServerSchedule(tag_GMAC handle, tag_QvlSrvSchedule&) override
    {
        return enter("GetServerSchedule", std::to_string(handle.mac[0]));
    }
    bool SetServerSchedule(tag_GMAC handle, tag_QvlSrvSchedule& schedule) override
    {
        if (!enter("SetServerSchedule", std::to_string(handle.mac[0])))
            return false;
        lastSchedule = schedule;
        return true;
    }
    bool GetServerGroups(nrCServerGroupCollection& collection) override
    {
        if (!enter("GetServerGroups", ""))
            return false;
        // The names are added to what the collection already holds; it is not emptied first, as
        // the job and server lists are.
        for (const std::string& name : groups) {
            nrCServerGroup group;
            collection.AddServerGroup(name.c_str(), group);
        }
        return true;
    }
    bool SetServerGroups(nrCServerGroupCollection& collection) override
    {
        if (!enter("SetServerGroups", ""))
            return false;
        groups.clear();
        unsigned int count = 0;
        nrCServerGroup* all = collection.GetServerGroups(count);
        for (unsigned int i = 0; i < count; ++i)
            groups.push_back(all[i].GetGroupName());
        // The array is handed back only after the loop has copied each name into a string of the
        // fake's own.
        nrCServerGroupCollection::ReleaseServerGroups(all);
        return true;
    }

    bool GetManagerConfig(tag_nrManagerConfigSetting& out) override
    {
        if (!enter("GetManagerConfig", ""))
            return false;
        out = settings;
        return true;
    }
    bool SetManagerConfig(const tag_nrManagerConfigSetting& in) override
    {
        if (!enter("SetManagerConfig", ""))
            return false;
        settings = in;
        return true;
    }
    bool GetManagerLogConfig(LogSettings& out) override
    {
        if (!enter("GetManagerLogConfig", ""))
            return false;
        out = logSettings;
        return true;
    }
    bool SetManagerLogConfig(const LogSettings& in) override
    {
        if (!enter("SetManagerLogConfig", ""))
            return false;
        logSettings = in;
        return true;
    }

    // The last schedule that was sent, for a test to check. It is not kept per server, and
    // GetServerSchedule does not give it back.
    tag_QvlSrvSchedule lastSchedule{};

    // The document's text as the fake keeps it.
    static std::string textOf(nrXml& document)
    {
        CSimpleStream stream;
        document.WriteBuffer(stream);
        return std::string(stream.Data(), static_cast<size_t>(stream.Length()));
    }

protected:
    // The stored document into the job; a delayed job is not found yet.
    bool readJob(unsigned int handle, nrCJob& job)
    {
        // The count is checked before the job is looked up. After delayJob(7, 2), two reads of job
        // 7 fail and bring the count to 0, and the third goes on to the map.
        auto delay = delays_.find(handle);
        if (delay != delays_.end() && delay->second > 0) {
            --delay->second;
            return fail("Unknown job");
        }
        auto it = jobs.find(handle);
        if (it == jobs.end() || it->second.archived)
            return fail("Unknown job");
        return job.Parse(it->second.xml.c_str()) && job.Load() ? true : fail("Bad job document");
    }
    // Records the call; false (with the failure text) when it is to fail.
    bool enter(const std::string& op, const std::string& args)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before the failure is decided, so calls that were made to fail appear in calls()
        // too.
        calls_.push_back(args.empty() ? op : op + " " + args);
        // The order matters: while an operation is in failAlways_, the erase is not reached and a
        // failure set by failNext stays armed. Otherwise the erase reports whether there was one
        // and uses it up in the same step.
        if (failAlways_.count(op) || failOnce_.erase(op)) {
            lastError_ = op + " failed";
            return false;
        }
        return true;
    }
    // Returns false so that a caller can write "return fail(...)". A later success does not clear
    // the text, so it stays until the next failure replaces it.
    bool fail(const std::string& text)
    {
        lastError_ = text;
        return false;
    }
    bool setArchived(const char* op, unsigned int handle, bool archived)
    {
        if (!enter(op, std::to_string(handle)))
            return false;
        auto it = jobs.find(handle);
        // Asking for the state the job is already in fails as if the job were unknown, so
        // archiving twice succeeds once.
        if (it == jobs.end() || it->second.archived == archived)
            return fail("Unknown job");
        it->second.archived = archived;
        return true;
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
    // A set, so arming the same operation twice before it is called still makes only one call
    // fail.
    std::set<std::string> failOnce_;
    std::set<std::string> failAlways_;
    std::map<unsigned int, int> delays_;
    std::string lastError_;
};

}  // namespace nrVennicTest
