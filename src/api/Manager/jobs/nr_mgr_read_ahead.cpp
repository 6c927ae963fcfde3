// nr_mgr_read_ahead.cpp: the description readers of a queue's load.
#include "nr_mgr_read_ahead.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "g_util.h"

MgrDescriptionReader::MgrDescriptionReader(std::vector<std::string> paths, unsigned threads, size_t window)
    : m_paths(std::move(paths)), m_window(std::max<size_t>(window, 1))
{
    {
        GMutexGuard guard(m_lock);
        m_results.resize(m_paths.size());
        m_done.assign(m_paths.size(), false);
    }
    if (threads == 0) {
        const unsigned processors = std::thread::hardware_concurrency();
        threads = std::clamp(processors > 1 ? processors - 1 : 1u, 1u, 8u);
    }
    threads = static_cast<unsigned>(std::min<size_t>(threads, m_paths.size()));
    try {
        for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
        // Fewer threads than asked: those started do the work; with none,
        // Take reads each description itself.
    }
}

MgrDescriptionReader::~MgrDescriptionReader()
{
    {
        GMutexGuard guard(m_lock);
        m_stop = true;
    }
    m_room.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

void MgrDescriptionReader::Read(const std::string& path, MgrReadDescription& out)
{
    out.text.clear();
    if (!gIsFile(path.c_str())) {
        out.result = MgrReadDescription::Result::Missing;
        return;
    }
    bool read = false;
    try {
        read = out.record.ReadText(path.c_str(), out.text) && out.record.Load();
    } catch (const std::bad_alloc&) {
        read = false;
    }
    out.result = read ? MgrReadDescription::Result::Read : MgrReadDescription::Result::Unreadable;
}

void MgrDescriptionReader::Work()
{
    for (;;) {
        size_t index = 0;
        {
            GMutexUniqueLock lock(m_lock);
            ++m_idle;
            m_room.wait(lock.Native(), [this]() REQUIRES(m_lock) {
                return m_stop || m_next >= m_paths.size() || m_next < m_taken + m_window;
            });
            --m_idle;
            if (m_stop || m_next >= m_paths.size()) return;
            index = m_next++;
            m_mostAhead = std::max(m_mostAhead, m_next - m_taken);
        }
        // Without memory for the result the loader reads it itself (Take).
        std::unique_ptr<MgrReadDescription> result;
        try {
            result = std::make_unique<MgrReadDescription>();
            Read(m_paths[index], *result);
        } catch (const std::bad_alloc&) {
            result.reset();
        }
        bool wake = false;
        {
            GMutexGuard guard(m_lock);
            m_results[index] = std::move(result);
            m_done[index] = true;
            wake = m_loaderWaits && index == m_taken;
        }
        if (wake) m_ready.notify_one();
    }
}

std::unique_ptr<MgrReadDescription> MgrDescriptionReader::Take(size_t index)
{
    std::unique_ptr<MgrReadDescription> result;
    bool wake = false;
    {
        GMutexUniqueLock lock(m_lock);
        if (index != m_taken || index >= m_paths.size()) return nullptr;
        if (m_threads.empty()) {
            // No reader thread could be started: read it here.
            m_next = std::max(m_next, index + 1);
        } else {
            m_loaderWaits = true;
            m_ready.wait(lock.Native(), [&]() REQUIRES(m_lock) { return m_done[index]; });
            m_loaderWaits = false;
            result = std::move(m_results[index]);
        }
        ++m_taken;
        // Readers that ran a whole window ahead wait until half of it is
        // taken, and then all go on: one wake-up for many descriptions.
        wake = m_idle > 0 && m_next - m_taken <= m_window / 2;
    }
    if (wake) m_room.notify_all();
    if (!result) {
        result = std::make_unique<MgrReadDescription>();
        Read(m_paths[index], *result);
    }
    return result;
}

size_t MgrDescriptionReader::MostAhead()
{
    GMutexGuard guard(m_lock);
    return m_mostAhead;
}
