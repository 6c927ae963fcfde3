// nr_api_adp.h: adapters, the programs that carry jobs out for the server.
//
// The server never runs a job's application itself: it starts an adapter as
// a child process with one operation on its command line, reads what the
// adapter writes on standard output and standard error, and judges its exit
// status. Command line: argument 0 is the adapter's full path (no search
// path), then "-o" and the operation, "-l" and the name of the most detailed
// enabled log level, then the operation's own switches. The adapter runs in
// a process group of its own and inherits no descriptor of the server.
//
// This header holds
// - the adapter module (nrAdapterModule): the adapters a plug-in manager
//   found, registered after a GetInfo run, seen by the plug-in manager as the
//   objects of one module (nr_api_adp_proc.cpp);
// - the run functions shared by every adapter operation (namespace adp:
//   logText, checkError, getProcess, the GetInfo time limit);
// - in the marked block, the adapter plug-in objects and the job driver
//   (nr_api_adp_plugin.cpp, nr_api_adp_driver.cpp).
//
// Thread contract: an adapter module is filled by the thread that
// initialises its plug-in manager; its entries never move once registered
// (references to them stay valid for the module's life), and its lock makes
// reading while another thread registers safe. The run functions touch only
// their arguments and the system log, so driver threads of several jobs may
// call them at the same time.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "g_launcher.h"
#include "nr_plugmgr.h"

class g_FindFile;

// Size of an adapter's path field (terminator included): a full path of at
// most 255 characters is accepted, a longer one rejected (never cut).
constexpr size_t kAdapterPathSize = 256;
// GetInfo time limit (ms) when QV_ADP_GETINFO_TIMEOUT is unset or unusable.
constexpr unsigned int kAdpGetInfoTimeoutDefault = 300000;

// One registered adapter: its descriptor (version -1 unless GetInfo names
// one; name and description the file name unless GetInfo names them; module
// index 0; object index its position; private data the GetInfo answer's
// "Private" content) and the full path of its program.
struct ADAPTER : NRAPI_DESCRIPTOR {
    char Path[kAdapterPathSize];

    ADAPTER() : Path{} {}
};

// The adapter module of one plug-in manager.
class nrAdapterModule : public nrPlugModule {
public:
    // Module information: Type 4, version 3.0.0.1727, "Quorvel Adapter
    // Plugin" as name and description, platform "Linux".
    nrAdapterModule();
    ~nrAdapterModule() override;

    // Discovery of one file: runs it with GetInfo, waits (bounded by the
    // GetInfo time limit), and registers it or rejects it with a log line.
    // A full path longer than 255 characters is rejected without a run.
    // Returns the new entry, null when the adapter was rejected.
    const ADAPTER* Add(const char* fullPath, const char* fileName);

    int Objects() override;
    const NRAPI_DESCRIPTOR* Descriptor(int object) override;
    // A new adapter plug-in object (nrNewAdapterPlugin) for the entry.
    nrPlugin* Create(int object) override;
    void Destroy(nrPlugin* plugin) override;

    // The registered entry; null outside the range.
    const ADAPTER* Entry(int object);

private:
    std::mutex m_Lock;             // guards the container, not the entries
    std::deque<ADAPTER> m_Entries;  // push_back never moves an entry
};

// Registers the scan's current match in the process-wide adapter module.
// Returns that module when this call made its first entry, else null (later
// registrations and rejections). Plug-in managers keep adapter modules of
// their own; this is for programs that want one registry per process.
nrPlugModule* nrAddAdapter(g_FindFile& match);

// A new plug-in object for a registered adapter; it may keep references
// into the entry (the entry outlives it). Defined with the adapter plug-in
// objects (nr_api_adp_plugin.cpp).
nrPlugin* nrNewAdapterPlugin(const ADAPTER& adapter);

namespace adp {

// Logs a text line by line through the global log at a level: each line
// feed ends an entry (an empty line gives an empty entry, a final line feed
// none); a last part without line feed is logged with at most 1024
// characters. Null or empty text logs nothing.
void logText(unsigned int level, const char* text);

// Judges a finished run against the expected exit code. The run failed when
// its exit code is neither 0, -1 nor expected (then "Adapter returned
// unexpected code %d for %s" is logged), or when its error text is not empty,
// unless the exit code equals a non-zero expected code. errorText receives
// the run's error text; for an unexpected code with an empty error text, the
// text of message 1020. True when the run failed.
bool checkError(const Launcher& run, std::string& errorText, int expected);

// The process id of the first "[ServerMessage]" line of the run's output
// when that line reads "ProcessStarted", at most one blank, "processId=" and
// the id, ends with a line feed and has at most 127 characters; -1 when
// there is no such line. A non-numeric id reads 0.
int reportedProcess(const Launcher& run);

// reportedProcess recorded in target (Launcher::setProcessInfo, which takes
// only a process inside the process group of target's own child). True when
// a marker was found and the target took its id.
bool getProcess(const Launcher& run, Launcher& target);

// The name of the most detailed enabled log level for "-l" ("" for none).
const char* logLevelName();

// A time limit in milliseconds from the environment variable: its decimal
// value, capped at cap; fallback when it is unset, empty, not a number or 0.
unsigned int envTimeout(const char* name, unsigned int fallback, unsigned int cap);

// QV_ADP_GETINFO_TIMEOUT, read once per process (300000 by default).
unsigned int getInfoTimeout();

// Starts argv and waits for its end. When the limit passes first,
// "Launcher: Timed out executing command:" and the command text are added to
// the error text and the adapter's whole process group is ended (SIGTERM,
// then SIGKILL), so nothing it started outlives the run.
void runWaited(LaunchAndTime& run, char const* const* argv, unsigned int limitMs);

}  // namespace adp

// ==== BEGIN block owned by the adapter plug-in objects and job driver ====
// (declarations for nr_api_adp_plugin.cpp and nr_api_adp_driver.cpp; define
// nrNewAdapterPlugin above in nr_api_adp_plugin.cpp)
// The adapter plug-in objects (AdapterPlugin, AdapterJob, AdapterAppInfo),
// the job driver (AdapterJobServer) and the adapter time limits.
#include "nr_api_adp_driver.h"
// ==== END block owned by the adapter plug-in objects and job driver ====
