// VennicCallQueue: the calls of a node port that may take long (a stream's
// piece, a whole stream, any call into the node server), run on a worker
// thread of their own instead of the port's loop thread. Every call is
// queued under its caller's group and key (a local account; a remote
// peer's network and address); the worker serves the groups in turn and,
// within a group, its keys in turn, one call per turn, so the calls of one
// key queue behind each other and never in front of another key's, and a
// host with many addresses has one turn among the groups, not one per
// address: a call waits at most for the call being run and one call of
// each other group that has work (and of each other key of its own group).
// A group (and its key) whose call runs is out of the turns until that
// call ends, and then joins them at their end: a group that had work
// meanwhile goes before its next call, however soon that call was asked.
//
// A queue may have a second lane: workers of its own for the calls added
// to it (calls that take long, each worker with a connection of its own),
// so that they run beside the other groups' calls instead of before them,
// and one group's long call beside another group's. A call of the second
// lane goes to its idle worker of the lowest number, so that calls one
// after another run on the same worker (the same part of the heap, the same
// connection) and the others work only when it is busy. A group has one
// call running at most, on either lane: its calls keep their order and its
// turn.
//
// Thread contract: add, cancel and queued may be called from any thread
// (they take lock_, held only to move queue entries); the work runs on a
// worker thread without the lock. The destructor stops the worker after
// the call it runs and drops the calls not started; it must not run on the
// worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class VennicCallQueue {
public:
    using Work = std::function<void()>;

    // `lanes` is 1 or 2; the second lane has `longWorkers` workers (1 or
    // more).
    explicit VennicCallQueue(int lanes = 1, int longWorkers = 1);
    ~VennicCallQueue();
    VennicCallQueue(const VennicCallQueue&) = delete;
    VennicCallQueue& operator=(const VennicCallQueue&) = delete;

    // Queues `work` under `key` of `group`, for `lane` (0, or 1 when the
    // queue has two); its id (never 0), for cancel.
    uint64_t add(const std::string& group, const std::string& key, Work work, int lane = 0);
    // Takes a call that has not started out of its queue; false when it
    // runs, ran or is unknown.
    bool cancel(uint64_t id);
    // Calls waiting, all keys together.
    size_t queued() const;
    // True on a worker thread of this queue.
    bool onWorker() const;
    int lanes() const { return lanes_; }
    int longWorkers() const { return static_cast<int>(workers_.size()) - 1; }
    // The lane of the worker this runs on; 0 off every queue's workers.
    static int lane();
    // Which worker this runs on: 0 for the first lane's (and off every
    // queue's workers), 1 to longWorkers for the second lane's.
    static int worker();

private:
    struct Item {
        uint64_t id;
        Work work;
        int lane;
    };
    // A group with work: its keys' calls, and those keys in turn.
    struct Group {
        std::map<std::string, std::deque<Item>> queues;  // keys with work only
        std::deque<std::string> turns;                   // those keys in turn, but the one running
    };
    void run(int lane, int worker);
    // Takes the next call for `lane` out of the queues: of the first group
    // in turn whose next call is for the lane; its group and key.
    bool take(int lane, Item& item, std::string& group, std::string& key);
    // The call of `group` and `key` ended: the two join the end of their
    // turns when they have more work.
    void finished(const std::string& group, const std::string& key);

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::string, Group> groups_;  // groups with work only
    std::deque<std::string> turns_;        // those groups, in turn, but those running
    std::map<uint64_t, std::pair<std::string, std::string>> keyOf_;  // queued ids: group, key
    std::map<std::string, std::string> running_;  // groups with a call running: its key
    uint64_t lastId_ = 0;
    size_t queued_ = 0;
    bool stopping_ = false;
    int lanes_ = 1;
    std::set<int> idleLong_;  // the second lane's idle workers
    std::vector<std::thread> workers_;
};
