// nr_appinfo.h: the application information of a job's plug-in, with the
// defaults a plug-in inherits. A job object creates the default form in
// InitPluginData (nrAppInfo for the first job version, nrAppInfo2 for the
// later ones) and deletes it through the virtual destructor.
//
// Thread contract: none; the object belongs to its job object and is used
// by the job's user thread.
#pragma once

#include "g_list.h"
#include "qv_string.h"

class nrAppDataCollection;
class nrAppDataCollection2;

// Size of each text of tagNRAPI_APPINFO (terminator included).
constexpr size_t kAppInfoTextSize = 256;

// What a plug-in tells about its application: three terminated texts.
struct tagNRAPI_APPINFO {
    char Provider[kAppInfoTextSize];     // who supplies the application
    char Description[kAppInfoTextSize];  // what it runs
    char Name[kAppInfoTextSize];         // the plug-in's display name
};

// Text the defaults give for a display name.
constexpr const char* kAppInfoNoName = "#$$??$$##";

class nrAppInfo {
public:
    nrAppInfo() = default;
    virtual ~nrAppInfo() = default;

    virtual bool Valid() { return false; }
    virtual char const* AppDisplayName() { return kAppInfoNoName; }
    virtual char const* AppDisplayNameShort() { return kAppInfoNoName; }
    // Appends the plug-in's information records; the default has none.
    virtual void GetAppInfo(gList<tagNRAPI_APPINFO, false>&) {}
    // Fill / read a collection of the application's settings.
    virtual void GetAppData(nrAppDataCollection&) {}
    virtual void SetAppData(nrAppDataCollection&) {}
    // Limits in milliseconds: launch, shutdown, one task block.
    virtual unsigned int AppUpTimeout() { return 1200000u; }
    virtual unsigned int AppDownTimeout() { return 30000u; }
    virtual unsigned int AppBusyTimeout() { return 3600000000u; }
};

class nrAppInfo2 : public nrAppInfo {
public:
    nrAppInfo2() = default;
    ~nrAppInfo2() override = default;

    void GetAppData(nrAppDataCollection&) override {}
    void SetAppData(nrAppDataCollection&) override {}
    // Outputs the application writes; the default has none.
    virtual int GetOutputCount(unsigned int) { return 0; }
    virtual bool GetOutput(unsigned int, int, QVString::CStr&) { return false; }
    virtual void GetAppData(nrAppDataCollection2&) {}
    virtual void SetAppData(nrAppDataCollection2&) {}
};
