#include "VennicCallQueue.h"

#include <utility>

#include "osal/CoAssert.h"

VennicCallQueue::VennicCallQueue() : worker_([this] { run(); }) {}

VennicCallQueue::~VennicCallQueue()
{
    CO_ASSERT(!onWorker());
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

uint64_t VennicCallQueue::add(const std::string& group, const std::string& key, Work work)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> hold(lock_);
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
        q->second.push_back(Item{id, std::move(work)});
        keyOf_[id] = {group, key};
        ++queued_;
    }
    wake_.notify_one();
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

void VennicCallQueue::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !turns_.empty(); });
        if (stopping_) return;
        // The group whose turn it is gives the first call of its key whose
        // turn it is; each goes to the end of its turns when it has more.
        const std::string name = std::move(turns_.front());
        turns_.pop_front();
        auto g = groups_.find(name);
        CO_ASSERT(g != groups_.end() && !g->second.turns.empty());
        Group& group = g->second;
        const std::string key = std::move(group.turns.front());
        group.turns.pop_front();
        auto q = group.queues.find(key);
        CO_ASSERT(q != group.queues.end() && !q->second.empty());
        Item item = std::move(q->second.front());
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
        hold.unlock();
        try {
            item.work();
        } catch (...) {
            // A call reports its own failure; nothing escapes the worker.
        }
        item.work = nullptr;
        hold.lock();
    }
}
