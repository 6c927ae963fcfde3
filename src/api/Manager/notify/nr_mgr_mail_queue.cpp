// The alert mail queue: one thread per manager sends the mails that job
// operations composed, so that no job operation waits for a mail server.
#include <chrono>
#include <cstdio>

#include "nr_api_log.h"
#include "nr_api_res.h"
#include "nr_mgr_mail.h"

namespace {

std::mutex& DefaultLimitsLock()
{
    // The mutex is never deleted, so code that runs while the program's static objects are being
    // destroyed can still lock it.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

MgrMailLimits& DefaultLimits()
{
    static MgrMailLimits limits;
    return limits;
}

}  // namespace

void MgrMailQueue::SetDefaultLimits(const MgrMailLimits& limits)
{
    std::lock_guard<std::mutex> guard(DefaultLimitsLock());
    DefaultLimits() = limits;
}

MgrMailQueue::MgrMailQueue()
{
    // The limits are copied once under the lock that all queues share; Run later hands this copy
    // to each sender without taking that lock again.
    std::lock_guard<std::mutex> guard(DefaultLimitsLock());
    m_limits = DefaultLimits();
}

MgrMailQueue::~MgrMailQueue()
{
    std::unique_lock<std::mutex> guard(m_lock);
    // The wait releases m_lock, so Run can go on sending meanwhile. With nothing pending it
    // returns at once.
    m_idle.wait_for(guard, std::chrono::milliseconds(DrainMs), [&] { return m_mails.empty() && !m_busy; });
    m_stop = true;
    // The pointer is valid here because Run sets and clears it under m_lock, while its local
    // sender still exists. Cancelling cuts the dialogue short, so that the join below need not sit
    // out its time limits.
    if (m_current != nullptr) m_current->Cancel();
    std::deque<MgrMail> dropped;
    dropped.swap(m_mails);
    guard.unlock();
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    for (const MgrMail& mail : dropped) {
        m_failed.fetch_add(1);
        LogFailure(mail, "the manager closed before it was sent");
    }
}

bool MgrMailQueue::Post(MgrMail mail)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Only waiting mails count towards the limit: with 200 waiting and one being sent, Pending()
    // gives 201 and the next Post is refused.
    if (m_stop || m_mails.size() >= MaxPending) {
        guard.unlock();
        m_failed.fetch_add(1);
        LogFailure(mail, m_stop ? "the manager is closing" : "too many mails are waiting");
        return false;
    }
    if (!m_thread.joinable()) {
        try {
            // m_lock is held, so the new thread blocks at the top of Run until the mail is queued.
            // If the start fails, m_thread stays unjoinable and the next Post tries again.
            m_thread = std::thread(&MgrMailQueue::Run, this);
        } catch (const std::system_error&) {
            guard.unlock();
            m_failed.fetch_add(1);
            LogFailure(mail, "no thread could be started to send it");
            return false;
        }
    }
    m_mails.push_back(std::move(mail));
    guard.unlock();
    m_wake.notify_one();
    return true;
}

size_t MgrMailQueue::Pending()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mails.size() + (m_busy ? 1 : 0);
}

bool MgrMailQueue::WaitIdle(unsigned int ms)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_idle.wait_for(guard, std::chrono::milliseconds(ms), [&] { return m_mails.empty() && !m_busy; });
}

void MgrMailQueue::Run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_wake.wait(guard, [&] { return m_stop || !m_mails.empty(); });
        // Stop wins over waiting mails, since the destructor takes those out and logs them itself.
        if (m_stop) break;
        MgrMail mail = std::move(m_mails.front());
        m_mails.pop_front();
        nrCMailNotify sender;
        sender.SetLimits(m_limits);
        m_current = &sender;
        m_busy = true;
        // The dialogue runs without m_lock, so Post and Pending need not wait for the mail server.
        guard.unlock();

        const bool sent = sender.SendMail(mail.to.c_str(), mail.from.c_str(), mail.subject.c_str(),
                                          mail.server.c_str(), mail.body.c_str(), mail.port);
        if (sent) {
            m_sent.fetch_add(1);
        } else {
            m_failed.fetch_add(1);
            LogFailure(mail, sender.Failure());
        }

        guard.lock();
        m_current = nullptr;
        m_busy = false;
        // The counters were raised before this point, so a WaitIdle caller that wakes finds the
        // last mail already counted.
        if (m_mails.empty()) m_idle.notify_all();
    }
    m_busy = false;
    m_idle.notify_all();
}

void MgrMailQueue::LogFailure(const MgrMail& mail, const std::string& why)
{
    nrResourceMgr* resources = nrResManager();
    const char* format = resources != nullptr ? resources->GetString(1122) : nullptr;
    char text[1024];
    if (format != nullptr)
        std::snprintf(text, sizeof(text), format, mail.subject.c_str(), why.c_str());
    else
        std::snprintf(text, sizeof(text), "Unable to send the notification mail \"%s\": %s.", mail.subject.c_str(),
                      why.c_str());
    // The text goes through "%s" because a percent sign in the subject or reason would otherwise
    // be read as a format.
    nrSysLog::GlobalLog(NRLOG_ERROR, "%s", text);
}
