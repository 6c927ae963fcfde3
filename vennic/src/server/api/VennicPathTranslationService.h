// PathTranslationService: keeps the daemon's path translation database
// current and serializes every use of it. Its thread "Path Translation
// Service" loads the file at once and loads it again whenever the file's
// modification time (whole seconds) has changed, checking once per refresh
// period (PX_VENNICD_PATH_TRANSLATION_DB_REFRESH_TIMEOUT seconds, 180 when
// unset; a value below 1 counts as 1). A load that fails keeps the database
// in force. A file missing at start ends the thread for good: the service
// then answers every path unchanged and empty lists.
//
// Thread contract: translate and the list copies may be called from any
// thread; they wait while a reload runs, never while the first load runs
// (they see no database then). Destruction ends the thread at once, also
// in the middle of a period.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "VennicTranslation.h"

namespace Vennic {
class CoThread;
}
class VennicTranslationServer;

class PathTranslationService {
public:
    explicit PathTranslationService(const std::string& path);
    ~PathTranslationService();
    PathTranslationService(const PathTranslationService&) = delete;
    PathTranslationService& operator=(const PathTranslationService&) = delete;

    // One entry per path, in order: translated, or the path itself when no
    // rule (or no database) applies.
    void translatePaths(const std::list<std::string>& paths, std::list<std::string>& result, const char* srcHost,
                        const char* dstHost, int srcOsType, int dstOsType);
    void getGroups(std::vector<VennicTranslationGroupInfo>& out);
    void getHostTranslations(std::vector<VennicHostTranslation>& out);
    void getOsTypeTranslations(std::vector<VennicOsTypeTranslation>& out);

    // The refresh period in seconds, read once.
    static int refreshPeriod();
    static void staticThreadCB(void* service);

private:
    void threadCB();

    std::string path_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<VennicTranslationServer*> server_{nullptr};
    Vennic::CoThread* thread_ = nullptr;
};
