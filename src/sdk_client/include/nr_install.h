// nr_install.h: the install utility for installers of the queue and of the
// applications that plug into it: the library's interface version, finding
// an installation, reading the interface version of an installed library
// edition, and installing or registering folders through the system path
// object.
//
// Thread contract: an install utility object belongs to one thread at a time;
// it keeps no state. nrIVersion may be called from any thread.
#pragma once

// The interface version of this library.
constexpr unsigned int NR_INTERFACE_VERSION = 201600;

extern "C" {
// The library's interface version (201600). Exported by name, so that an
// installer can read it from an installed edition with the loader.
int nrIVersion(void);
}

class nrInstallUtil {
public:
    nrInstallUtil() = default;
    nrInstallUtil(const nrInstallUtil&) = delete;
    nrInstallUtil& operator=(const nrInstallUtil&) = delete;

    // When the buffer (a path buffer of 256 bytes) is not null and the
    // install configuration exists at the fixed install location, writes its
    // folder ("/usr/tollis/quorvel/") into the buffer and returns true. The
    // number is not used.
    virtual bool FindQuorvel(unsigned int version, char* folder);
    // Always false on this platform.
    virtual bool IsQuorvel();
    // The interface version of the installed library edition for a version
    // number v (found with FindQuorvel): 100 gives 100 when the installation
    // folder exists; otherwise the edition "nrapi%02d.dll" with v / 10 in the
    // installation folder reports its nrIVersion, or counts as 200 when it
    // cannot be loaded or exports none. 0 when nothing is found.
    virtual unsigned int GetQVIVer(unsigned int version);
    // Installs the folder tree rooted at the folder (a slash is appended to
    // the caller's text when it lacks one, so its buffer needs room for one
    // more character). False for a null or empty folder.
    virtual bool Install(char* folder);
    // The system path object's UnInstall: changes nothing, true.
    virtual bool UnInstall();
    // Registers an application: `app` (or `plugin` when app is null) as an
    // application folder, then `plugin` as a plug-in folder. False when the
    // chosen folder is null or empty or a step fails.
    virtual bool AddApplication(char* plugin, char* app);

    // Virtual so that an object made by a derived class may also be released
    // through nrDestroyInstallUtil.
    virtual ~nrInstallUtil() = default;
};

// A new install utility; release it with nrDestroyInstallUtil (null ignored).
// Both exported by their plain names.
extern "C" {
nrInstallUtil* nrCreateInstallUtil();
void nrDestroyInstallUtil(nrInstallUtil* util);
}
