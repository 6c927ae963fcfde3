#include "nr_vennicManagerApi.h"

#include <string>

#include "VennicCallQueue.h"
#include "osal/CoAssert.h"

namespace nrVennic {

nrManagerApi2010& ManagerApiAdapter::api()
{
    // Only a server that set the second lane's connections has calls there.
    const int worker = VennicCallQueue::worker();
    if (worker == 0)
        return *first_;
    CO_ASSERT(static_cast<size_t>(worker) <= second_.size());
    return *second_[static_cast<size_t>(worker) - 1];
}

unsigned int ManagerApiAdapter::SubmitJob(nrCJob& job, const char* attachment)
{
    // The client API takes a writable path; it does not change it.
    std::string path = attachment ? attachment : "";
    return api().SubmitJob(job, path.data());
}

}  // namespace nrVennic
