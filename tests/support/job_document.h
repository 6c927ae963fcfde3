// The document of a command-line job as the client library writes it, for
// the tests and fuzz targets that need one to change (header only).
#pragma once

#include <string>

#include "nr_job.h"
#include "qv_parse.h"

namespace qvtest {

// A job named `name` of `user`, plug-in "Command Line Tool" version 400;
// empty when it could not be written.
inline std::string CommandJobDocument(const char* name, const char* user)
{
    nrCJob job;
    job.SetName(name);
    job.SetPlugin("Command Line Tool", 400);
    job.SetUser(user);
    if (!job.Save())
        return std::string();
    CSimpleStream stream;
    if (job.WriteBuffer(stream) <= 0)
        return std::string();
    return stream.Data();
}

}  // namespace qvtest
