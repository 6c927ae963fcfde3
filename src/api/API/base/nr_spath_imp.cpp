// The system path object: folders of an installation, install configuration,
// plug-in and application folders, languages, temporary names and the loading
// of the message texts.
#include "nr_spath_imp.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "g_util.h"
#include "nr_api_log.h"
#include "nr_api_res.h"
#include "nr_file.h"

namespace {

// ---- the NW_ variables, read once when the library is loaded -------------------

enum NwVar {
    NW_ROOT_CONFIG,
    NW_ROOT_PATH,
    NW_SERVER_WORK_PATH,
    NW_SERVER_PATH,
    NW_JOB_PATH,
    NW_DROP_BOX_PATH,
    NW_TEMP_PATH,
    NW_RES_PATH,
    NW_ARCHIVE_PATH,
    NW_UPDATE_PATH,
    NW_COUNT
};

const char* const kNwNames[NW_COUNT] = {
    "NW_ROOT_CONFIG", "NW_ROOT_PATH",     "NW_SERVER_WORK_PATH", "NW_SERVER_PATH",
    "NW_JOB_PATH",    "NW_DROP_BOX_PATH", "NW_TEMP_PATH",        "NW_RES_PATH",
    "NW_ARCHIVE_PATH", "NW_UPDATE_PATH"};

struct NwEnvironment {
    std::string value[NW_COUNT];
    bool set[NW_COUNT] = {};

    NwEnvironment()
    {
        for (int i = 0; i < NW_COUNT; ++i) {
            const char* v = getenv(kNwNames[i]);
            set[i] = v && *v;
            if (set[i]) value[i] = v;
        }
    }
};

const NwEnvironment& Env()
{
    static const NwEnvironment env;
    return env;
}

// Taken when the library is loaded, not when the first object asks.
const bool g_envRead = (Env(), true);

const char* EnvValue(NwVar v)
{
    return Env().set[v] ? Env().value[v].c_str() : nullptr;
}

// ---- small path helpers ------------------------------------------------------------

// snprintf into a 256-byte field; false (field emptied) when it does not fit.
bool Format(char* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool Format(char* out, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, 256, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= 256) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool Exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool EndsWithSeparator(const char* s)
{
    size_t n = strlen(s);
    return n > 0 && (s[n - 1] == '/' || s[n - 1] == '\\');
}

// The folder of the running program, ending with "/"; empty when it cannot
// be told.
std::string ProgramFolder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    std::string text(path, static_cast<size_t>(n));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

// Sets folder to env when the variable is set; the folder keeps its value
// otherwise.
void Override(char* folder, NwVar v)
{
    if (const char* e = EnvValue(v)) Format(folder, "%s", e);
}

struct Language {
    const char* name;
    const char* alias;
    int code;
    int codePage;
};

const Language kLanguages[] = {
    {"English", "ENG", 1033, 1252}, {"Chinese", "CHS", 2052, 936},
    {"French", "FRA", 1036, 1252},  {"Japanese", "JPN", 1041, 932},
    {"Korean", "KOR", 1042, 949},   {"German", "DEU", 1031, 1252},
};

const Language* ByAlias(const char* alias)
{
    if (!alias) return nullptr;
    for (const Language& l : kLanguages)
        if (strcmp(l.alias, alias) == 0) return &l;
    return nullptr;
}

const Language* ByName(const char* name)
{
    if (!name) return nullptr;
    for (const Language& l : kLanguages)
        if (strcmp(l.name, name) == 0) return &l;
    return nullptr;
}

}  // namespace

// ---- nrSystemPath: the process's message resource manager lives as long as at
// least one system path object does ---------------------------------------------------

nrSystemPath::nrSystemPath()
{
    nrResAttach(this, [this](const char* file) {
        const char* dir = FindApp(file);
        return dir ? std::string(dir) : std::string();
    });
}

nrSystemPath::~nrSystemPath()
{
    nrResDetach(this);
}

// ---- construction ----------------------------------------------------------------------

nrSPathImp::nrSPathImp() : m_Mode(NRPATH_OTHER)
{
    m_Root[0] = m_Net[0] = m_ServerWork[0] = m_Servers[0] = m_Jobs[0] = '\0';
    m_DropBox[0] = m_Temp[0] = m_Config[0] = m_Archive[0] = m_Updates[0] = '\0';
    m_TempFile[0] = m_Alias[0] = '\0';
    m_Plug.Init(50);
    m_App.Init(50);
}

nrSPathImp::~nrSPathImp() = default;

// ---- folders -------------------------------------------------------------------------------

bool nrSPathImp::CheckPath(char* path)
{
    if (!path || !*path) return false;
    size_t n = strlen(path);
    if (n >= 256) return false;
    if (path[n - 1] == '/' || path[n - 1] == '\\') path[--n] = '\0';
    if (n == 0) return false;
    if (!Exists(path)) {
        // Another process may make the same folder at the same moment.
        if (mkdir(path, 0775) != 0 && !(errno == EEXIST && Exists(path))) {
            path[n] = '/';  // leave the caller's text as it was
            path[n + 1] = '\0';
            return false;
        }
    }
    if (n + 1 >= 256) return false;
    path[n] = '/';
    path[n + 1] = '\0';
    return true;
}

bool nrSPathImp::BuildPath(char* buf, const char* name, const char* base)
{
    if (!base) base = m_Net;
    if (!*buf && !Format(buf, "%s%s", base, name)) return false;
    if (CheckPath(buf)) return true;
    return Format(buf, "%s%s", base, name) && CheckPath(buf);
}

bool nrSPathImp::RootFolders(const char* root, int mode, int instance)
{
    std::string base = root;  // root may be m_Root itself
    m_Net[0] = m_Jobs[0] = m_Servers[0] = m_DropBox[0] = m_Archive[0] = '\0';
    m_Updates[0] = m_ServerWork[0] = m_Temp[0] = '\0';
    if (!Format(m_Root, "%s", base.c_str())) return false;
    const char* sep = EndsWithSeparator(m_Root) ? "" : "/";
    bool ok = instance > 0 ? Format(m_Net, "%s%sNetwork-%d/", m_Root, sep, instance)
                           : Format(m_Net, "%s%sNetwork/", m_Root, sep);
    if (!ok) return false;
    if (mode == NRPATH_MANAGER) {
        Format(m_DropBox, "%sDropBox/", m_Net);
        Format(m_Updates, "%sUpdates/", m_Net);
        Format(m_Servers, "%sServers/", m_Net);
        Format(m_Jobs, "%sJobs/", m_Net);
        Format(m_Archive, "%sArchive/", m_Net);
    } else if (mode == NRPATH_SERVER) {
        Format(m_ServerWork, "%sServerJob/", m_Net);
    }
    Format(m_Temp, "%sTemp/", m_Net);
    return true;
}

bool nrSPathImp::Init(int mode, int instance)
{
    m_Mode = mode;
    // NW_ROOT_PATH unset at load may have been set by the program since.
    std::string root;
    if (const char* r = EnvValue(NW_ROOT_PATH))
        root = r;
    else if (const char* late = getenv("NW_ROOT_PATH"))
        root = late;

    if (!root.empty()) {
        if (!RootFolders(root.c_str(), mode, instance)) return false;
    } else if (!ReadConfig()) {
        return false;
    } else if (instance > 0) {
        // The folders the file names are the main instance's: a further
        // instance has its own in the file's root ("Network-N"), and keeps
        // the file's plug-in folders and language.
        if (!RootFolders(m_Root, mode, instance)) return false;
    }

    if (!CheckPath(m_Net)) return false;
    Override(m_Archive, NW_ARCHIVE_PATH);
    if (mode == NRPATH_MANAGER) {
        Override(m_Servers, NW_SERVER_PATH);
        if (!CheckPath(m_Servers)) return false;
        Override(m_Jobs, NW_JOB_PATH);
        if (!CheckPath(m_Jobs)) return false;
        Override(m_DropBox, NW_DROP_BOX_PATH);
        if (!CheckPath(m_DropBox)) return false;
        if (!CheckPath(m_Archive)) return false;
        Override(m_Updates, NW_UPDATE_PATH);
        if (!CheckPath(m_Updates)) return false;
    } else if (mode == NRPATH_SERVER) {
        Override(m_ServerWork, NW_SERVER_WORK_PATH);
        if (!CheckPath(m_ServerWork)) return false;
    }
    Override(m_Temp, NW_TEMP_PATH);
    if (!CheckPath(m_Temp)) return false;
    InitResource();
    return true;
}

bool nrSPathImp::Install(const char* path, int mode)
{
    m_Mode = mode;
    if (!path || !*path) return false;

    // The root is the folder part of the path (the program's folder).
    size_t len = strlen(path);
    size_t cut = 0;
    for (size_t i = 0; i < len; ++i)
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':') cut = i + 1;
    if (cut >= 256) return false;
    memcpy(m_Root, path, cut);
    m_Root[cut] = '\0';

    if (!BuildPath(m_Net, "Network", m_Root)) return false;
    if (mode == NRPATH_MANAGER) {
        if (!BuildPath(m_Servers, "Servers", nullptr) || !BuildPath(m_Jobs, "Jobs", nullptr) ||
            !BuildPath(m_DropBox, "DropBox", nullptr) ||
            !BuildPath(m_Archive, "Archive", nullptr) ||
            !BuildPath(m_Updates, "Updates", nullptr))
            return false;
    } else if (mode == NRPATH_SERVER) {
        if (!BuildPath(m_ServerWork, "ServerJob", nullptr)) return false;
    }
    if (!BuildPath(m_Temp, "Temp", nullptr)) return false;

    AddPlugPathMemory(m_Root);
    AddAppPathMemory(m_Root);
    InitResource();
    return WriteConfig();
}

namespace {

bool FolderOfFileExists(const char* file)
{
    const char* slash = strrchr(file, '/');
    if (slash == nullptr) return true;   // the working directory
    if (slash == file) return true;      // the root folder
    struct stat st;
    return stat(std::string(file, slash - file).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Says, after a failed start without folders, which variable would have
// found them: an installation under another root has its "nrapi.conf" beside
// the program, and the programs look for it only where NW_ROOT_CONFIG says.
// The install configuration beside the program (in the folder it was
// started from, links resolved), "" when the folder is unknown.
std::string BesideConfig(const char* programPath)
{
    std::string folder;
    if (programPath != nullptr && strrchr(programPath, '/') != nullptr) {
        const char* slash = strrchr(programPath, '/');
        if (char* real = realpath(std::string(programPath, slash - programPath + 1).c_str(), nullptr)) {
            folder = real;
            free(real);
        }
    } else {
        // Started by its bare name from the search path: its own file.
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = '\0';
            if (char* slash = strrchr(exe, '/')) {
                *slash = '\0';
                folder = exe;
            }
        }
    }
    if (folder.empty())
        return std::string();
    return folder + (EndsWithSeparator(folder.c_str()) ? "" : "/") + "nrapi.conf";
}

bool SameFile(const char* a, const char* b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A program of one installation started without NW_ROOT_PATH or
// NW_ROOT_CONFIG while another installation holds the fixed configuration
// path: it would read that one's configuration and run that queue. True
// (and said) when so.
bool StartedFromAnotherInstallation(const char* programPath)
{
    if (EnvValue(NW_ROOT_PATH) || EnvValue(NW_ROOT_CONFIG)) return false;
    const std::string beside = BesideConfig(programPath);
    if (beside.empty() || !Exists(beside.c_str()) || !Exists(kNrFixedConfigPath) ||
        SameFile(beside.c_str(), kNrFixedConfigPath))
        return false;
    nrSysLog::GlobalLog(NRLOG_ERROR,
                        "This program's installation keeps its configuration in %s, but without NW_ROOT_CONFIG the "
                        "programs read %s, another installation's, and this one would run that queue: start it with "
                        "NW_ROOT_CONFIG=%s set (or start the other installation's own programs).",
                        beside.c_str(), kNrFixedConfigPath, beside.c_str());
    return true;
}

void ExplainMissingConfiguration(const char* config, const char* programPath)
{
    if (EnvValue(NW_ROOT_CONFIG)) {
        nrSysLog::GlobalLog(NRLOG_ERROR,
                            "%s, which NW_ROOT_CONFIG names, can be neither read nor written: set NW_ROOT_CONFIG to "
                            "the nrapi.conf of an installation, or NW_ROOT_PATH to a root folder.",
                            config);
        return;
    }
    const std::string beside = BesideConfig(programPath);
    if (!beside.empty() && beside != config && Exists(beside.c_str()))
        nrSysLog::GlobalLog(NRLOG_ERROR,
                            "This program's installation keeps its configuration in %s: start it with "
                            "NW_ROOT_CONFIG=%s set (the programs read %s unless NW_ROOT_CONFIG names another file).",
                            beside.c_str(), beside.c_str(), config);
    else
        nrSysLog::GlobalLog(NRLOG_ERROR,
                            "No install configuration: %s cannot be read. Set NW_ROOT_CONFIG to the nrapi.conf of "
                            "the installation, or NW_ROOT_PATH to a root folder.",
                            config);
}

}  // namespace

bool nrFindOrInstallFolders(nrSystemPath* path, const char* installPath, int mode, int instance)
{
    // Checked before anything is read: NW_ROOT_PATH that a further server
    // instance sets itself does not hide another installation's file.
    if (StartedFromAnotherInstallation(installPath)) return false;
    if (path->Init(mode, instance)) return true;
    nrSPathImp configured;
    // A file that is not there was reported by Init already.
    const bool readable = Exists(configured.CfgFile()) && configured.ReadConfig();
    // Installing roots the main instance's folders at the program's folder:
    // a further instance would run in them, with their settings and log.
    if (instance > 0) {
        if (path->NetDir()[0])
            nrSysLog::GlobalLog(NRLOG_ERROR, "The folder %s of instance %d cannot be made.", path->NetDir(), instance);
        else
            nrSysLog::GlobalLog(NRLOG_ERROR,
                                "Instance %d has no root: %s cannot be read and NW_ROOT_PATH is not set.", instance,
                                configured.CfgFile());
        return false;
    }
    // An install configuration that names this program's folders is kept as
    // it is, even when a folder it names cannot be made now.
    auto named = [](const char* folder) { return folder[0] != '\0'; };
    bool complete = readable && named(configured.TempDir());
    if (mode == NRPATH_SERVER)
        complete = complete && named(configured.ServerWork());
    else if (mode == NRPATH_MANAGER)
        complete = complete && named(configured.JobDir()) && named(configured.Regdir()) &&
                   named(configured.DropBox()) && named(configured.ArchiveDir()) && named(configured.UpdateDir());
    if (complete) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "A folder named in %s cannot be made; the file is left as it is.",
                            configured.CfgFile());
        return false;
    }
    // Installing writes the configuration where it was looked for: without
    // that folder it cannot, and the program's folder is left as it is.
    if (FolderOfFileExists(configured.CfgFile()) && path->Install(installPath, mode)) return true;
    ExplainMissingConfiguration(configured.CfgFile(), installPath);
    return false;
}

bool nrSPathImp::UnInstall()
{
    return true;
}

// ---- plug-in and application folders --------------------------------------------------

bool nrSPathImp::AddToList(PathList& list, const char* path)
{
    if (!path) return false;
    tag_NRSYSPATH entry;
    memset(&entry, 0, sizeof entry);
    if (!Format(entry.path, "%s", path) || !CheckPath(entry.path)) return false;
    for (int i = 0; i < list.Count(); ++i)
        if (strcasecmp(list[i].path, entry.path) == 0) return true;
    return list.Add(&entry, 1) > 0;
}

char* nrSPathImp::ListEntry(PathList& list, int i)
{
    if (i < 0 || i >= list.Count()) return nullptr;
    return list[i].path;
}

bool nrSPathImp::AddPlugPathMemory(const char* path)
{
    return AddToList(m_Plug, path);
}

bool nrSPathImp::AddAppPathMemory(const char* path)
{
    return AddToList(m_App, path);
}

bool nrSPathImp::AddPlugPath(const char* path)
{
    return AddPlugPathMemory(path) && WriteConfig();
}

bool nrSPathImp::AddAppPath(const char* path)
{
    return AddAppPathMemory(path) && WriteConfig();
}

char* nrSPathImp::PlugPath(int i)
{
    return ListEntry(m_Plug, i);
}

char* nrSPathImp::AppPath(int i)
{
    return ListEntry(m_App, i);
}

char* nrSPathImp::FindApp(const char* file)
{
    if (!file) return nullptr;
    const char* name = file;
    for (const char* p = file; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    if (!*name) return nullptr;
    char candidate[256];
    for (int i = 0; i < m_App.Count(); ++i) {
        if (Format(candidate, "%s%s", m_App[i].path, name) && Exists(candidate))
            return m_App[i].path;
    }
    return nullptr;
}

// ---- install configuration -------------------------------------------------------------

bool nrSPathImp::IsRegistered()
{
    if (EnvValue(NW_ROOT_CONFIG) || Exists(kNrFixedConfigPath)) return true;
    nrSysLog::GlobalLog(1, "Configuration file %s does not exist.", kNrFixedConfigPath);
    return false;
}

char* nrSPathImp::CfgFile()
{
    if (m_Config[0]) return m_Config;
    if (const char* cfg = EnvValue(NW_ROOT_CONFIG)) {
        struct stat st;
        bool folder = EndsWithSeparator(cfg) || (stat(cfg, &st) == 0 && S_ISDIR(st.st_mode));
        if (folder)
            Format(m_Config, "%s%snrapi.conf", cfg, EndsWithSeparator(cfg) ? "" : "/");
        else
            Format(m_Config, "%s", cfg);
    } else {
        Format(m_Config, "%s", kNrFixedConfigPath);
    }
    return m_Config;
}

bool nrSPathImp::ReadConfig()
{
    nrFileVPairs f;
    if (!f.OpenRead(CfgFile())) return false;

    if (!f.ReadPair("SystemPath", "RootPath", m_Root, sizeof m_Root) ||
        !f.ReadPair("SystemPath", "NetworkPath", m_Net, sizeof m_Net))
        return false;
    f.ReadPair("SystemPath", "JobPath", m_Jobs, sizeof m_Jobs);
    f.ReadPair("SystemPath", "ServerPath", m_Servers, sizeof m_Servers);
    f.ReadPair("SystemPath", "DropBoxPath", m_DropBox, sizeof m_DropBox);
    f.ReadPair("SystemPath", "ArchivePath", m_Archive, sizeof m_Archive);
    f.ReadPair("SystemPath", "UpdatePath", m_Updates, sizeof m_Updates);
    f.ReadPair("SystemPath", "ServerWorkPath", m_ServerWork, sizeof m_ServerWork);
    f.ReadPair("SystemPath", "TempPath", m_Temp, sizeof m_Temp);

    struct ListSection {
        const char* section;
        const char* key;
        PathList* list;
    };
    const ListSection lists[] = {{"PluginPaths", "PlugPath", &m_Plug},
                                 {"ApplicationPaths", "AppPath", &m_App}};
    for (const ListSection& ls : lists) {
        if (!f.LocateSection(ls.section)) continue;
        while (const char* v = f.LocateValue(ls.section, ls.key, false)) {
            char path[256];
            size_t n = 0;
            for (; *v && n < 255; ++v)
                if (*v != '\t' && *v != '\n' && *v != '\r') path[n++] = *v;
            path[n] = '\0';
            if (n) AddToList(*ls.list, path);  // a folder that cannot be made is left out
        }
    }
    for (int i = 0; i < m_Plug.Count(); ++i) {
        char path[256];
        memcpy(path, m_Plug[i].path, sizeof path);
        AddAppPathMemory(path);
    }

    char language[256];
    if (f.ReadPair("Language", "LanguageValue", language, sizeof language))
        Format(m_Alias, "%s", QueryLanguageAlias(language));
    return true;
}

bool nrSPathImp::WriteConfig()
{
    nrFileVPairs f;
    if (!f.OpenWrite(CfgFile())) return false;

    bool ok = f.WriteHeader("SystemPath") && f.WritePair("RootPath", m_Root) &&
              f.WritePair("NetworkPath", m_Net) && f.WritePair("JobPath", m_Jobs) &&
              f.WritePair("ServerPath", m_Servers) && f.WritePair("DropBoxPath", m_DropBox) &&
              f.WritePair("ServerWorkPath", m_ServerWork) && f.WritePair("TempPath", m_Temp) &&
              f.WritePair("ArchivePath", m_Archive) && f.WritePair("UpdatePath", m_Updates);
    ok = ok && f.WriteHeader("PluginPaths");
    for (int i = 0; ok && i < m_Plug.Count(); ++i) ok = f.WritePair("PlugPath", m_Plug[i].path);
    ok = ok && f.WriteHeader("ApplicationPaths");
    for (int i = 0; ok && i < m_App.Count(); ++i) ok = f.WritePair("AppPath", m_App[i].path);
    // The configured language stays what it is.
    ok = ok && f.WriteHeader("Language") &&
         f.WritePair("LanguageValue", QueryLanguage(m_Alias[0] ? m_Alias : "ENG"));
    ok = ok && f.Flush();
    f.Close();
    return ok;
}

// ---- languages and message texts ---------------------------------------------------------

const char* nrSPathImp::QueryLanguageAlias(const char* name)
{
    const Language* l = ByName(name);
    return l ? l->alias : "ENG";
}

const char* nrSPathImp::QueryLanguage(const char* alias)
{
    const Language* l = ByAlias(alias);
    return l ? l->name : "English";
}

int nrSPathImp::LanCode(const char* alias)
{
    const Language* l = ByAlias(alias);
    return l ? l->code : 1033;
}

int nrSPathImp::LanCodePage()
{
    const Language* l = ByAlias(m_Alias);
    return l ? l->codePage : 1252;
}

bool nrSPathImp::InitResource()
{
    nrResourceMgr* res = nrResManager();
    if (!res) return true;
    if (res->IsStarted()) return false;

    const char* lan = m_Alias[0] ? m_Alias : "ENG";
    auto fileUnder = [lan](const char* base) {
        std::string f = base;
        if (!f.empty() && f.back() != '/') f += '/';
        f += "lan/";
        f += lan;
        f += "/nrres_";
        f += lan;
        f += ".dat";
        return f;
    };

    std::string file;
    if (const char* resBase = EnvValue(NW_RES_PATH)) {
        file = fileUnder(resBase);
    } else {
        // The network folder, then the root; then the installation the
        // running program lies in (its folder, as for `manager`, or the one
        // above it, as for examples/submit_job); an installation without
        // its own texts falls back to the texts the library was built with.
        const std::string program = ProgramFolder();
        const std::string above = program.empty() ? std::string() : program + "../";
        const char* bases[] = {m_Net, m_Root, program.c_str(), above.c_str(), nrDefaultResourceBase()};
        for (const char* base : bases) {
            if (!base || !*base) continue;
            std::string f = fileUnder(base);
            if (Exists(f.c_str())) {
                file = f;
                break;
            }
        }
        if (file.empty()) file = fileUnder(m_Root[0] ? m_Root : nrDefaultResourceBase());
    }
    return res->Init(file.c_str(), 0);
}

bool nrSPathImp::FindInstallForTexts()
{
    if (m_Root[0]) return true;
    if (const char* root = EnvValue(NW_ROOT_PATH)) return RootFolders(root, NRPATH_OTHER, 0);
    // Read, never written, and nothing is made: the account may own none of it.
    if (!Exists(CfgFile())) return false;
    nrFileVPairs f;
    if (!f.OpenRead(CfgFile())) return false;
    char root[256];
    char net[256];
    if (!f.ReadPair("SystemPath", "RootPath", root, sizeof root) ||
        !f.ReadPair("SystemPath", "NetworkPath", net, sizeof net))
        return false;
    Format(m_Root, "%s", root);
    Format(m_Net, "%s", net);
    char language[256];
    if (f.ReadPair("Language", "LanguageValue", language, sizeof language))
        Format(m_Alias, "%s", QueryLanguageAlias(language));
    return true;
}

// ---- temporary files -------------------------------------------------------------------------

char* nrSPathImp::TempFile(const char* prefix)
{
    if (!prefix) prefix = "";
    unsigned int r1 = static_cast<unsigned int>(rand());
    unsigned int r2 = static_cast<unsigned int>(rand());
    unsigned int number = (r1 * 1234u + r2) & 0xFFFFFu;
    for (;;) {
        if (!Format(m_TempFile, "%s$$$_%s_%05X.tmp", m_Temp, prefix, number)) return nullptr;
        struct stat st;
        if (lstat(m_TempFile, &st) != 0) return m_TempFile;
        ++number;
    }
}

void nrSPathImp::CleanTempDir()
{
    if (!m_Temp[0]) return;
    DIR* dir = opendir(m_Temp);
    if (!dir) return;
    while (struct dirent* e = readdir(dir)) {
        char path[256];
        if (!Format(path, "%s%s%s", m_Temp, EndsWithSeparator(m_Temp) ? "" : "/", e->d_name))
            continue;
        struct stat st;
        if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path);
    }
    closedir(dir);
}

// ---- exports ---------------------------------------------------------------------------------

extern "C" nrSystemPath* nrCreateSystemPath()
{
    return new nrSPathImp();
}

extern "C" void nrDestroySystemPath(nrSystemPath* path)
{
    delete path;
}

bool nrUninstall()
{
    nrSystemPath* p = nrCreateSystemPath();
    bool ok = p->UnInstall();
    nrDestroySystemPath(p);
    return ok;
}

namespace {

bool AddInstallFolder(const char* path, bool plugin)
{
    if (!path) return false;
    nrSPathImp sp;
    if (sp.IsRegistered() && sp.Init(NRPATH_OTHER, 0))
        return plugin ? sp.AddPlugPath(path) : sp.AddAppPath(path);
    return sp.Install(path, NRPATH_OTHER);
}

}  // namespace

bool nrAddPluginPath(char* path)
{
    return AddInstallFolder(path, true);
}

bool nrAddApplicationPath(char* path)
{
    return AddInstallFolder(path, false);
}
