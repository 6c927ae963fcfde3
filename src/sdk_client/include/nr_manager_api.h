// nr_manager_api.h: the manager connection as a job object sees it.
//
// A client's job object may hold one of these (not owned) and then sends
// each change it is given to the manager at once. The client API implements
// the interface; every operation takes the job's handle first, sends one
// request of the manager's text protocol and returns true only when the
// manager confirmed it (false at once when not connected, or on a socket
// error, which the API keeps as its last error).
//
// Text arguments reach a request line as they are: callers pass texts
// without CR or LF (the job object refuses such texts before calling).
//
// Thread contract: an implementation takes its own lock around each request;
// the calls block the calling thread until the manager has answered.
#pragma once

#include "g_time.h"
#include "nr_info_records.h"

class nrManagerApi {
public:
    virtual ~nrManagerApi() = default;

    virtual bool SetJobPriority(unsigned int job, int priority) = 0;
    // The whole flags word.
    virtual bool SetJobFlags(unsigned int job, unsigned int flags) = 0;
    virtual bool SetJobDescription(unsigned int job, char* description) = 0;
    virtual bool SetJobNotifications(unsigned int job, tag_NotifyData& alerts) = 0;
    // The job `job` waits for the job `dependsOn`.
    virtual bool AddDependency(unsigned int job, unsigned int dependsOn) = 0;
    virtual bool DelDependency(unsigned int job, unsigned int dependsOn) = 0;
    virtual bool AddJobServer(unsigned int job, tag_GMAC server) = 0;
    virtual bool DelJobServer(unsigned int job, tag_GMAC server) = 0;
    virtual bool SetJobSrvCount(unsigned int job, int count) = 0;
};
