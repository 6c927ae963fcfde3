// nr_spath_imp.h: the system path object's implementation. Folders come from
// NW_ROOT_PATH and the other NW_ variables (read once, when the library is
// loaded; NW_ROOT_PATH again by Init when it was unset then) or from the
// install configuration file "nrapi.conf" (NW_ROOT_CONFIG, or the fixed
// install path). NW_ROOT_CONFIG may name the file itself or a folder that
// holds "nrapi.conf".
//
// Thread contract: as nrSystemPath: one thread at a time, no lock of its own.
#pragma once

#include "g_list.h"
#include "nr_path.h"

// One entry of the plug-in and application folder lists.
struct tag_NRSYSPATH {
    unsigned char flag;   // always 0
    char path[256];       // ends with "/"
};

// The fixed path of the install configuration.
constexpr const char* kNrFixedConfigPath = "/usr/tollis/quorvel/nrapi.conf";

class nrSPathImp : public nrSystemPath {
public:
    nrSPathImp();
    ~nrSPathImp() override;

    bool Install(const char* path, int mode) override;
    bool UnInstall() override;
    bool Init(int mode, int instance) override;
    bool AddAppPath(const char* path) override;
    bool AddPlugPath(const char* path) override;
    char* RootDir() override { return m_Root; }
    char* NetDir() override { return m_Net; }
    char* Regdir() override { return m_Servers; }
    char* JobDir() override { return m_Jobs; }
    char* ServerWork() override { return m_ServerWork; }
    char* DropBox() override { return m_DropBox; }
    char* TempDir() override { return m_Temp; }
    char* TempFile(const char* prefix) override;
    void CleanTempDir() override;
    char* LanAlias() override { return m_Alias; }
    int LanCode(const char* alias) override;
    int LanCodePage() override;
    char* PlugPath(int i) override;
    char* AppPath(int i) override;
    char* FindApp(const char* file) override;

    char* ArchiveDir() { return m_Archive; }
    char* UpdateDir() { return m_Updates; }
    int Mode() const { return m_Mode; }
    int PlugPathCount() const { return m_Plug.Count(); }
    int AppPathCount() const { return m_App.Count(); }

    // True when NW_ROOT_CONFIG is set or the fixed configuration file exists
    // (logged when neither).
    bool IsRegistered();
    // The configuration file path (stored in the object once asked for).
    char* CfgFile();
    bool ReadConfig();
    // The folders of mode and instance under root, named as NW_ROOT_PATH
    // names them ("Network" or "Network-N" and the usual names inside it);
    // every other folder is cleared. Nothing is made.
    bool RootFolders(const char* root, int mode, int instance);
    bool WriteConfig();
    // Loads the message texts of the object's language into the process's
    // resource manager; false when they were loaded already or the file
    // cannot be read.
    bool InitResource();
    // For an object that only loads message texts (no Init): takes the
    // root and network folder NW_ROOT_PATH names, else those of the install
    // configuration, read and never written; nothing is made. False when
    // neither names them.
    bool FindInstallForTexts();

    // Makes sure the folder exists (creating one level, mode 775) and ends
    // the buffer (256 bytes) with "/". Something that exists under the name
    // passes; an empty path fails.
    static bool CheckPath(char* path);
    // buf (256 bytes): its own value when that passes CheckPath, else base
    // (the network folder when null) followed by name.
    bool BuildPath(char* buf, const char* name, const char* base);
    bool AddPlugPathMemory(const char* path);
    bool AddAppPathMemory(const char* path);

    // Language table: "ENG" for a name outside it, "English" for an alias
    // outside it.
    static const char* QueryLanguageAlias(const char* name);
    static const char* QueryLanguage(const char* alias);

private:
    typedef gList<tag_NRSYSPATH, false> PathList;
    static bool AddToList(PathList& list, const char* path);
    static char* ListEntry(PathList& list, int i);

    char m_Root[256];
    char m_Net[256];
    char m_ServerWork[256];
    char m_Servers[256];
    char m_Jobs[256];
    char m_DropBox[256];
    char m_Temp[256];
    char m_Config[256];
    char m_Archive[256];
    char m_Updates[256];
    PathList m_Plug;
    PathList m_App;
    char m_TempFile[256];
    int m_Mode;
    char m_Alias[256];
};

// Finds the folders of mode and instance (Init); when that fails, installs
// at the folder part of installPath, unless the install configuration names
// this mode's folders already (it is never replaced) or the instance is a
// further one (its folders are never the ones an install makes). The reason
// of a refusal goes to the process log.
bool nrFindOrInstallFolders(nrSystemPath* path, const char* installPath, int mode, int instance);
