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

uint64_t VennicCallQueue::add(const std::string& key, Work work)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> hold(lock_);
        id = ++lastId_;
        auto it = queues_.find(key);
        if (it == queues_.end()) {
            it = queues_.emplace(key, std::deque<Item>()).first;
            turns_.push_back(key);
        }
        it->second.push_back(Item{id, std::move(work)});
        keyOf_[id] = key;
        ++queued_;
    }
    wake_.notify_one();
    return id;
}

bool VennicCallQueue::cancel(uint64_t id)
{
    Work dropped;  // destroyed without the lock
    std::lock_guard<std::mutex> hold(lock_);
    auto k = keyOf_.find(id);
    if (k == keyOf_.end()) return false;
    auto q = queues_.find(k->second);
    CO_ASSERT(q != queues_.end());
    for (auto it = q->second.begin(); it != q->second.end(); ++it) {
        if (it->id != id) continue;
        dropped = std::move(it->work);
        q->second.erase(it);
        break;
    }
    if (q->second.empty()) {
        for (auto t = turns_.begin(); t != turns_.end(); ++t)
            if (*t == q->first) {
                turns_.erase(t);
                break;
            }
        queues_.erase(q);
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
        // The key whose turn it is gives its first call and, when it has
        // more, goes to the end of the turns.
        const std::string key = std::move(turns_.front());
        turns_.pop_front();
        auto q = queues_.find(key);
        CO_ASSERT(q != queues_.end() && !q->second.empty());
        Item item = std::move(q->second.front());
        q->second.pop_front();
        if (q->second.empty())
            queues_.erase(q);
        else
            turns_.push_back(key);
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
