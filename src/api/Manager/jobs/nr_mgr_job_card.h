// nr_mgr_job_card.h: what the job list reads of a job, kept together.
//
// A job list visits every job of the queue. Read from the job objects, each
// visit follows the list node, the job object, three or four lines of its
// record and its task table, each on pages of their own: with ten thousand
// jobs that is some fifty thousand scattered pages a list. The collection
// keeps one card per job in blocks of its own, in the order of its job list,
// holding the values that change only with the job's description (handle,
// name, plug-in, priority, submission time, the record's group name) and
// where to find the values that change with its work (the flag word, the
// task table). A list then reads the cards one after another and, for each
// job, the record's flag word and, while the job waits, its task table.
//
// A card is filled when the job joins the collection and again whenever the
// job's description is written (TheJobManager::SaveState) or its priority
// set (TheJobCollection::SetPriority): every change of those values in the
// manager ends in one of them before JobLock is let go. Debug builds check
// every card against its job at every list.
//
// Thread contract: cards are read and written with the manager's JobLock
// held, like the collection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "g_time.h"

class TheJobManager;
class TheNetworkManager;
class nrTaskManager;

// The milliseconds of a time's day, as the queue order compares them after
// the date.
inline uint32_t MgrDayMs(const tag_GTIME& t)
{
    return static_cast<uint32_t>(t.hour * 3600000u + t.minute * 60000u + t.second * 1000u + t.millisecond);
}

struct MgrJobCard {
    TheJobManager* job = nullptr;
    // The record's flag word; null while the job has no record (the list
    // then reads the job itself).
    const uint32_t* flags = nullptr;
    nrTaskManager* tasks = nullptr;
    const char* group = nullptr;   // the record's server group; null: none
    const char* name = nullptr;    // in `text` when they fit, else the record's
    const char* plugName = nullptr;
    uint32_t handle = 0;
    uint32_t plugVersion = 0;
    int32_t priority = 0;          // the record's own, not weighted
    uint32_t year = 0, month = 0, day = 0, dayMs = 0;   // submission
    static constexpr size_t kTextSize = 56;
    char text[kTextSize] = {};
};

// The cards of a collection: blocks of cards that never move, and the order
// of the collection's job list.
class MgrJobCards {
public:
    // A card for a job joining the collection, filled, at the end of the
    // order; the job points to it.
    void Join(TheJobManager* job);
    // The job's card back to the free cards and out of the order.
    void Leave(TheJobManager* job);
    // The order no longer follows the job list (it was sorted without the
    // cards); Order rebuilds it.
    void Unordered() { m_inOrder = false; }
    // The cards in the order of `jobs` (the collection's job list).
    std::vector<MgrJobCard*>& Order(const std::list<TheJobManager*>& jobs);

private:
    // A free card (a new block when none is left) given to the job, filled.
    void Take(TheJobManager* job);

    static constexpr size_t kBlock = 512;
    std::vector<std::unique_ptr<MgrJobCard[]>> m_blocks;
    std::vector<MgrJobCard*> m_free;
    std::vector<MgrJobCard*> m_order;
    bool m_inOrder = true;
};

// Fills the job's card (when it has one) from the job.
void MgrFillJobCard(TheJobManager& job);
