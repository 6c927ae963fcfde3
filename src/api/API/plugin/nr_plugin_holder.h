// The job holders the default plug-in object makes (nrCJobManager on the
// manager's side, nrCJobServer on the server's) own their job: ending one
// closes the job's plug-in data and deletes the job, then the holder.
#pragma once

#include "nr_job.h"

template <typename Holder>
void nrDestroyJobHolder(Holder* holder)
{
    if (!holder) return;
    if (nrCJob* job = holder->Job()) {
        job->ClosePluginData();
        delete job;
    }
    delete holder;
}
