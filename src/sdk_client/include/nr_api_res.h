// Message resources: the texts of the system's messages, looked up by number.
//
// A resource file is a text file shaped like an enumeration whose comments are
// the texts:
//
//   enum nrMessageText
//   {
//   MSG_A = 1000, // Text of message 1000
//   MSG_B, // Text of message 1001
//   };
//
// Lines whose first character is a line feed, a carriage return, '/' or '{'
// are skipped, a line whose first character is '}' ends the file, and before
// the line holding "enum" nothing counts. Inside, every line is one
// enumerator: its number follows the first '=' (else the previous number plus
// one, starting from 0), and its text is the comment behind the first "//"
// (leading blanks skipped, cut at a later "//" unless a third '/' follows).
//
// Thread contract: one manager serves the whole process. Lookups may run from
// any number of threads at once; loading (Init, AddResource) takes the
// manager exclusively, so a plug-in may add its texts while others read. A
// text handed out stays valid while the manager lives. The missing-message
// text is a per-thread buffer that stays valid until that thread's next miss.
#pragma once

#include <functional>
#include <memory>
#include <string>

class nrSystemPath;

// One message as handed out by nrResourceMgr::GetEntry.
struct tag_NRRES_STRINGS {
    int number;        // message number
    int owner;         // 0: the system's own texts; n: the n-th private set
    const char* text;  // owned by the manager
};

// One private resource set: its name as AddResource received it.
struct tag_NRRES_PLUGS {
    char name[256];
};

class nrResourceMgr {
public:
    // Finds the application folder that holds a file with the name and
    // extension of the given path; "" when none does. Supplied by the system
    // path object that keeps the manager alive.
    using AppFinder = std::function<std::string(const char* path)>;

    nrResourceMgr();
    virtual ~nrResourceMgr();
    nrResourceMgr(const nrResourceMgr&) = delete;
    nrResourceMgr& operator=(const nrResourceMgr&) = delete;

    // First character that is not a blank, tab, line feed or carriage return
    // (the terminating zero when all are).
    virtual char* FirstNonBlank(char* s);
    // First blank, or the terminating zero.
    virtual char* FirstBlank(char* s);
    // Index of the private set with exactly this name, or -1.
    virtual int FindPlug(const char* name);

    // Text of the first message with this number and owner 0; otherwise
    // "@#$ missing message: <number> $#@".
    virtual const char* GetString(int number);
    // Loads a resource file under the given owner number. Texts add up over
    // several loads; a number already known keeps its first text. False (and
    // a logged error) when the file cannot be opened.
    virtual bool Init(const char* path, int owner);
    // True once at least one message is loaded.
    virtual bool IsStarted();
    // Loads a private resource file (found under its own name or, through the
    // owner's application folders, by its file name) as a new set; returns
    // its owner number, the existing number for a name already added, or 0
    // when the file is found nowhere or cannot be loaded.
    virtual int AddResource(const char* name);
    // Text of the first message with this owner and number, or "@#$$#@".
    virtual const char* GetPrivString(int owner, int number);

    // The loaded messages in load order (for tools and tests).
    int GetCount();
    bool GetEntry(int index, tag_NRRES_STRINGS* out);

    void SetAppFinder(AppFinder finder);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's manager, or null while no system path object exists.
nrResourceMgr* nrResManager();

// Every system path object attaches itself while it lives: the first attach
// creates the process's manager, the last detach deletes it. The finder of the
// oldest attached object serves AddResource.
void nrResAttach(const nrSystemPath* owner, nrResourceMgr::AppFinder finder);
void nrResDetach(const nrSystemPath* owner);

// The resource folder this library was built with (it holds
// lan/<ALIAS>/nrres_<ALIAS>.dat); a fall-back base when no other is set.
const char* nrDefaultResourceBase();
