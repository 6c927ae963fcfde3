// StreamFakeApi: the in-memory queue of the node server's tests, with the
// wide rows, archive rows, module lists, job logs, task tables, task names
// and server groups that the outbound streams read. Each list the test sets
// is answered as the manager would hand it over.
//
// Thread contract: one test thread.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fake_manager_api.h"
#include "queue_test_helpers.h"
#include "nr_lists.h"
#include "nr_srvgroup.h"
#include "nr_task.h"

namespace nrVennicTest {

// The third member, between month and day, is set to 0 because callers give no value for it. For
// example, stamp(2024, 3, 5, 14, 30, 0) fills the struct as {2024, 3, 0, 5, 14, 30, 0, 0}.
inline tag_GTIME stamp(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s, uint32_t ms = 0)
{
    return tag_GTIME{y, mo, 0, d, h, mi, s, ms};
}

// N is deduced from the field, so this takes real arrays and not pointers. Text that is too long
// is cut to N - 1 characters and the field stays terminated: "alpha" in a char[4] becomes "alp".
// The text must not be null.
template <std::size_t N>
void setText(char (&field)[N], const char* text)
{
    std::snprintf(field, N, "%s", text);
}

// A server tag of our own: 02:00:00:00:00:id:00:00.
inline tag_GMAC mac(unsigned char id)
{
    tag_GMAC m{};
    m.mac[0] = 0x02;
    m.mac[5] = id;
    return m;
}

// Each override calls the base first and passes its false on before touching the test's rows, so a
// refusal made there wins. The tables are public and read at the time of the call, without a lock.
// A test can therefore change them between two calls and see the new content in the next answer.
class StreamFakeApi : public FakeManagerApi {
public:
    // The plugin text is kept beside the row because the row's Plugins member is only a pointer.
    // GetSrvWList joins the two when it hands the row out.
    struct WideServer {
        tag_QvlSrvWList row{};
        std::string plugins;
    };
    struct Group {
        std::string name;
        std::vector<std::pair<tag_GMAC, std::string>> members;
    };
    // A row carries no task number. It follows from the position in the table: the first row is
    // task 1.
    struct TaskRow {
        uint32_t state;
        tag_GMAC server;
        uint32_t elapsed;
        tag_GTIME assigned;
        std::string name;
    };

    std::vector<tag_QvlJobWList> wideJobs;
    std::vector<tag_QvlArchJobList> archive;
    std::vector<WideServer> wideServers;
    std::vector<tag_nrModuleInfo> modules;
    std::map<unsigned int, std::string> logs;
    // Keyed by job handle. GetTaskMetaData, GetNamedTaskSlice and GetTaskNames all read it, so the
    // numbers and names they give for a job agree.
    std::map<unsigned int, std::vector<TaskRow>> taskTables;
    std::vector<Group> fullGroups;
    // The queue of GetJobList (handle, name); empty: the base's jobs.
    std::vector<std::pair<unsigned int, std::string>> queue;
    // Counts the successful GetJobWList and GetSrvWList calls together; a refused call does not
    // count.
    int wideListsHandedOut = 0;

    // The settings of the manager info example: retries on, 3 every
    // 30000 ms, 4 jobs at once, archive after 30 days (delete 10), no mail
    // server, the info level.
    void useExampleSettings()
    {
        settings.RetryFailedServers = 1;
        settings.RetryCount = 3;
        settings.TimeBetweenRetries = 30000;
        settings.MaxConcurrentAssignments = 4;
        settings.DefJobHandling = 4;
        settings.ArchiveDays = 30;
        settings.DeleteDays = 10;
        logSettings = {1, 1, 1, 0, 0, 0};
    }

    bool GetJobWList(nrCJobWList*& list) override
    {
        if (!FakeManagerApi::GetJobWList(list))
            return false;
        // The base must have left a usable list in the pointer. Emptying it makes the answer
        // exactly wideJobs, even when wideJobs is empty.
        list->Reset();
        if (!wideJobs.empty())  // one block: the list copies on every add
            list->Add(wideJobs.data(), static_cast<int>(wideJobs.size()));
        ++wideListsHandedOut;
        return true;
    }
    bool GetJobArchiveList(nrCArchJobList& list) override
    {
        if (!FakeManagerApi::GetJobArchiveList(list))
            return false;
        // There is no Reset here: the rows are appended to whatever the base left in the list.
        for (tag_QvlArchJobList& row : archive)
            list.Add(&row, 1);
        return true;
    }
    bool GetSrvWList(nrCSrvWList*& list) override
    {
        if (!FakeManagerApi::GetSrvWList(list))
            return false;
        list->Reset();
        for (WideServer& server : wideServers) {
            // Works on a copy so that SetPlugins leaves the test's own row alone. Plugins is
            // cleared first so that the call does not start from a pointer shared with that row.
            tag_QvlSrvWList row = server.row;
            row.Plugins = nullptr;
            nrCSrvWList::SetPlugins(row, server.plugins.c_str());
            list->Add(&row, 1);
        }
        ++wideListsHandedOut;
        return true;
    }
    bool GetServerModInfo(tag_GMAC server, nrCModuleInfoList& list) override
    {
        if (!FakeManagerApi::GetServerModInfo(server, list))
            return false;
        // The server does not select anything here: whichever one is asked about, the same modules
        // are added.
        for (tag_nrModuleInfo& module : modules)
            list.Add(&module, 1);
        return true;
    }
    bool GetJobLog(QVString::CStr& text, unsigned int handle) override
    {
        if (!FakeManagerApi::GetJobLog(text, handle))
            return false;
        // A handle without a log gets an empty entry from operator[], so the call answers true
        // with an empty text instead of refusing.
        text = logs[handle].c_str();
        return true;
    }
    bool GetTaskMetaData(nrCJob& job) override
    {
        if (!FakeManagerApi::GetTaskMetaData(job))
            return false;
        auto table = taskTables.find(job.Handle());
        // A job without rows, or one without a task manager to fill, is refused. No text is set
        // here, unlike in GetNamedTaskSlice, which goes through fail().
        if (table == taskTables.end() || table->second.empty() || job.Tasks() == nullptr)
            return false;
        nrTaskManager& tasks = *job.Tasks();
        // Emptied first, so that asking twice for the same job does not double its tasks.
        tasks.DeleteAll();
        uint32_t number = 1;
        for (const TaskRow& row : table->second) {
            tagJOBTASKS task{};
            task.State = row.state;
            task.Task = number++;
            task.Server = row.server;
            task.Elapsed = row.elapsed;
            task.Assigned = row.assigned;
            tasks.AddTask(&task);
        }
        return true;
    }
    // The slices answer from the same tables as the whole calls; a job
    // without rows is refused as the manager refuses it.
    bool GetNamedTaskSlice(unsigned int handle, int first, int count, nrTaskManager& tasks, int& total,
                           unsigned long long& version) override
    {
        if (!FakeManagerApi::GetNamedTaskSlice(handle, first, count, tasks, total, version))
            return false;
        auto table = taskTables.find(handle);
        if (table == taskTables.end() || table->second.empty())
            return fail("The job has no tasks.");
        const std::vector<TaskRow>& rows = table->second;
        // The total is that of the whole table, not of the slice, and is set even when the slice
        // turns out empty. The version stays as the base call left it.
        total = static_cast<int>(rows.size());
        tasks.DeleteAll();
        // The slice is clamped to the table. With 5 rows, first 3 and count 10, end is 5 and the
        // loop adds tasks 4 and 5. With first at 5 nothing is added and the call still succeeds.
        const int end = std::min(total, first + count);
        for (int i = first; i < end; ++i) {
            const TaskRow& row = rows[static_cast<std::size_t>(i)];
            tagJOBTASKS task{};
            task.State = row.state;
            task.Task = static_cast<uint32_t>(i + 1);
            task.Server = row.server;
            task.Elapsed = row.elapsed;
            task.Assigned = row.assigned;
            tasks.AddTask(&task);
        }
        // Names are allocated only for a slice that has rows. For an empty one, names stays null,
        // and the loop below does not run, so it is not dereferenced.
        if (first < end && !tasks.AllocTaskNames(end - first))
            return fail("Invalid argument.");
        tag_nrTaskName* names = first < end ? tasks.GetTaskNames() : nullptr;
        for (int i = first; i < end; ++i) {
            // The name array starts at the slice, while Index counts from the start of the job.
            // With first 3, row 4 goes to names[1] with Index 5.
            names[i - first].Index = static_cast<uint32_t>(i + 1);
            setText(names[i - first].Name, rows[static_cast<std::size_t>(i)].name.c_str());
        }
        return true;
    }
    bool GetTaskNames(nrCJob& job) override
    {
        if (!FakeManagerApi::GetTaskNames(job))
            return false;
        auto table = taskTables.find(job.Handle());
        nrTaskManager* tasks = job.Tasks();
        if (table == taskTables.end() || tasks == nullptr)
            return false;
        tag_nrTaskName* names = tasks->GetTaskNames();
        const int count = tasks->TaskNamesCount();
        // The job must already have room for its names, since nothing is allocated here. Filling
        // stops at the shorter of that room and the table, and surplus entries stay as they were.
        for (int i = 0; i < count && i < static_cast<int>(table->second.size()); ++i) {
            names[i].Index = static_cast<uint32_t>(i + 1);
            setText(names[i].Name, table->second[static_cast<std::size_t>(i)].name.c_str());
        }
        return true;
    }
    bool GetJobList(nrCJobList& list) override
    {
        if (!FakeManagerApi::GetJobList(list))
            return false;
        if (queue.empty())
            return true;
        // The test's queue replaces the base's jobs rather than adding to them. Row members other
        // than the handle and name are zero.
        list.Reset();
        for (auto& [handle, name] : queue) {
            tag_QvlJobList row{};
            row.Handle = handle;
            setText(row.Name, name.c_str());
            list.Add(&row, 1);
        }
        return true;
    }
    bool GetServerGroups(nrCServerGroupCollection& collection) override
    {
        if (!FakeManagerApi::GetServerGroups(collection))
            return false;
        for (const Group& g : fullGroups) {
            nrCServerGroup group;
            // The group is added before it has members. This relies on AddServerGroup tying
            // `group` to the collection's entry, because the servers are added through it
            // afterwards.
            collection.AddServerGroup(g.name.c_str(), group);
            for (auto& [handle, name] : g.members)
                group.AddServer(handle, name.c_str());
        }
        return true;
    }
    bool SetServerGroups(nrCServerGroupCollection& collection) override
    {
        if (!FakeManagerApi::SetServerGroups(collection))
            return false;
        // A set replaces all the groups held so far, so one that is absent from the collection is
        // gone afterwards.
        fullGroups.clear();
        unsigned int count = 0;
        nrCServerGroup* all = collection.GetServerGroups(count);
        for (unsigned int i = 0; i < count; ++i) {
            Group g;
            g.name = all[i].GetGroupName();
            for (int m = 0; m < all[i].Count(); ++m) {
                tag_GMAC handle{};
                all[i].GetServer(m, handle);
                g.members.emplace_back(handle, all[i].GetServerName(m));
            }
            fullGroups.push_back(g);
        }
        // The array came from GetServerGroups and is released only now, after the names and
        // handles have been copied into fullGroups.
        nrCServerGroupCollection::ReleaseServerGroups(all);
        // The base's own group list is emptied once the base has handled the call, leaving
        // fullGroups as the record of what was set.
        groups.clear();
        return true;
    }
};

}  // namespace nrVennicTest
