// nr_mgr_job_card.cpp: the job list's cards (nr_mgr_job_card.h).

#include "nr_mgr_job_card.h"

#include <algorithm>
#include <cstring>

#include "nr_job.h"
#include "nr_mgr_job.h"

// Copies a job's listed values into its card and manages the pool those cards come from. Join and
// Order both get a card through Take, which links it to the job before filling it, and Leave
// clears it for reuse. While m_inOrder is false, Join and Leave do not touch m_order, and the next
// Order call rebuilds it from the job list.
void MgrFillJobCard(TheJobManager& job)
{
    MgrJobCard* card = job.listCard;
    if (card == nullptr) return;
    *card = MgrJobCard{};
    card->job = &job;
    // Without a record the card keeps only its job pointer, and flags stays null.
    if (job.job == nullptr || job.jobData == nullptr) return;
    const tag_XmlJob& data = *job.jobData;
    card->flags = &data.Flags;
    card->tasks = job.tasks;
    const char* group = job.AssignedGroup();
    card->group = group[0] != 0 ? group : nullptr;
    card->handle = job.Handle();
    card->plugVersion = job.job->PluginVersion();
    card->priority = job.job->Priority();
    const tag_GTIME& t = data.Submitted;
    card->year = t.year;
    card->month = t.month;
    card->day = t.day;
    card->dayMs = MgrDayMs(t);
    // The texts as the record holds them, in the card when both fit.
    card->name = job.job->Name();
    card->plugName = job.job->PluginName();
    const size_t name = card->name ? std::strlen(card->name) + 1 : 0;
    const size_t plugName = card->plugName ? std::strlen(card->plugName) + 1 : 0;
    // Both sizes include the terminator: 30 and 24 characters take 31 + 25 = 56 and fit; one more
    // leaves both pointers on the record's texts.
    if (name + plugName <= MgrJobCard::kTextSize) {
        if (card->name != nullptr) {
            std::memcpy(card->text, card->name, name);
            card->name = card->text;
        }
        if (card->plugName != nullptr) {
            std::memcpy(card->text + name, card->plugName, plugName);
            card->plugName = card->text + name;
        }
    }
}

void MgrJobCards::Take(TheJobManager* job)
{
    if (m_free.empty()) {
        m_blocks.push_back(std::make_unique<MgrJobCard[]>(kBlock));
        MgrJobCard* block = m_blocks.back().get();
        // Pushed last to first, so back() hands out block[0] first and new jobs get neighbouring
        // cards.
        for (size_t i = kBlock; i-- > 0;) m_free.push_back(&block[i]);
    }
    job->listCard = m_free.back();
    m_free.pop_back();
    MgrFillJobCard(*job);
}

void MgrJobCards::Join(TheJobManager* job)
{
    if (job->listCard != nullptr) return;
    Take(job);
    if (m_inOrder) m_order.push_back(job->listCard);
}

void MgrJobCards::Leave(TheJobManager* job)
{
    MgrJobCard* card = job->listCard;
    if (card == nullptr) return;
    if (m_inOrder) {
        auto it = std::find(m_order.begin(), m_order.end(), card);
        if (it != m_order.end()) m_order.erase(it);
    }
    *card = MgrJobCard{};
    m_free.push_back(card);
    job->listCard = nullptr;
}

std::vector<MgrJobCard*>& MgrJobCards::Order(const std::list<TheJobManager*>& jobs)
{
    if (!m_inOrder || m_order.size() != jobs.size()) {
        m_order.clear();
        m_order.reserve(jobs.size());
        for (TheJobManager* job : jobs) {
            // Take, not Join: m_inOrder may still be true here when only the sizes differed, and
            // Join would then append the card a second time.
            if (job->listCard == nullptr) Take(job);
            m_order.push_back(job->listCard);
        }
        m_inOrder = true;
    }
    return m_order;
}
