// Change records and the change queue. Applying the changes is
// TheNetworkManager::ProcessChanges (nr_mgr_change_apply.cpp).
#include "nr_mgr_changes.h"

#include <cstring>
#include <new>

GChanges::GChanges()
{
    Init();
}

GChanges::GChanges(ChangeType type)
{
    Init();
    Type = type;
}

GChanges::GChanges(const GChanges& other)
{
    *this = other;
}

GChanges& GChanges::operator=(const GChanges& other)
{
    if (this != &other) {
        Type = other.Type;
        JobHandle = other.JobHandle;
        ServerMac = other.ServerMac;
        NewJob = other.NewJob;
        std::memcpy(Data, other.Data, sizeof Data);
        Outcome = other.Outcome;
        Change = other.Change;
    }
    return *this;
}

void GChanges::Init()
{
    Type = CHANGE_NONE;
    JobHandle = 0xFFFFFFFFu;
    std::memset(&ServerMac, 0, sizeof ServerMac);
    NewJob = nullptr;
    std::memset(Data, 0, sizeof Data);
    Outcome.reset();
    Change.reset();
}

bool GChanges::SetText(const char* text)
{
    if (text == nullptr)
        text = "";
    size_t n = strnlen(text, DATA_SIZE - 1);
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\r' || text[i] == '\n')
            return false;
    std::memset(Data, 0, sizeof Data);
    std::memcpy(Data, text, n);
    return true;
}

const char* GChanges::Text() const
{
    // The last byte is never written by SetText, so the text is always
    // terminated; a record filled otherwise is read as far as the area goes.
    if (strnlen(reinterpret_cast<const char*>(Data), DATA_SIZE) == DATA_SIZE)
        return "";
    return reinterpret_cast<const char*>(Data);
}

void GChanges::SetValue(uint32_t value)
{
    std::memcpy(Data, &value, sizeof value);
}

uint32_t GChanges::Value() const
{
    uint32_t value;
    std::memcpy(&value, Data, sizeof value);
    return value;
}

void GChanges::SetFlag(bool flag)
{
    Data[0] = flag ? 1 : 0;
}

bool GChanges::Flag() const
{
    return Data[0] != 0;
}

// ---- GChangeOutcome ----

bool GChangeOutcome::Begin()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_state != State::Queued)
        return false;
    m_state = State::Applying;
    return true;
}

void GChangeOutcome::Finish(const Result& result)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_state != State::Applying)
            return;
        m_result = result;
        m_state = State::Done;
    }
    m_done.notify_all();
}

// ---- GCChangeQueue ----

GCChangeQueue::GCChangeQueue()
{
    Init(50);
}

GCChangeQueue::~GCChangeQueue() = default;

int GCChangeQueue::Add(GChanges** changes, int count)
{
    SimpleLockGuard guard(*this);
    return LockedList<GChanges*, true>::Add(changes, count);
}

GChanges* GCChangeQueue::GetChange()
{
    SimpleLockGuard guard(*this);
    while (Count() > 0) {
        GChanges* oldest = (*this)[0];
        if (oldest == nullptr) {
            Delete(0, 1);   // an empty slot is skipped
            continue;
        }
        GChanges* copy = new (std::nothrow) GChanges(*oldest);
        if (copy == nullptr)
            return nullptr;   // left queued; taken again on a later pass
        // Delete destroys the queued record (the list owns it) and moves the
        // others up.
        Delete(0, 1);
        return copy;
    }
    return nullptr;
}

int GCChangeQueue::Pending()
{
    SimpleLockGuard guard(*this);
    return Count();
}
