// nr_mgr_dropbox.h: the drop folder's thread and what it remembers between
// passes. The passes themselves are members of TheNetworkManager
// (CheckDropBox, CheckDropArchive, NewDropJob in nr_mgr_dropbox.cpp).
//
// Thread contract: PeekDropBox runs on its own thread; SetStop may be called
// from any thread. MgrDropBoxMemory belongs to the drop-box thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "g_thread.h"

class TheNetworkManager;

// The drop-folder thread. Started by StartManager with the manager, stopped
// by the full close through its stop flag. Each pass waits the manager's
// DropBoxInterval (at least 500 ms, read again at every step, so a changed
// setting counts at once; read under JobLock, under which the settings
// change, and at a step only when that lock is free) in steps of at most
// STEP_MS, then calls
// TheNetworkManager::CheckDropBox. Logs 1065 when it starts and 1066 when
// it ends. A stop wakes the waiting thread at once.
class PeekDropBox : public SimpleThread {
public:
    PeekDropBox() = default;
    ~PeekDropBox() override = default;

    void SetManager(TheNetworkManager* manager) { m_manager = manager; }
    void SetStop(bool stop)
    {
        {
            std::lock_guard<std::mutex> hold(m_wakeLock);
            m_stop.store(stop);
        }
        if (stop) m_wake.notify_all();
    }
    bool StopRequested() const { return m_stop.load(); }
    // Passes made so far (one CheckDropBox call each).
    unsigned int Passes() const { return m_passes.load(); }

    void Run() override;

    // Longest wait between looks at the interval setting.
    static constexpr unsigned int STEP_MS = 333;

private:
    // Waits up to `ms` or until a stop is asked for.
    void WaitStep(unsigned int ms);

    TheNetworkManager* m_manager = nullptr;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::atomic<bool> m_stop{true};
    std::atomic<unsigned int> m_passes{0};
};

// What the drop box remembers between calls (drop-box thread only).
struct MgrDropBoxMemory {
    // Identity of a file: device, inode, size and change time.
    using FileId = std::tuple<dev_t, ino_t, off_t, time_t, long>;
    static FileId IdOf(const struct stat& info)
    {
        return FileId(info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    }
    // Descriptions whose job was queued but that could not be removed: they
    // are never queued again while they stay unchanged.
    std::set<FileId> queuedNotRemoved;
    // Descriptions already tried in the current pass.
    std::set<std::string> triedThisPass;
    // The lines already logged about files of the folder, by file and
    // message, with the file as it was then: a file left alone is reported
    // once, and again only when it has changed.
    std::map<std::pair<std::string, int>, FileId> noted;

    // True when the line `message` about the entry at `path` is to be
    // logged: the first time, and once the entry changed (or cannot be
    // looked at).
    bool FirstTime(const std::string& path, int message)
    {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            return true;
        const FileId id = IdOf(info);
        auto [it, added] = noted.try_emplace(std::make_pair(path, message), id);
        if (added)
            return true;
        if (it->second == id)
            return false;
        it->second = id;
        return true;
    }
    // Forgets the entries that have left the folder.
    void ForgetGone()
    {
        struct stat info {};
        for (auto it = noted.begin(); it != noted.end();) {
            if (::lstat(it->first.first.c_str(), &info) != 0)
                it = noted.erase(it);
            else
                ++it;
        }
    }
};
