// The install utility: interface version, installation lookup and the
// installer's calls into the system path object.
#include "nr_install.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "g_dynalib.h"
#include "g_util.h"
#include "nr_path.h"
#include "nr_spath_imp.h"

namespace {

// Releases a system path object made by nrCreateSystemPath.
struct SystemPathRelease {
    void operator()(nrSystemPath* path) const { nrDestroySystemPath(path); }
};
using SystemPathPtr = std::unique_ptr<nrSystemPath, SystemPathRelease>;

bool IsFolder(const char* path)
{
    struct stat st;
    return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int nrIVersion(void)
{
    return static_cast<int>(NR_INTERFACE_VERSION);
}

bool nrInstallUtil::FindQuorvel(unsigned int /*version*/, char* folder)
{
    if (folder == nullptr || !gIsFile(kNrFixedConfigPath)) return false;
    gSplitPath(kNrFixedConfigPath, folder, nullptr, nullptr);
    return true;
}

bool nrInstallUtil::IsQuorvel()
{
    return false;
}

unsigned int nrInstallUtil::GetQVIVer(unsigned int version)
{
    char folder[256] = {0};
    if (!FindQuorvel(version, folder)) return 0;
    folder[sizeof(folder) - 1] = '\0';
    if (version == 100) return IsFolder(folder) ? 100 : 0;

    char edition[512];
    int n = std::snprintf(edition, sizeof(edition), "%snrapi%02u.dll", folder, version / 10);
    if (n < 0 || static_cast<size_t>(n) >= 256) return 0;  // no such path on this system
    if (!gIsFile(edition)) return 0;

    // An edition that cannot be loaded, or exports no version, is of the
    // generation before the exported version.
    g_DynaLib library;
    if (!library.Open(edition)) return 200;
    using VersionFn = int (*)();
    auto fn = reinterpret_cast<VersionFn>(library.Symbol("nrIVersion"));
    if (fn == nullptr) return 200;
    return static_cast<unsigned int>(fn());
}

bool nrInstallUtil::Install(char* folder)
{
    if (folder == nullptr || folder[0] == '\0') return false;
    const size_t length = std::strlen(folder);
    const bool slashed = folder[length - 1] == '/' || folder[length - 1] == '\\';
    // A path buffer holds 255 characters: a longer folder is no folder here,
    // and the slash is never written past that.
    if (length > 255 || (!slashed && length == 255)) return false;
    gAppendSlash(folder);
    SystemPathPtr path(nrCreateSystemPath());
    if (!path) return false;
    return path->Install(folder, NRPATH_OTHER);
}

bool nrInstallUtil::UnInstall()
{
    SystemPathPtr path(nrCreateSystemPath());
    if (!path) return false;
    return path->UnInstall();
}

bool nrInstallUtil::AddApplication(char* plugin, char* app)
{
    const char* appFolder = app != nullptr ? app : plugin;
    if (appFolder == nullptr || appFolder[0] == '\0') return false;
    SystemPathPtr path(nrCreateSystemPath());
    if (!path) return false;
    if (!path->Init(NRPATH_OTHER, 0) || !path->AddAppPath(appFolder)) return false;
    return path->AddPlugPath(plugin);
}

extern "C" nrInstallUtil* nrCreateInstallUtil()
{
    return new nrInstallUtil();
}

extern "C" void nrDestroyInstallUtil(nrInstallUtil* util)
{
    delete util;
}
