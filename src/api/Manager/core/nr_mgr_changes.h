// nr_mgr_changes.h: change requests that client sessions (and the
// completion upkeep) hand to the manager's main loop.
//
// A producer allocates a GChanges, fills it, appends it to the manager's
// Changes queue with Add(&record, 1) and sets the manager's WakeEvent; the
// main loop takes the records in arrival order (GetChange) and applies each
// one (TheNetworkManager::ProcessChanges, nr_mgr_changes.cpp).
//
// Thread contract: GChanges is a plain record owned by one thread at a time.
// GCChangeQueue takes its own lock inside Add and GetChange only, never while
// a change is applied, so producers never wait for the main loop.
//
// Each record is carried out on the one road of every change (MgrRoad,
// nr_mgr_road.h): a record of one of the types below is described there by
// its type (nr_mgr_change_apply.cpp); a record that carries its own
// description (Change) is taken as it is. A producer that answers only once
// its change is applied and on disk (a client session) gives the record a
// GChangeOutcome and waits on it; the main loop reports to it and never
// waits for the producer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "g_list.h"
#include "g_time.h"
#include "nr_mgr_road.h"

class TheJobManager;

// What became of one queued change, shared by the producer that waits for it
// and the record the main loop applies.
class GChangeOutcome {
public:
    // What the road made of the change: made, or refused with its answer.
    using Result = MgrOutcome;
    enum class Wait { Done, Withdrawn, Applying };

    // Main loop, before the change is applied: false when the producer has
    // withdrawn it (it is then not applied).
    bool Begin();
    // Main loop, once the change is applied or undone: wakes the producer.
    void Finish(const Result& result);
    // Producer: waits up to `ms` for the outcome. Done when it came (in
    // *result); when it did not, a change the main loop has not begun is
    // withdrawn (Withdrawn) when `withdraw` says so or the time ran out, and
    // a change being applied gives Applying. `stop` is asked between short
    // waits; true withdraws as the end of the time does.
    template <class Stop>
    Wait Await(unsigned int ms, Stop stop, Result* result)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (m_state == State::Done) {
                if (result != nullptr) *result = m_result;
                return Wait::Done;
            }
            const bool late = std::chrono::steady_clock::now() >= until;
            if (m_state == State::Queued && (late || stop())) {
                m_state = State::Withdrawn;
                return Wait::Withdrawn;
            }
            if (late)
                return Wait::Applying;
            m_done.wait_for(lock, std::chrono::milliseconds(50));
        }
    }

private:
    enum class State { Queued, Applying, Done, Withdrawn };
    std::mutex m_lock;
    std::condition_variable m_done;
    State m_state = State::Queued;
    Result m_result;
};

struct GChanges {
    enum ChangeType : int32_t {
        CHANGE_NONE = 0,
        CHANGE_NEW_JOB = 1,
        CHANGE_DELETE_JOB = 3,
        CHANGE_DELETE_SERVER = 4,
        CHANGE_JOB_DESCRIPTION = 6,
        CHANGE_JOB_FLAGS = 7,
        CHANGE_JOB_STATE = 9,
        CHANGE_RESET_SERVER_INDEX = 11,
        CHANGE_JOB_SERVER_COUNT = 12,
    };

    // Size of the payload area: a text of at most 255 characters and its
    // terminating zero, a 32-bit value or a one-byte flag.
    static constexpr unsigned int DATA_SIZE = 256;

    ChangeType Type;
    uint32_t JobHandle;       // 0xFFFFFFFF: none
    tag_GMAC ServerMac;       // all zero: none
    TheJobManager* NewJob;    // owned by the record until the change is applied
    unsigned char Data[DATA_SIZE];
    // Set by a producer that waits for the change; null otherwise.
    std::shared_ptr<GChangeOutcome> Outcome;
    // The change's own description, for a change that is none of the types
    // above (Type is then CHANGE_NONE); null otherwise.
    std::shared_ptr<MgrChange> Change;

    GChanges();
    explicit GChanges(ChangeType type);
    GChanges(const GChanges& other);
    GChanges& operator=(const GChanges& other);

    // Back to the values of a new record (type 0, no job, no server).
    void Init();

    // Payload helpers. SetText keeps at most 255 characters and refuses
    // (returns false, payload unchanged) a text with CR or LF in it.
    bool SetText(const char* text);
    const char* Text() const;   // always terminated inside Data
    void SetValue(uint32_t value);
    uint32_t Value() const;
    void SetFlag(bool flag);
    bool Flag() const;
};

// The manager's change queue: an owning locked list of change records.
class GCChangeQueue : public LockedList<GChanges*, true> {
public:
    GCChangeQueue();
    ~GCChangeQueue() override;

    // Under the queue's lock, appends `count` record pointers (producers pass
    // one). Returns the new count, or -1 when no memory could be had; the
    // records are then not queued and stay the caller's.
    int Add(GChanges** changes, int count) override;
    // Under the queue's lock: null when the queue is empty; otherwise a new
    // copy of the oldest record (the caller deletes it), the queued record
    // deleted and the others moved up.
    GChanges* GetChange();
    // Number of queued records, under the lock.
    int Pending();
};
