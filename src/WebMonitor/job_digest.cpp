/*
 * Joins five values of a job into one text, hashes it with MD5 and compares the result with a
 * posted digest.
 */
#include "job_digest.h"

#include "md5_digest.h"
#include "nr_job.h"

std::string jobDigestText(nrCJob& job)
{
    const char* description = job.Description();
    const tag_XmlJob* record = job.Job();
    std::string text = description != nullptr ? description : "";
    // The numbers follow with no separator: "ab", priority 50, flags 4, 2 servers and 0
    // dependencies give "ab50420".
    text += std::to_string(job.Priority());
    text += std::to_string(static_cast<int>(job.Flags()));
    text += std::to_string(record->ServerCount);
    text += std::to_string(record->DependCount);
    return text;
}

void computeJobDigest(Md5Digest& digest, nrCJob& job)
{
    const std::string text = jobDigestText(job);
    digest.DigestUpdate(text.data(), static_cast<std::uint32_t>(text.size()));
}

std::string jobDigest(nrCJob& job)
{
    Md5Digest digest;
    computeJobDigest(digest, job);
    return digest.GetDigestString();
}

bool verifyJobDigest(nrCJob& job, const std::string& posted)
{
    return jobDigest(job) == posted;
}
