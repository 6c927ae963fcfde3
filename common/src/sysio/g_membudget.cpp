// The process's memory budget for peers' work: grants by age, whole.
#include "g_membudget.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <utility>

namespace {

// Counts the bytes promised to peers' work and decides which request gets room next; it allocates
// none of that memory itself. Ask checks a request against its share and class limit, queues it by
// age and lets GrantLocked settle the queue, so a request granted at once takes the same path as
// one that waited. A grant adds the bytes to m_held, m_heldBy and the Room together under m_lock,
// and GiveLocked takes them out of all three. Wakers are collected under the lock and called once
// it is let go. Take is the blocking form, built on Ask.
constexpr uint64_t kLeast = gMemoryBudget::kMiB;

// The waker of Take: the thread that waits on it.
class ThreadWaker : public gMemoryBudget::Waker {
public:
    void Wake() override
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // The flag is never cleared, so a grant that comes before Wait begins is not missed:
            // Wait then returns at once.
            m_woken = true;
        }
        m_cv.notify_all();
    }
    // True once woken; false when `ms` passed first.
    bool Wait(int ms)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_cv.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_woken; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_woken = false;  // guarded by m_lock
};

}  // namespace

gMemoryBudget& gMemoryBudget::Process()
{
    // Never destroyed: rooms of threads that outlive main's return give
    // their bytes back to it.
    static gMemoryBudget* budget = new gMemoryBudget();
    return *budget;
}

std::string gMemoryBudget::AccountOf(bool local, bool uidKnown, unsigned long uid, const std::string& address)
{
    if (local && uidKnown)
        return "uid " + std::to_string(uid);
    static const std::string mapped = "::ffff:";
    // "::ffff:a.b.c.d" becomes "address a.b.c.d", so a peer seen as IPv4 on one socket and through
    // IPv6 on another draws on a single share. Without a dot the address is kept as it stands.
    if (address.size() > mapped.size() && address.compare(0, mapped.size(), mapped) == 0 &&
        address.find('.') != std::string::npos)
        return "address " + address.substr(mapped.size());
    return "address " + address;
}

// The floor equals kSmall. At that floor the large limit is 896 KiB, less than any large request,
// so only small ones are admitted. A share of 0 is stored as 0, so that the quarter follows later
// changes of the total.
gMemoryBudget::gMemoryBudget(uint64_t total, uint64_t share) : m_total(std::max(total, kLeast)), m_share(share) {}

gMemoryBudget::~gMemoryBudget()
{
    // Rooms outliving their budget hold nothing of it from here.
    std::lock_guard<std::mutex> hold(m_lock);
    for (Waiter& w : m_waiters) {
        w.room->m_asked = 0;
        w.room->m_serial = 0;
    }
    m_waiters.clear();
}

void gMemoryBudget::SetTotal(uint64_t bytes, uint64_t share)
{
    std::vector<std::shared_ptr<Waker>> woken;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A lower total takes nothing back from rooms: m_held may then exceed it, and requests
        // wait until enough is returned. A higher one may admit waiters, hence the pass below.
        m_total = std::max(bytes, kLeast);
        m_share = share;
        GrantLocked(woken);
    }
    WakeAll(woken);
}

uint64_t gMemoryBudget::Total() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_total;
}

uint64_t gMemoryBudget::Share() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return ShareLocked();
}

uint64_t gMemoryBudget::LargeLimit() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return LargeLimitLocked();
}

uint64_t gMemoryBudget::MostGrantable(bool shared, uint64_t held) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    uint64_t most = LargeLimitLocked();
    if (shared)
        most = std::min(most, ShareLocked());
    return most > held ? most - held : 0;
}

bool gMemoryBudget::FitsLocked(const Room& room, uint64_t bytes, bool& poolBlocked) const
{
    poolBlocked = false;
    if (room.m_shared) {
        auto it = m_heldBy.find(room.m_account);
        const uint64_t held = it == m_heldBy.end() ? 0 : it->second;
        // The sum covers all the account's rooms, not just this one. The share is tested before
        // the budget, so poolBlocked stays false when the share is what is short, and other
        // accounts are not held up.
        if (held + bytes > ShareLocked())
            return false;
    }
    // With a total of 1024 MiB and 895 MiB held, a 2 MiB request waits (897 is over 896), while
    // one of 1 MiB is still tested against 1024 and fits.
    const uint64_t limit = bytes > kSmall ? LargeLimitLocked() : m_total;
    if (m_held + bytes > limit) {
        poolBlocked = true;
        return false;
    }
    return true;
}

void gMemoryBudget::GrantLocked(std::vector<std::shared_ptr<Waker>>& woken)
{
    bool smallBlocked = false;
    bool largeBlocked = false;
    std::set<std::string> accountsBlocked;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        Room& room = *it->room;
        const bool large = it->bytes > kSmall;
        // The classes are blocked apart, so a small request may pass an older large one, unless
        // both belong to the same account.
        if ((large ? largeBlocked : smallBlocked) || accountsBlocked.count(room.m_account) != 0) {
            ++it;
            continue;
        }
        bool poolBlocked = false;
        if (!FitsLocked(room, it->bytes, poolBlocked)) {
            // Its account's younger requests wait behind it; so do the
            // younger ones of its class when the budget is what it waits for.
            accountsBlocked.insert(room.m_account);
            if (poolBlocked)
                (large ? largeBlocked : smallBlocked) = true;
            ++it;
            continue;
        }
        m_held += it->bytes;
        m_peak = std::max(m_peak, m_held);
        m_heldBy[room.m_account] += it->bytes;
        room.m_bytes += it->bytes;
        // Zero here is the sign of the grant: Ask, Take and Room::Granted all read it.
        room.m_asked = 0;
        room.m_serial = 0;
        if (it->waker)
            woken.push_back(it->waker);
        it = m_waiters.erase(it);
    }
}

void gMemoryBudget::WakeAll(const std::vector<std::shared_ptr<Waker>>& woken)
{
    for (const auto& waker : woken)
        waker->Wake();
}

uint64_t gMemoryBudget::NewAge()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return ++m_serial;
}

gMemoryBudget::Outcome gMemoryBudget::Ask(const std::string& account, bool shared, uint64_t bytes, Room& room,
                                          std::shared_ptr<Waker> waker, uint64_t age)
{
    std::vector<std::shared_ptr<Waker>> woken;
    Outcome outcome;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (room.m_budget != nullptr && room.m_budget != this)
            return Outcome::BeyondTotal;  // a room draws from one budget
        if (room.m_asked != 0)
            WithdrawLocked(room);
        // The account is fixed while the room holds bytes, because GiveLocked subtracts them from
        // the account named here; a change in between would leave the old account charged.
        if (room.m_budget == nullptr || room.m_bytes == 0) {
            room.m_budget = this;
            room.m_account = account;
            room.m_shared = shared;
        }
        if (bytes == 0)
            return Outcome::Granted;
        // Only this room's own bytes count here. With a share of 256 MiB, a room holding 200 that
        // asks for 100 is refused, but if another room of the account holds the 200, the request
        // waits for it.
        if (room.m_shared && room.m_bytes + bytes > ShareLocked())
            return Outcome::BeyondShare;
        if (bytes > (bytes > kSmall ? LargeLimitLocked() : m_total))
            return Outcome::BeyondTotal;
        room.m_asked = bytes;
        room.m_serial = age != 0 ? age : ++m_serial;
        // In the queue by age: after every request as old or older.
        auto at = m_waiters.end();
        // Equal ages keep their order of arrival: with 3, 5, 8 queued, a new 5 goes in just before
        // the 8.
        while (at != m_waiters.begin() && std::prev(at)->age > room.m_serial)
            --at;
        m_waiters.insert(at, Waiter{room.m_serial, &room, bytes, waker});
        // Granted at once unless an older request it must not pass waits.
        GrantLocked(woken);
        outcome = room.m_asked == 0 ? Outcome::Granted : Outcome::Waiting;
        // The waker of this request is not called for its own grant here.
        if (outcome == Outcome::Granted && waker)
            woken.erase(std::remove(woken.begin(), woken.end(), waker), woken.end());
    }
    WakeAll(woken);
    return outcome;
}

gMemoryBudget::Outcome gMemoryBudget::Take(const std::string& account, bool shared, uint64_t bytes, Room& room,
                                           int waitMs, bool (*stop)(void*), void* stopArgument, uint64_t age)
{
    // Shared, because the granting thread calls wakers after letting the lock go: Take may see the
    // grant and return before Wake runs on this object.
    auto waker = std::make_shared<ThreadWaker>();
    const Outcome asked = Ask(account, shared, bytes, room, waker, age);
    if (asked != Outcome::Waiting)
        return asked;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Waits are cut into steps of at most 100 ms so that `stop` is polled; a deadline already
        // past gives a step of 0.
        const int step = static_cast<int>(std::min<int64_t>(std::max<int64_t>(left.count(), 0), 100));
        waker->Wait(step);
        if (room.Granted())
            return Outcome::Granted;
        const bool stopped = stop != nullptr && stop(stopArgument);
        if (stopped || std::chrono::steady_clock::now() >= deadline) {
            std::lock_guard<std::mutex> hold(m_lock);
            // A grant may land between the check above and this lock. It must be reported as
            // granted, since the bytes are already charged to the room.
            if (room.m_asked == 0)
                return Outcome::Granted;  // granted meanwhile
            WithdrawLocked(room);
            return stopped ? Outcome::Stopped : Outcome::TimedOut;
        }
    }
}

void gMemoryBudget::WithdrawLocked(Room& room)
{
    if (room.m_asked == 0)
        return;
    for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
        if (it->room == &room) {
            m_waiters.erase(it);
            break;
        }
    }
    room.m_asked = 0;
    room.m_serial = 0;
}

void gMemoryBudget::GiveLocked(Room& room, uint64_t bytes)
{
    bytes = std::min(bytes, room.m_bytes);
    if (bytes == 0)
        return;
    room.m_bytes -= bytes;
    m_held -= std::min(bytes, m_held);
    auto it = m_heldBy.find(room.m_account);
    if (it != m_heldBy.end()) {
        it->second -= std::min(bytes, it->second);
        // Empty entries are dropped so the map does not grow with every account ever seen; a
        // missing entry reads as 0.
        if (it->second == 0)
            m_heldBy.erase(it);
    }
}

void gMemoryBudget::MovedLocked(Room* from, Room* to)
{
    // The queue holds plain pointers to rooms, so a waiting room that moves must be renamed here
    // or a later grant would write to the old object.
    for (Waiter& w : m_waiters)
        if (w.room == from)
            w.room = to;
}

uint64_t gMemoryBudget::Held() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_held;
}

uint64_t gMemoryBudget::HeldBy(const std::string& account) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_heldBy.find(account);
    return it == m_heldBy.end() ? 0 : it->second;
}

size_t gMemoryBudget::Waiting() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_waiters.size();
}

uint64_t gMemoryBudget::TakePeak()
{
    std::lock_guard<std::mutex> hold(m_lock);
    const uint64_t peak = m_peak;
    m_peak = m_held;
    return peak;
}

// ---- Room ----

gMemoryBudget::Room::Room(Room&& other) noexcept
{
    *this = std::move(other);
}

gMemoryBudget::Room& gMemoryBudget::Room::operator=(Room&& other) noexcept
{
    if (this == &other)
        return *this;
    // Must come before the lock below: both rooms may share one budget, and Release takes the same
    // mutex, which is not recursive.
    Release();
    if (other.m_budget == nullptr)
        return *this;
    std::lock_guard<std::mutex> hold(other.m_budget->m_lock);
    m_budget = other.m_budget;
    m_account = std::move(other.m_account);
    m_shared = other.m_shared;
    m_bytes = other.m_bytes;
    m_asked = other.m_asked;
    m_serial = other.m_serial;
    m_budget->MovedLocked(&other, this);
    // Without a budget, the emptied room's destructor returns early and gives nothing back twice.
    other.m_budget = nullptr;
    other.m_bytes = 0;
    other.m_asked = 0;
    other.m_serial = 0;
    return *this;
}

uint64_t gMemoryBudget::Room::Bytes() const
{
    if (m_budget == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(m_budget->m_lock);
    return m_bytes;
}

bool gMemoryBudget::Room::Waiting() const
{
    if (m_budget == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(m_budget->m_lock);
    return m_asked != 0;
}

void gMemoryBudget::Room::Withdraw()
{
    if (m_budget == nullptr)
        return;
    std::vector<std::shared_ptr<Waker>> woken;
    {
        std::lock_guard<std::mutex> hold(m_budget->m_lock);
        if (m_asked == 0)
            return;
        m_budget->WithdrawLocked(*this);
        // Younger requests held up behind this one may go now.
        m_budget->GrantLocked(woken);
    }
    WakeAll(woken);
}

void gMemoryBudget::Room::Release()
{
    ShrinkTo(0);
}

void gMemoryBudget::Room::ShrinkTo(uint64_t bytes)
{
    if (m_budget == nullptr)
        return;
    std::vector<std::shared_ptr<Waker>> woken;
    {
        std::lock_guard<std::mutex> hold(m_budget->m_lock);
        const bool waited = m_asked != 0;
        if (bytes == 0)
            m_budget->WithdrawLocked(*this);
        // A withdrawn request may have held up younger ones, so the grant pass runs even when no
        // bytes are returned.
        if (m_bytes <= bytes && !waited)
            return;
        m_budget->GiveLocked(*this, m_bytes > bytes ? m_bytes - bytes : 0);
        m_budget->GrantLocked(woken);
    }
    WakeAll(woken);
}
