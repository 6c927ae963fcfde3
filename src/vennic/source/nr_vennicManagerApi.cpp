#include "nr_vennicManagerApi.h"

#include <string>

namespace nrVennic {

unsigned int ManagerApiAdapter::SubmitJob(nrCJob& job, const char* attachment)
{
    // The client API takes a writable path; it does not change it.
    std::string path = attachment ? attachment : "";
    return api_.SubmitJob(job, path.data());
}

}  // namespace nrVennic
