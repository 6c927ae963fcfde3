#include "VennicCallQueue.h"

#include <utility>

#include "osal/CoAssert.h"

namespace {
thread_local int workerLane = 0;
}  // namespace

VennicCallQueue::VennicCallQueue(int lanes)
{
    CO_ASSERT(lanes == 1 || lanes == 2);
    // Every worker is in the list before any of them looks at it.
    std::lock_guard<std::mutex> hold(lock_);
    for (int lane = 0; lane < lanes; ++lane)
        workers_.emplace_back([this, lane] { run(lane); });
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

uint64_t VennicCallQueue::add(const std::string& group, const std::string& key, Work work, int lane)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> hold(lock_);
        CO_ASSERT(lane >= 0 && lane < static_cast<int>(workers_.size()));
        id = ++lastId_;
        auto g = groups_.find(group);
        if (g == groups_.end()) {
            g = groups_.emplace(group, Group()).first;
            turns_.push_back(group);
        }
        auto q = g->second.queues.find(key);
        if (q == g->second.queues.end()) {
            q = g->second.queues.emplace(key, std::deque<Item>()).first;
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

bool VennicCallQueue::take(int lane, Item& item, std::string& name)
{
    // The first group in turn with no call running whose next call is for
    // this lane gives that call (the first call of its key whose turn it
    // is); each goes to the end of its turns when it has more.
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
        if (running_.count(*turn) != 0)
            continue;
        auto g = groups_.find(*turn);
        CO_ASSERT(g != groups_.end() && !g->second.turns.empty());
        Group& group = g->second;
        auto q = group.queues.find(group.turns.front());
        CO_ASSERT(q != group.queues.end() && !q->second.empty());
        if (q->second.front().lane != lane)
            continue;
        name = *turn;
        turns_.erase(turn);
        const std::string key = std::move(group.turns.front());
        group.turns.pop_front();
        item = std::move(q->second.front());
        q->second.pop_front();
        if (q->second.empty())
            group.queues.erase(q);
        else
            group.turns.push_back(key);
        if (group.queues.empty())
            groups_.erase(g);
        else
            turns_.push_back(name);
        keyOf_.erase(item.id);
        --queued_;
        return true;
    }
    return false;
}

void VennicCallQueue::run(int lane)
{
    workerLane = lane;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        Item item;
        std::string group;
        wake_.wait(hold, [&] { return stopping_ || take(lane, item, group); });
        if (stopping_) return;
        running_.insert(group);
        hold.unlock();
        try {
            item.work();
        } catch (...) {
            // A call reports its own failure; nothing escapes the worker.
        }
        item.work = nullptr;
        hold.lock();
        running_.erase(group);
        // The group's next call may be for the other lane.
        if (workers_.size() > 1)
            wake_.notify_all();
    }
}
