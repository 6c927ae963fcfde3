/*
 * Keeps one VennicTranslationServer loaded from a file by a background thread, while other threads
 * query it. The current object is published through the atomic server_ and queried only under
 * lock_; from its first load on, the thread holds that lock except while it sleeps, so a query and
 * a replacement cannot overlap. Queries first test the pointer without the lock and fall back when
 * it is null. Destruction sets stop_, wakes and joins the thread, and only then frees the
 * database.
 */
#include "VennicPathTranslationService.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "VennicTranslationServer.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/EnvVar.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

using namespace Vennic;

namespace {

EnvVar<int> s_refresh{"PX_VENNICD_PATH_TRANSLATION_DB_REFRESH_TIMEOUT", 180};
RegEnvVar<int> s_regRefresh(__FILE__, &s_refresh);

// The file's modification time in seconds; 0 (with an error) when it cannot
// be examined.
time_t getFileModificationTime(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        CO_MSG_ERROR("Unable to access file '%s': %s.", path.c_str(), std::strerror(errno));
        return 0;
    }
    return st.st_mtime;
}

}  // namespace

int PathTranslationService::refreshPeriod()
{
    static const int period = s_refresh.getValue();
    // A period below one second would make the thread spin.
    return period < 1 ? 1 : period;
}

PathTranslationService::PathTranslationService(const std::string& path) : path_(path)
{
    // threadCB may run before createThread returns. It uses path_, lock_, wake_, stop_ and
    // server_, which are set up by now, but must not touch thread_.
    thread_ = &CoThreadMgr::createThread("Path Translation Service", &PathTranslationService::staticThreadCB, this,
                                         true);
}

PathTranslationService::~PathTranslationService()
{
    if (thread_ != nullptr) {
        {
            // stop_ changes under the lock so that the thread cannot find it false and then miss
            // the wake-up just before it starts to wait.
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_->wait();
        delete thread_;
    }
    delete server_.exchange(nullptr);
}

void PathTranslationService::staticThreadCB(void* service)
{
    CO_ASSERT(service != nullptr);
    static_cast<PathTranslationService*>(service)->threadCB();
}

void PathTranslationService::threadCB()
{
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
        CO_MSG_WARNING("Vennic path translation config file '%s' not found.", path_.c_str());
        CO_MSG_WARNING("Vennic path translation services not available.");
        return;
    }
    std::unique_lock<std::mutex> guard(lock_);
    if (stop_) return;
    CO_MSG_NOTICE("Loading path translation database '%s'.", path_.c_str());
    time_t last = 0;
    for (;;) {
        try {
            if (server_.load() != nullptr) {
                // A failed stat gives 0. When a file with time 500 vanishes, 0 != 500 causes one
                // load attempt, last then becomes 0, and later rounds do nothing until the file is
                // back.
                time_t m = getFileModificationTime(path_);
                if (m != last) {
                    CO_MSG_DEBUG("Refreshing path translation database '%s'.", path_.c_str());
                    // The new object is built before the exchange, so a constructor that throws
                    // leaves the old one in server_. Queries hold lock_ while they use the
                    // pointer, so none still uses the object deleted below.
                    VennicTranslationServer* fresh = new VennicTranslationServer(path_.c_str());
                    delete server_.exchange(fresh);
                }
            } else {
                server_.store(new VennicTranslationServer(path_.c_str()));
            }
        } catch (const std::exception& e) {
            CO_MSG_WARNING("Unable to update path translation server: %s.", e.what());
        }
        // Also taken after a failed load: with a database in force the file is tried again only
        // once its time changes; with none, the branch above tries again each period.
        last = getFileModificationTime(path_);
        // The lock is given back while the thread sleeps.
        wake_.wait_for(guard, std::chrono::seconds(refreshPeriod()), [this] { return stop_; });
        if (stop_) return;
    }
}

void PathTranslationService::translatePaths(const std::list<std::string>& paths, std::list<std::string>& result,
                                            const char* srcHost, const char* dstHost, int srcOsType, int dstOsType)
{
    result.clear();
    if (server_.load() == nullptr) {
        result = paths;
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Read again under the lock, because a refresh may have replaced the object meanwhile. It
    // cannot have become null, as only the destructor stores null.
    VennicTranslationServer* server = server_.load();
    for (const std::string& path : paths) {
        std::string translated;
        if (server->translate(srcHost, srcOsType, path.c_str(), dstHost, dstOsType, translated))
            result.push_back(translated);
        else
            result.push_back(path);
    }
}

void PathTranslationService::getGroups(std::vector<VennicTranslationGroupInfo>& out)
{
    out.clear();
    if (server_.load() == nullptr) return;
    std::lock_guard<std::mutex> guard(lock_);
    server_.load()->getGroups(out);
}

void PathTranslationService::getHostTranslations(std::vector<VennicHostTranslation>& out)
{
    out.clear();
    if (server_.load() == nullptr) return;
    std::lock_guard<std::mutex> guard(lock_);
    server_.load()->getHostTranslations(out);
}

void PathTranslationService::getOsTypeTranslations(std::vector<VennicOsTypeTranslation>& out)
{
    out.clear();
    if (server_.load() == nullptr) return;
    std::lock_guard<std::mutex> guard(lock_);
    server_.load()->getOsTypeTranslations(out);
}
