// The in-process hand-over table of the wide lists.
#include "nr_api_handover.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "nr_lists.h"

namespace {

// Parks job and server lists under a number so that another part of the same process can collect
// them. The public functions wrap the raw pointer in a unique_ptr and pass it to the one table
// behind Table(); taking a list releases it to the caller again. Entries stand in order of
// arrival, so the front is the oldest and the first to go when the table is full.
struct Entry {
    uint32_t token;
    std::unique_ptr<nrCJobWList> jobs;   // exactly one of the two is set
    std::unique_ptr<nrCSrvWList> servers;
};

class HandOverTable {
public:
    HandOverTable()
        : m_next(static_cast<uint32_t>(
              std::chrono::steady_clock::now().time_since_epoch().count() * 2654435761u))
    {
    }

    uint32_t Put(std::unique_ptr<nrCJobWList> jobs, std::unique_ptr<nrCSrvWList> servers)
    {
        // Declared outside the locked block so that the list it receives is destroyed after the
        // lock is released.
        std::unique_ptr<Entry> evicted;
        uint32_t token;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            token = NextToken();
            m_entries.push_back(Entry{token, std::move(jobs), std::move(servers)});
            // Checked after adding: the 65th entry pushes out the front one, and 64 remain.
            if (m_entries.size() > kHandOverLimit) {
                evicted = std::make_unique<Entry>(std::move(m_entries.front()));
                m_entries.pop_front();
            }
        }
        return token;   // the evicted list is deleted here, outside the lock
    }

    // The member pointer chooses which of the two lists is wanted, so one search serves both
    // kinds.
    template <class List>
    std::unique_ptr<List> Take(uint32_t token, std::unique_ptr<List> Entry::*member)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->token != token)
                continue;
            if (!((*it).*member))
                return nullptr;   // the other kind: left waiting for its own taker
            std::unique_ptr<List> list = std::move((*it).*member);
            m_entries.erase(it);
            return list;
        }
        return nullptr;
    }

    size_t Waiting()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entries.size();
    }

private:
    // Under m_lock. Skips 0 and tokens still waiting.
    uint32_t NextToken()
    {
        for (;;) {
            // The multiplier and the odd increment make this sequence run through all 32-bit
            // values before repeating, so with so few entries waiting a free token turns up after
            // a few steps.
            m_next = m_next * 1664525u + 1013904223u;
            if (m_next == 0)
                continue;
            bool used = false;
            for (const Entry& e : m_entries)
                used = used || e.token == m_next;
            if (!used)
                return m_next;
        }
    }

    std::mutex m_lock;
    std::deque<Entry> m_entries;
    uint32_t m_next;
};

HandOverTable& Table()
{
    // Built on the first call; the language makes that safe when several threads arrive at once.
    static HandOverTable table;
    return table;
}

}  // namespace

uint32_t nrHandOverJobWList(nrCJobWList* list)
{
    if (list == nullptr)
        return 0;
    return Table().Put(std::unique_ptr<nrCJobWList>(list), nullptr);
}

uint32_t nrHandOverSrvWList(nrCSrvWList* list)
{
    if (list == nullptr)
        return 0;
    return Table().Put(nullptr, std::unique_ptr<nrCSrvWList>(list));
}

nrCJobWList* nrTakeJobWList(uint32_t token)
{
    if (token == 0)
        return nullptr;
    return Table().Take(token, &Entry::jobs).release();
}

nrCSrvWList* nrTakeSrvWList(uint32_t token)
{
    if (token == 0)
        return nullptr;
    return Table().Take(token, &Entry::servers).release();
}

size_t nrHandOverWaiting()
{
    return Table().Waiting();
}
