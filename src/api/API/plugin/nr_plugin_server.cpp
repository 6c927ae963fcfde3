// The default plug-in object's server side: the job server of a job and the
// plug-in's empty job record.
#include <memory>
#include <new>

#include "nr_api_xml.h"
#include "nr_job.h"
#include "nr_plugin.h"
#include "nr_plugin_holder.h"

nrCJobServer* nrPlugin::JobServer(nrXml& document, NetworkServer* server)
{
    std::unique_ptr<nrCJob> job(new (std::nothrow) nrCJob());
    if (!job) return nullptr;
    job->Copy(document);
    nrCJobServer* jobServer = new (std::nothrow) nrCJobServer(server, job.get());
    if (!jobServer) return nullptr;
    job.release();   // the job server holds it now
    jobServer->Job()->InitPluginData();
    if (!jobServer->Job()->Load()) {
        DestroyJobServer(jobServer);
        return nullptr;
    }
    return jobServer;
}

void nrPlugin::DestroyJobServer(nrCJobServer* jobServer)
{
    nrDestroyJobHolder(jobServer);
}

nrCJob* nrPlugin::GeneralJob()
{
    nrCJob* job = new (std::nothrow) nrCJob();
    if (job) job->InitPluginData();
    return job;
}

void nrPlugin::DestroyGeneralJob(nrCJob* job)
{
    if (!job) return;
    job->ClosePluginData();
    delete job;
}

void* nrPlugin::PrivateIface()
{
    return nullptr;
}
