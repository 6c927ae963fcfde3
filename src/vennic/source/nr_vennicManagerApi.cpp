#include "nr_vennicManagerApi.h"

#include <string>

#include "VennicCallQueue.h"
#include "osal/CoAssert.h"

namespace nrVennic {

nrManagerApi2010& ManagerApiAdapter::api()
{
    // Only a server that set the second lane's connection has calls there.
    const int lane = VennicCallQueue::lane();
    CO_ASSERT(lane == 0 || lanes_[1] != nullptr);
    return *lanes_[lane == 0 ? 0 : 1];
}

unsigned int ManagerApiAdapter::SubmitJob(nrCJob& job, const char* attachment)
{
    // The client API takes a writable path; it does not change it.
    std::string path = attachment ? attachment : "";
    return api().SubmitJob(job, path.data());
}

}  // namespace nrVennic
