// The directory cleaner of the manager's start-up: removing stale temporary
// files.
#include "nr_mgr_dirclean.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

bool MgrRemoveMatching(const char* folder, const char* prefix, const char* suffix)
{
    if (folder == nullptr || *folder == '\0')
        return false;
    DIR* dir = ::opendir(folder);
    if (dir == nullptr)
        return false;
    bool ok = true;
    int failure = 0;
    size_t pl = std::strlen(prefix);
    size_t sl = std::strlen(suffix);
    while (dirent* e = ::readdir(dir)) {
        size_t n = std::strlen(e->d_name);
        // The length test comes first: it keeps d_name + n - sl inside the name and stops the two
        // matches from sharing characters. With prefix "ab" and suffix "bc", the name "abc" is
        // passed over (3 < 4).
        if (n < pl + sl || std::strncmp(e->d_name, prefix, pl) != 0 ||
            std::strcmp(e->d_name + n - sl, suffix) != 0)
            continue;
        std::string path = std::string(folder) + e->d_name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            ok = false;
            failure = errno;
        }
    }
    ::closedir(dir);
    // closedir may change errno, so the kept cause is set after it; of several failures the last
    // one is reported.
    if (!ok)
        errno = failure;
    return ok;
}
