#include "VennicCallQueue.h"

#include <utility>

#include "osal/CoAssert.h"

namespace {
thread_local int workerLane = 0;
thread_local int workerIndex = 0;
}  // namespace

VennicCallQueue::VennicCallQueue(int lanes, int longWorkers) : lanes_(lanes)
{
    CO_ASSERT(lanes == 1 || lanes == 2);
    CO_ASSERT(longWorkers >= 1);
    // Every worker is in the list before any of them looks at it.
    std::lock_guard<std::mutex> hold(lock_);
    workers_.emplace_back([this] { run(0, 0); });
    if (lanes == 2)
        for (int worker = 1; worker <= longWorkers; ++worker)
            workers_.emplace_back([this, worker] { run(1, worker); });
}

VennicCallQueue::~VennicCallQueue()
{
    CO_ASSERT(!onWorker());
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

bool VennicCallQueue::onWorker() const
{
    for (const std::thread& worker : workers_)
        if (std::this_thread::get_id() == worker.get_id())
            return true;
    return false;
}

int VennicCallQueue::lane()
{
    return workerLane;
}

int VennicCallQueue::worker()
{
    return workerIndex;
}

uint64_t VennicCallQueue::add(const std::string& group, const std::string& key, Work work, int lane)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> hold(lock_);
        CO_ASSERT(lane >= 0 && lane < lanes_);
        id = ++lastId_;
        // A group or key whose call runs joins its turns when that call
        // ends, behind the ones that had work meanwhile.
        const auto running = running_.find(group);
        auto g = groups_.find(group);
        if (g == groups_.end()) {
            g = groups_.emplace(group, Group()).first;
            if (running == running_.end())
                turns_.push_back(group);
        }
        auto q = g->second.queues.find(key);
        if (q == g->second.queues.end()) {
            q = g->second.queues.emplace(key, std::deque<Item>()).first;
            if (running == running_.end() || running->second != key)
                g->second.turns.push_back(key);
        }
        q->second.push_back(Item{id, std::move(work), lane});
        keyOf_[id] = {group, key};
        ++queued_;
    }
    wake_.notify_all();
    return id;
}

namespace {
void eraseTurn(std::deque<std::string>& turns, const std::string& name)
{
    for (auto t = turns.begin(); t != turns.end(); ++t)
        if (*t == name) {
            turns.erase(t);
            return;
        }
}
}  // namespace

bool VennicCallQueue::cancel(uint64_t id)
{
    Work dropped;  // destroyed without the lock
    std::lock_guard<std::mutex> hold(lock_);
    auto k = keyOf_.find(id);
    if (k == keyOf_.end()) return false;
    auto g = groups_.find(k->second.first);
    CO_ASSERT(g != groups_.end());
    auto q = g->second.queues.find(k->second.second);
    CO_ASSERT(q != g->second.queues.end());
    for (auto it = q->second.begin(); it != q->second.end(); ++it) {
        if (it->id != id) continue;
        dropped = std::move(it->work);
        q->second.erase(it);
        break;
    }
    if (q->second.empty()) {
        eraseTurn(g->second.turns, q->first);
        g->second.queues.erase(q);
    }
    if (g->second.queues.empty()) {
        eraseTurn(turns_, g->first);
        groups_.erase(g);
    }
    keyOf_.erase(k);
    --queued_;
    return true;
}

size_t VennicCallQueue::queued() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return queued_;
}

bool VennicCallQueue::take(int lane, Item& item, std::string& name, std::string& key)
{
    // The first group in turn whose next call is for this lane gives that
    // call (the first call of its key whose turn it is). The group and the
    // key leave their turns while the call runs (see finished).
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
        CO_ASSERT(running_.count(*turn) == 0);
        auto g = groups_.find(*turn);
        CO_ASSERT(g != groups_.end());
        Group& group = g->second;
        CO_ASSERT(!group.turns.empty());  // no key of a group in turn runs
        auto q = group.queues.find(group.turns.front());
        CO_ASSERT(q != group.queues.end() && !q->second.empty());
        if (q->second.front().lane != lane)
            continue;
        name = *turn;
        turns_.erase(turn);
        key = std::move(group.turns.front());
        group.turns.pop_front();
        item = std::move(q->second.front());
        q->second.pop_front();
        if (q->second.empty())
            group.queues.erase(q);
        if (group.queues.empty())
            groups_.erase(g);
        keyOf_.erase(item.id);
        --queued_;
        return true;
    }
    return false;
}

void VennicCallQueue::finished(const std::string& name, const std::string& key)
{
    running_.erase(name);
    auto g = groups_.find(name);
    if (g == groups_.end())
        return;
    if (g->second.queues.count(key) != 0)
        g->second.turns.push_back(key);
    turns_.push_back(name);
}

void VennicCallQueue::run(int lane, int worker)
{
    workerLane = lane;
    workerIndex = worker;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        Item item;
        std::string group;
        std::string key;
        // On the second lane, the idle worker of the lowest number takes.
        if (lane == 1) idleLong_.insert(worker);
        wake_.wait(hold, [&] {
            return stopping_ || ((lane == 0 || *idleLong_.begin() == worker) && take(lane, item, group, key));
        });
        if (stopping_) return;
        if (lane == 1) {
            idleLong_.erase(worker);
            // The next idle worker may take the next call.
            wake_.notify_all();
        }
        running_[group] = key;
        hold.unlock();
        try {
            item.work();
        } catch (...) {
            // A call reports its own failure; nothing escapes the worker.
        }
        item.work = nullptr;
        hold.lock();
        finished(group, key);
        // The group's next call may be for the other lane.
        if (workers_.size() > 1)
            wake_.notify_all();
    }
}
