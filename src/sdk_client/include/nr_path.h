// nr_path.h: the system path object: where an installation keeps its
// folders (root, network folder, jobs, servers, drop box, archive, updates,
// server work, temporary files), its plug-in and application folders and its
// language, read from NW_ROOT_PATH (and the other NW_ variables) or from the
// install configuration "nrapi.conf".
//
// Thread contract: a system path object belongs to one thread at a time and
// has no lock of its own. Creating and destroying system path objects may
// happen on any thread: the process's message resource manager lives as long
// as at least one of them exists (guarded by the resource lock).
#pragma once

#include "nr_api.h"

// Modes of Init and Install.
enum nrSystemPathMode : int {
    NRPATH_MANAGER = 0,   // servers, jobs, drop box, archive, updates, temp
    NRPATH_SERVER = 1,    // server work, temp
    NRPATH_OTHER = 2,     // temp only (installers, clients)
};

class nrSystemPath : public nrApi {
public:
    nrSystemPath();
    ~nrSystemPath() override;
    nrSystemPath(const nrSystemPath&) = delete;
    nrSystemPath& operator=(const nrSystemPath&) = delete;

    // Builds the folder tree under the folder part of path and writes the
    // install configuration.
    virtual bool Install(const char* path, int mode) = 0;
    virtual bool UnInstall() = 0;
    // Finds (and creates when missing) the folders of mode and instance.
    virtual bool Init(int mode, int instance) = 0;
    // Adds a folder to the list and rewrites the install configuration.
    virtual bool AddAppPath(const char* path) = 0;
    virtual bool AddPlugPath(const char* path) = 0;

    // Folders, each ending with "/" once Init or Install succeeded.
    virtual char* RootDir() = 0;
    virtual char* NetDir() = 0;
    virtual char* Regdir() = 0;      // registration files of servers
    virtual char* JobDir() = 0;
    virtual char* ServerWork() = 0;
    virtual char* DropBox() = 0;
    virtual char* TempDir() = 0;

    // A temporary file name in the temporary folder that is free now (the
    // file is not created); held in the object until the next call.
    virtual char* TempFile(const char* prefix) = 0;
    // Deletes every file (not sub-folders) of the temporary folder.
    virtual void CleanTempDir() = 0;

    virtual char* LanAlias() = 0;
    virtual int LanCode(const char* alias) = 0;
    virtual int LanCodePage() = 0;

    // Entry i of the plug-in or application folders, null out of range.
    virtual char* PlugPath(int i) = 0;
    virtual char* AppPath(int i) = 0;
    // The first application folder holding a file of that name.
    virtual char* FindApp(const char* file) = 0;
};

// A new system path object; call Init (and Install when it fails), release
// it with nrDestroySystemPath. Both exported by their plain names.
extern "C" {
nrSystemPath* nrCreateSystemPath();
void nrDestroySystemPath(nrSystemPath* path);
}
// Adds a plug-in / application folder to the installation (installing one
// rooted at the folder part of path when none is registered).
bool nrAddPluginPath(char* path);
bool nrAddApplicationPath(char* path);
// Changes nothing; true.
bool nrUninstall();
