// The edit-conflict digest of a job: the MD5 of its description, priority,
// flag word, server count and dependency count, as the job edit form
// carries it in its "md5" field. Every field always enters the digest,
// whatever the description's length.
//
// Thread contract: pure functions over the job given.
#pragma once

#include <string>

class Md5Digest;
class nrCJob;

// "%s%d%d%d%d" of the five fields, without any cut.
std::string jobDigestText(nrCJob& job);
void computeJobDigest(Md5Digest& digest, nrCJob& job);
std::string jobDigest(nrCJob& job);
// True when the job's digest equals `posted` byte for byte.
bool verifyJobDigest(nrCJob& job, const std::string& posted);
