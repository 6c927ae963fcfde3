/*
 * Reads the wall clock as a wrapping 32-bit millisecond count and keeps two byte totals that every
 * thread adds to. A load monitor has no counter of its own: it notes a total at its reset, later
 * subtracts that mark from the current total and divides by the time since its start stamp.
 * Reading without a reset lets several monitors share the totals.
 */
#include "g_timer.h"

#include <sys/time.h>

#include <atomic>

namespace {
std::atomic<unsigned int> g_totalSent{0};
std::atomic<unsigned int> g_totalRecv{0};
}  // namespace

unsigned int gTimerNow()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The cast keeps the low 32 bits: 4294968 s gives 4294968000 ms, stored as 704.
    return static_cast<unsigned int>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                                     static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

unsigned int Timer::ElapsedAt(unsigned int now) const
{
    // now - start modulo 2^32 is the elapsed time when the clock went on
    // (across the wrap as well). A difference in the upper half means that
    // `now` reads earlier than the start: the clock was set back.
    unsigned int diff = now - start;
    // Start 4294967290 and now 10 give 16; start 1000 and now 900 give 4294967196, hence 0.
    return diff > 0x7FFFFFFFu ? 0u : diff;
}

unsigned int gTotalSent(bool reset)
{
    // The exchange reads and clears in one step, so bytes added meanwhile count either in the
    // result or in the new total.
    return reset ? g_totalSent.exchange(0) : g_totalSent.load();
}

unsigned int gTotalRecv(bool reset)
{
    return reset ? g_totalRecv.exchange(0) : g_totalRecv.load();
}

void gAddSent(unsigned int bytes)
{
    // Relaxed order is enough: the total guards no other data.
    g_totalSent.fetch_add(bytes, std::memory_order_relaxed);
}

void gAddRecv(unsigned int bytes)
{
    g_totalRecv.fetch_add(bytes, std::memory_order_relaxed);
}

GLoadMonitor::GLoadMonitor() : m_receivedMark(0), m_sentMark(0), m_outStart{}, m_inStart{}
{
    Reset();
}

void GLoadMonitor::StartOut() { gGetLocalTime(&m_outStart); }
void GLoadMonitor::StartIn() { gGetLocalTime(&m_inStart); }

void GLoadMonitor::Start()
{
    StartOut();
    StartIn();
}

unsigned int GLoadMonitor::Sent() { return m_sentMark; }
unsigned int GLoadMonitor::Received() { return m_receivedMark; }

void GLoadMonitor::ResetSent()
{
    m_sentMark = gTotalSent(false);
    StartOut();
}

void GLoadMonitor::ResetReceived()
{
    m_receivedMark = gTotalRecv(false);
    StartIn();
}

void GLoadMonitor::Reset()
{
    ResetSent();
    ResetReceived();
    Start();
}

unsigned int GLoadMonitor::BytesPerSecondOut(bool reset)
{
    unsigned int e = gElapsed(&m_outStart);
    unsigned int rate = e == 0 ? 0 : ((gTotalSent(false) - m_sentMark) / e) / 1000u;
    if (reset) {
        ResetSent();
        StartOut();
    }
    return rate;
}

unsigned int GLoadMonitor::BytesPerSecondIn(bool reset)
{
    unsigned int e = gElapsed(&m_inStart);
    unsigned int rate = e == 0 ? 0 : ((gTotalRecv(false) - m_receivedMark) / e) / 1000u;
    if (reset) {
        ResetReceived();
        StartIn();
    }
    return rate;
}
