// nr_mgr_order.cpp: the order of the job queue. A job's priority weighted
// by its server group decides (lower first); equal ones go by submission
// time (earlier first), and jobs still equal keep their order (the sort is
// stable). Called with JobLock held.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <vector>

#include "nr_list_text.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_card.h"
#include "nr_mgr_job_queue.h"
#include "nr_srvgroup.h"
#include "nr_task.h"

namespace {

// The weight of the named server group; 1.0 for none and for a group the
// manager does not know.
double GroupWeight(TheNetworkManager* manager, const char* group)
{
    double weight = 1.0;
    if (group != nullptr && group[0] != 0 && manager != nullptr) {
        nrCServerGroup found;
        if (manager->GetServerGroup(group, found)) weight = found.GetWeight();
    }
    return weight;
}

int WeightedPriority(double weight, int priority)
{
    // The weight is a float; the product is formed in double precision and
    // truncated toward zero (0.7 x 10 gives 6).
    const double actual = weight * static_cast<double>(priority);
    if (actual >= 2147483647.0) return 2147483647;
    if (actual <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(actual);
}

}  // namespace

int TheJobManager::getActualPriority()
{
    if (job == nullptr) return -1;
    return WeightedPriority(GroupWeight(manager, AssignedGroup()), job->Priority());
}

bool PrioritySort(TheJobManager* a, TheJobManager* b)
{
    const int pa = a->getActualPriority();
    const int pb = b->getActualPriority();
    if (pa != pb) return pa < pb;
    if (a->jobData == nullptr || b->jobData == nullptr) return false;
    const tag_GTIME& ta = a->jobData->Submitted;
    const tag_GTIME& tb = b->jobData->Submitted;
    if (ta.year != tb.year) return ta.year < tb.year;
    if (ta.month != tb.month) return ta.month < tb.month;
    if (ta.day != tb.day) return ta.day < tb.day;
    return MgrDayMs(ta) < MgrDayMs(tb);
}

namespace {

// What PrioritySort reads of a job, read once.
struct QueuePlace {
    int priority;
    bool timed;   // the job has its data (and so a submission time)
    uint32_t year, month, day, dayMs;
    TheJobManager* job;
};

QueuePlace PlaceOf(TheJobManager* job)
{
    QueuePlace p{job->getActualPriority(), job->jobData != nullptr, 0, 0, 0, 0, job};
    if (p.timed) {
        const tag_GTIME& t = job->jobData->Submitted;
        p.year = t.year;
        p.month = t.month;
        p.day = t.day;
        p.dayMs = MgrDayMs(t);
    }
    return p;
}

// PrioritySort on the places.
bool PlaceBefore(const QueuePlace& a, const QueuePlace& b)
{
    if (a.priority != b.priority) return a.priority < b.priority;
    if (!a.timed || !b.timed) return false;
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    if (a.day != b.day) return a.day < b.day;
    return a.dayMs < b.dayMs;
}

// How many jobs apart the two steps of the visit of a long queue ask for
// the lines they will read.
constexpr size_t kPrefetchAhead = 8;

// Step 1: the job object's lines with its record pointers.
void PrefetchJob(TheJobManager* job)
{
    __builtin_prefetch(&job->managerLog);
    __builtin_prefetch(&job->handler);
}

// Step 2: the record's lines that the place and the list row read, and the
// start of the objects whose members are read next.
void PrefetchRecord(TheJobManager* job)
{
    if (job->job != nullptr)
        __builtin_prefetch(job->job);   // its class, for the virtual calls
    if (job->tasks != nullptr)
        __builtin_prefetch(job->tasks);
    if (job->servers != nullptr)
        __builtin_prefetch(job->servers);
    if (job->jobThird != nullptr)
        __builtin_prefetch(job->jobThird->AssignedSrvGrp);
    if (const tag_XmlJob* data = job->jobData) {
        __builtin_prefetch(data);
        __builtin_prefetch(data->Name);
        __builtin_prefetch(&data->Submitted);
        __builtin_prefetch(&data->JobPriority);
        __builtin_prefetch(data->PlugName);
        __builtin_prefetch(&data->PlugVersion);
    }
}

}  // namespace

void SortInQueueOrder(std::list<TheJobManager*>& jobs)
{
    // The same merge sort as sorting the jobs themselves (std::list::sort is
    // stable), on places read once per job.
    std::list<QueuePlace> places;
    for (TheJobManager* job : jobs) places.push_back(PlaceOf(job));
    places.sort(PlaceBefore);
    auto out = jobs.begin();
    for (const QueuePlace& p : places) *out++ = p.job;
}

namespace {

// The rows of either kind of list.
std::vector<tag_QvlJobList>& RowItems(std::vector<tag_QvlJobList>& rows) { return rows; }
std::vector<nrJobListEntry>& RowItems(nrJobListRows& rows) { return rows.rows; }

// A job's place and where it stood before the sort.
struct Entry {
    QueuePlace place;
    size_t row;
};

// Sorts the places of a list into queue order; false when the list already
// was in that order.
bool SortPlaces(std::vector<Entry>& places, bool allTimed)
{
    const auto before = [](const Entry& a, const Entry& b) { return PlaceBefore(a.place, b.place); };
    if (allTimed) {
        // With every submission time known the places are ordered up to
        // ties, and any stable sort gives the order of the list's own.
        std::stable_sort(places.begin(), places.end(), before);
    } else {
        std::list<Entry> merged(places.begin(), places.end());
        merged.sort(before);
        std::copy(merged.begin(), merged.end(), places.begin());
    }
    size_t i = 0;
    for (const Entry& e : places) {
        if (e.row != i++) return true;
    }
    return false;
}

// The jobs, and anything kept in their order, into the sorted order.
template <class Items>
void Reorder(const std::vector<Entry>& places, Items& items)
{
    Items sorted(items.size());
    size_t i = 0;
    for (const Entry& e : places) sorted[i++] = items[e.row];
    items.swap(sorted);
}

void Reorder(const std::vector<Entry>& places, std::list<TheJobManager*>& jobs)
{
    auto out = jobs.begin();
    for (const Entry& e : places) *out++ = e.place.job;
}

// One visit of each job for its place and its row (`take(job)` appends the
// row to `rows`), then the jobs and the rows into queue order.
template <class Rows, class Take>
void SortWithRows(std::list<TheJobManager*>& jobs, Rows& rows, Take take)
{
    // Each job is visited once for its place and its row: with ten thousand
    // jobs spread over the heap, every visit costs its cache misses.
    const std::vector<TheJobManager*> order(jobs.begin(), jobs.end());
    std::vector<Entry> places;
    places.reserve(order.size());
    RowItems(rows).reserve(order.size());
    bool allTimed = true;
    for (size_t i = 0; i < order.size(); ++i) {
        // What the visit reads sits in three objects per job, each on pages
        // of its own: their lines are asked for some jobs ahead, so that the
        // misses overlap instead of following one another.
        if (i + 2 * kPrefetchAhead < order.size())
            PrefetchJob(order[i + 2 * kPrefetchAhead]);
        if (i + kPrefetchAhead < order.size())
            PrefetchRecord(order[i + kPrefetchAhead]);
        places.push_back(Entry{PlaceOf(order[i]), i});
        allTimed = allTimed && places.back().place.timed;
        take(order[i]);
    }
    // A queue already in order (every list after the first, until a job
    // moves) is left as it is: writing it back touches every node of the
    // list once more.
    if (!SortPlaces(places, allTimed))
        return;
    Reorder(places, jobs);
    Reorder(places, RowItems(rows));
}

// A job's state from its card: the flag word and the task table decide; a
// started job is asked whether servers run it (as GetState does).
uint16_t CardState(const MgrJobCard& card)
{
    return static_cast<uint16_t>(MgrJobState(*card.flags, card.tasks, *card.job));
}

#ifndef NDEBUG
// Debug builds: the card's row and place must be those of the job itself; a
// card left behind by a change of the job stops the manager here.
void CheckCard(const MgrJobCard& card, const nrJobListRows& rows, const QueuePlace& place)
{
    nrJobListRows own;
    card.job->ShortList(own);
    const QueuePlace ownPlace = PlaceOf(card.job);
    const nrJobListEntry& a = rows.rows.back();
    const nrJobListEntry& b = own.rows.back();
    if (a.Handle == b.Handle && a.State == b.State && a.PlugVersion == b.PlugVersion &&
        rows.Name(a) == own.Name(b) && rows.PlugName(a) == own.PlugName(b) && place.priority == ownPlace.priority &&
        place.timed == ownPlace.timed && place.year == ownPlace.year && place.month == ownPlace.month &&
        place.day == ownPlace.day && place.dayMs == ownPlace.dayMs)
        return;
    std::fprintf(stderr, "job list card of job %08X (%s) does not match the job\n", b.Handle, card.job->Name());
    std::abort();
}
#endif

}  // namespace

void SortInQueueOrder(std::list<TheJobManager*>& jobs, std::vector<MgrJobCard*>& cards, TheNetworkManager* manager,
                      nrJobListRows& rows)
{
    rows.rows.clear();
    rows.texts.clear();
    std::vector<Entry> places;
    places.reserve(cards.size());
    rows.rows.reserve(cards.size());
    bool allTimed = true;
    for (size_t i = 0; i < cards.size(); ++i) {
        // The cards lie one after another; the flag word and the task table
        // of a job are asked for some cards ahead.
        if (i + kPrefetchAhead < cards.size()) {
            const MgrJobCard& ahead = *cards[i + kPrefetchAhead];
            if (ahead.flags != nullptr)
                __builtin_prefetch(ahead.flags);
            if (ahead.tasks != nullptr)
                __builtin_prefetch(ahead.tasks);
        }
        const MgrJobCard& card = *cards[i];
        if (card.flags == nullptr) {
            // No record: the job itself.
            places.push_back(Entry{PlaceOf(card.job), i});
            card.job->ShortList(rows);
        } else {
            QueuePlace place{WeightedPriority(card.group ? GroupWeight(manager, card.group) : 1.0, card.priority),
                             true, card.year, card.month, card.day, card.dayMs, card.job};
            places.push_back(Entry{place, i});
            rows.Add(card.handle, CardState(card), card.name, card.plugName, card.plugVersion);
#ifndef NDEBUG
            CheckCard(card, rows, place);
#endif
        }
        allTimed = allTimed && places.back().place.timed;
    }
    if (!SortPlaces(places, allTimed))
        return;
    Reorder(places, jobs);
    Reorder(places, cards);
    Reorder(places, rows.rows);
}

void SortInQueueOrder(std::list<TheJobManager*>& jobs, std::vector<tag_QvlJobList>& rows)
{
    rows.clear();
    SortWithRows(jobs, rows, [&rows](TheJobManager* job) {
        rows.emplace_back();
        job->ShortList(rows.back());
    });
}

void SortInQueueOrder(std::list<TheJobManager*>& jobs, nrJobListRows& rows)
{
    rows.rows.clear();
    rows.texts.clear();
    SortWithRows(jobs, rows, [&rows](TheJobManager* job) { job->ShortList(rows); });
}

void TheJobCollection::SortQueue()
{
    SortInQueueOrder(m_queue);
}

void TheJobCollection::HoldSort(bool hold)
{
    m_sortHeld = hold;
    if (!hold) SortQueue();
}

bool TheJobCollection::SetPriority(uint32_t handle, int priority)
{
    TheJobManager* job = GetJob(handle);
    if (job == nullptr || job->job == nullptr) return false;
    job->job->SetPriority(priority);
    MgrFillJobCard(*job);
    SortQueue();
    return true;
}
