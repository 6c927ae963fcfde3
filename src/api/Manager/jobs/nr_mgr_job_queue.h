// nr_mgr_job_queue.h: TheJobCollection, the manager's job queue.
//
// The collection owns every job object of the manager (`jobs`, in the order
// jobs were added, re-sorted into queue order whenever a job list is built)
// and keeps the active queue (`queue`: the jobs that may be given to
// servers, in queue order). Queue order: the job's priority weighted by its
// server group, lower first; equal priorities by submission time, earlier
// first; still equal, the present order (a stable sort; PrioritySort).
// Files: nr_mgr_job_queue.cpp (handles, creation, activation, dependencies,
// work walk, lists, upkeep) and nr_mgr_order.cpp (order and priorities).
//
// Thread contract: the collection has no lock of its own. Every operation
// runs with the manager's JobLock held by the caller, except SuspendAll,
// which takes JobLock itself. Lock order: JobLock, ServerLock, then a job's
// lock or a server's task lock, the client lock last.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "g_time.h"
#include "g_timer.h"
#include "nr_mgr_job_card.h"

class TheNetworkManager;
class TheJobManager;
class TheServerManager;
class TheServerTask;
class nrCJob;
class nrXml;
struct MgrReadDescription;
class nrCJobList;
class nrCJobhList;
class nrCJobWList;
struct tag_QvlJobList;
struct nrJobListRows;

// Whether job a comes before job b in the queue.
bool PrioritySort(TheJobManager* a, TheJobManager* b);
// Sorts jobs into queue order, the same order as a stable sort with
// PrioritySort.
void SortInQueueOrder(std::list<TheJobManager*>& jobs);
// The same, and one list row per job in the new order.
void SortInQueueOrder(std::list<TheJobManager*>& jobs, std::vector<tag_QvlJobList>& rows);
void SortInQueueOrder(std::list<TheJobManager*>& jobs, nrJobListRows& rows);
// The same from the jobs' cards (`cards` in the order of `jobs`; both are
// left in queue order); the groups' weights are the manager's.
void SortInQueueOrder(std::list<TheJobManager*>& jobs, std::vector<MgrJobCard*>& cards, TheNetworkManager* manager,
                      nrJobListRows& rows);

class TheJobCollection {
public:
    explicit TheJobCollection(TheNetworkManager* manager);
    // Deletes every job object (the job folders stay).
    ~TheJobCollection();

    TheJobCollection(const TheJobCollection&) = delete;
    TheJobCollection& operator=(const TheJobCollection&) = delete;

    // A fresh handle: 31-bit, never 0, not used by a job nor an archived job.
    uint32_t NewJobHandle();
    // A new job object with a fresh handle (Init and Start done), not yet
    // added; null when it could not be made (what was made is destroyed).
    // With `takeDocument` the job takes the record's tree instead of a copy
    // (the record's document is left empty, its loaded fields stay): a new
    // job's document is then held once, not twice, while it is made.
    // With `unpublished` its folder is the hidden one of a job being made
    // (TheJobManager::Init), named only when the job enters the queue on the
    // road. A job that could not be made leaves the cause of a folder that
    // could not be made in errno.
    TheJobManager* CreateNewJob(nrCJob* record, bool takeDocument = false, bool unpublished = false);
    // The same from a job description file; null when it does not load.
    TheJobManager* CreateNewJob(const char* path);
    // A job object for a job that already has its folder: the record's own
    // handle, assigned tasks back to waiting, state read back from the job
    // log. Not added. Null on failure. With `unpublished` the description
    // lies in the hidden folder of a job being made (a copy of an archived
    // job), whose name the road gives it.
    TheJobManager* ReloadJob(const char* path, bool unpublished = false);
    // The same for a description read already (MgrDescriptionReader, a
    // result of Read): the record loaded from it, used up, and the job log
    // as the reader found it, taken instead of reading the log again when
    // it is this job's log. For a record of the plain plug-in (`plain`) it
    // needs nothing of the collection or the manager but what does not
    // change while the manager runs, so it may run on any thread.
    TheJobManager* ReloadJob(MgrReadDescription& read, bool unpublished = false);

    // Appends the job to `jobs` (unless there), then Activate.
    void Add(TheJobManager* job);
    // Into the active queue and sorted (a complete job is left alone); a
    // server-group job that may suspend existing work takes its group's busy
    // servers over from other jobs.
    void Activate(TheJobManager* job);
    // Out of the active queue (stays in `jobs`); the queue is sorted again.
    void Suspend(TheJobManager* job);
    // Under JobLock: for every job SuspendJob, SaveState(false), Suspend.
    void SuspendAll();
    // Tells the job it is deleted, removes it from both lists and deletes
    // the object. An unknown handle does nothing.
    void Delete(uint32_t handle);

    TheJobManager* GetJob(uint32_t handle);
    bool HasJob(uint32_t handle);
    // Name compared without regard to case; a null name gives false.
    bool HasJob(const char* name);
    int QueueCount() const { return static_cast<int>(m_queue.size()); }
    int JobCount() const { return static_cast<int>(m_jobs.size()); }

    // The queue holds a job that is not complete nor failed and not bound
    // to a group.
    bool HasGlobalJobs();
    // The job must wait for other jobs of the collection.
    bool HasDependents(TheJobManager* job);
    // Walks the active queue in order, twice: first the jobs the server has
    // not failed on, then those it has (a retry); the first job that has
    // work for the server places a block in the task record: true.
    bool IsThereWork(TheServerManager* server, TheServerTask* task);
    // Some job of the active queue can give work now.
    bool IsThereAnyWork();
    // Sets the job's priority and sorts the active queue; false when no job
    // has the handle.
    bool SetPriority(uint32_t handle, int priority);

    // Sorts `jobs` into queue order (the order stays), then one row per job.
    void CreateJobList(std::vector<tag_QvlJobList>& rows);
    void CreateJobList(nrJobListRows& rows);
    void CreateJobList(nrCJobList& list);
    void CreateJobList(nrCJobhList& list);
    void CreateJobList(nrCJobWList& list);
    // Appends the job table's lines (nr_job_table.h), its head first; with
    // a server tag each row says how the job lists that server.
    void WriteJobTable(std::string& out, const tag_GMAC* server);

    // Removes the handle from every job's dependencies (updates 2, 10).
    void RemoveDependencies(uint32_t handle);
    // For every job whose stateChanged is set: SaveState(flag) and a state
    // block into its log.
    void SaveAllStates(bool notifyClients);
    void RemoveServer(TheServerManager* server, bool remove);
    void ClearServer(TheServerManager* server);

    // Retires at most one finished job by the job's and the manager's
    // completion settings (archive, or a delete change queued); true when a
    // deletion was queued. The form with `now` is the same at a given time.
    bool JobCompleteMaintenance();
    bool JobCompleteMaintenance(const tag_GTIME& now);

    // Writes once into the log of every job of the active queue that is not
    // complete nor suspended and whose plug-in and version no server of the
    // manager offers (the job goes on waiting for one); returns how many
    // were written.
    // Takes ServerLock (after the caller's JobLock).
    int LogUnservedJobs();
    // The main loop's call: LogUnservedJobs at most every few seconds.
    void WatchUnservedJobs();
    // The main loop's call for the jobs whose folder cannot be written
    // (nr_mgr_job_disk.h): each tries again at its time; with `now` every
    // one at once (the shut-down, before the last save).
    void WatchJobFolders(bool now = false);

    // Sorts the active queue (also done by Activate, Suspend, SetPriority).
    // Each job's place is worked out once per sort, not once per comparison.
    void SortQueue();
    // While held, Activate appends without sorting; releasing the hold sorts
    // once. Loading thousands of jobs at start-up costs one sort, not one per
    // job.
    void HoldSort(bool hold);

    // The lists themselves, for readers that hold JobLock (status page,
    // "get" requests, loading).
    const std::list<TheJobManager*>& Jobs() const { return m_jobs; }
    const std::list<TheJobManager*>& Queue() const { return m_queue; }

    TheNetworkManager* Manager() const { return manager; }

private:
    bool InQueue(TheJobManager* job) const;
    void TakeOverGroupServers(TheJobManager* job);

    TheNetworkManager* manager;
    bool m_sortHeld = false;
    std::list<TheJobManager*> m_queue;   // not owning
    std::list<TheJobManager*> m_jobs;    // owning
    // Which jobs each list holds, so that adding or activating a job does
    // not walk the list.
    std::unordered_set<TheJobManager*> m_inQueue;
    std::unordered_set<TheJobManager*> m_inJobs;
    MgrJobCards m_cards;   // one per job of m_jobs, for the job list
    Timer m_unservedCheck;   // paces WatchUnservedJobs
    Timer m_folderCheck;     // paces WatchJobFolders
    bool m_unservedChecked = false;
};
