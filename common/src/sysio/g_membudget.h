// gMemoryBudget: the memory that peers can make this process spend (an
// upload and what it inflates to, the tree a parse of it builds, a command
// line being read), drawn from one budget with a share per account. Each
// request takes its room before the work is done and gives it back after;
// the manager's port and its node port draw from the process's one budget
// (Process()), so that whatever one account sends on either, the process
// spends at most the budget on it.
//
// Rules of admission:
//   - A request takes its room whole: it is granted all it asked for at
//     once, or waits for all of it; a room grows only by a further request
//     of its own (Grow), and what it holds then is what its work has made.
//   - An account may hold at most its share (a quarter of the budget
//     unless said otherwise); root's and the process's own work are held
//     to no share (`shared` false), only to the budget.
//   - Requests of kSmall bytes or less may take the whole budget; larger
//     ones leave an eighth of it (the reserve) to the small ones, so that
//     short commands are read while big ones hold the rest.
//   - By age: the oldest waiting request gets room first (a request's age
//     is when it was asked, or the age its caller gives all the requests
//     of one piece of work, NewAge). A request waiting
//     for the budget holds up every younger request of its class (small or
//     large); one waiting for its account's share holds up only its
//     account's younger requests. So a waiting request never holds room
//     that an older one needs: it holds only what it had when it began to
//     wait, which it was granted before the older one asked.
//   - A request that could never be granted (beyond its account's share or
//     its class's part of the budget) is refused at once, not queued.
//
// Thread contract: every member may be called from any thread; the budget
// takes its own lock and calls no waker while it holds it (a waker runs on
// the thread that gave room back, or that asked, after the lock is let
// go). A Room belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class gMemoryBudget {
public:
    static constexpr uint64_t kMiB = uint64_t(1) << 20;
    static constexpr uint64_t kDefaultTotal = uint64_t(1) << 30;
    // Requests up to this size may take the reserve.
    static constexpr uint64_t kSmall = kMiB;

    enum class Outcome {
        Granted,      // the room is held
        Waiting,      // queued; the waker is called once it is granted
        BeyondShare,  // more than the account's share: never granted
        BeyondTotal,  // more than its class may take of the budget
        TimedOut,     // waited its time out (Take)
        Stopped,      // the caller gave up while it waited (Take)
    };

    // Told once a waiting request was granted (or the budget went, never).
    class Waker {
    public:
        virtual ~Waker() = default;
        virtual void Wake() = 0;
    };

    class Room;

    // The process's budget (kDefaultTotal until SetTotal).
    static gMemoryBudget& Process();

    // The account a peer's room is held under, the same on every port: a
    // peer on this host whose socket's owner the kernel named, by that uid
    // ("uid N"); any other by its address ("address A"; an IPv4 address
    // seen through IPv6 as itself).
    static std::string AccountOf(bool local, bool uidKnown, unsigned long uid, const std::string& address);
    // Such a peer is held to a share unless it is root on this host (the
    // process's own connections the caller tells apart).
    static bool SharedFor(bool local, bool uidKnown, unsigned long uid) { return !(local && uidKnown && uid == 0); }

    // `share` 0: a quarter of the total.
    explicit gMemoryBudget(uint64_t total = kDefaultTotal, uint64_t share = 0);
    ~gMemoryBudget();
    gMemoryBudget(const gMemoryBudget&) = delete;
    gMemoryBudget& operator=(const gMemoryBudget&) = delete;

    // The budget in bytes (at least 1 MiB) and an account's share of it
    // (0: a quarter; at most the total); the reserve follows the total.
    // Rooms held keep what they hold; waiting ones are looked at again.
    void SetTotal(uint64_t bytes, uint64_t share = 0);
    uint64_t Total() const;
    // What one account may hold at once.
    uint64_t Share() const;
    // What requests larger than kSmall may take together.
    uint64_t LargeLimit() const;
    // The most a request of `shared` standing may ever be granted beside
    // `held` bytes it holds already.
    uint64_t MostGrantable(bool shared, uint64_t held = 0) const;

    // Asks for `bytes` more room for `room` (which holds nothing yet, or
    // what earlier grants gave it; it must not be waiting) under
    // `account`. Granted at once, or queued (Waiting: `waker` is called
    // once the room holds it, and Room::Granted tells so), or refused.
    // `age` 0 makes the request as old as now (NewAge).
    Outcome Ask(const std::string& account, bool shared, uint64_t bytes, Room& room,
                std::shared_ptr<Waker> waker = nullptr, uint64_t age = 0);
    // An age younger than every one given so far.
    uint64_t NewAge();
    // Ask, then waits at most `waitMs` for the grant, looking at `stop`
    // (when given) every tenth of a second; a request not granted in time
    // is withdrawn (TimedOut, Stopped) and the room holds what it held.
    Outcome Take(const std::string& account, bool shared, uint64_t bytes, Room& room, int waitMs,
                 bool (*stop)(void*) = nullptr, void* stopArgument = nullptr, uint64_t age = 0);

    // What is held in all, by an account, and how many requests wait.
    uint64_t Held() const;
    uint64_t HeldBy(const std::string& account) const;
    size_t Waiting() const;
    // The most held at once since the last call (the figure starts again
    // from what is held now).
    uint64_t TakePeak();

    // The room of one request; gives it back when destroyed.
    class Room {
    public:
        Room() = default;
        ~Room() { Release(); }
        Room(Room&& other) noexcept;
        Room& operator=(Room&& other) noexcept;
        Room(const Room&) = delete;
        Room& operator=(const Room&) = delete;

        // Bytes held now (a waiting request's grant not included).
        uint64_t Bytes() const;
        bool Waiting() const;
        // True when nothing waits: the last request was granted.
        bool Granted() const { return !Waiting(); }
        // Withdraws a waiting request (what was held stays held).
        void Withdraw();
        // Gives everything back (a waiting request is withdrawn).
        void Release();
        // Keeps `bytes` of what is held and gives the rest back.
        void ShrinkTo(uint64_t bytes);
        const std::string& Account() const { return m_account; }

    private:
        friend class gMemoryBudget;
        gMemoryBudget* m_budget = nullptr;
        std::string m_account;
        bool m_shared = true;
        uint64_t m_bytes = 0;     // guarded by the budget's lock once held
        uint64_t m_asked = 0;     // a waiting request's bytes (0: none)
        uint64_t m_serial = 0;    // the waiting request's age (0: none)
    };

private:
    struct Waiter {
        uint64_t age;
        Room* room;
        uint64_t bytes;
        std::shared_ptr<Waker> waker;
    };

    // With m_lock held: the requests that can be granted now, by age;
    // their wakers go into `woken`.
    void GrantLocked(std::vector<std::shared_ptr<Waker>>& woken);
    bool FitsLocked(const Room& room, uint64_t bytes, bool& poolBlocked) const;
    void GiveLocked(Room& room, uint64_t bytes);
    void WithdrawLocked(Room& room);
    uint64_t ShareLocked() const { return m_share != 0 ? std::min(m_share, m_total) : m_total / 4; }
    uint64_t LargeLimitLocked() const { return m_total - m_total / 8; }
    static void WakeAll(const std::vector<std::shared_ptr<Waker>>& woken);
    // A room moved from `from` to `to`: the queue names the new room.
    void MovedLocked(Room* from, Room* to);

    mutable std::mutex m_lock;
    uint64_t m_total;
    uint64_t m_share;  // 0: a quarter of the total
    uint64_t m_held = 0;
    uint64_t m_peak = 0;
    uint64_t m_serial = 0;
    std::map<std::string, uint64_t> m_heldBy;  // accounts holding room
    std::list<Waiter> m_waiters;               // by age
};
