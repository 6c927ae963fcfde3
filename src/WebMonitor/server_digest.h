// The edit-conflict digest of a server, as the server edit form carries it
// in its "md5" field: the MD5 of the record's version, memory, processor
// count, address and the seven day words of its weekly schedule.
//
// Thread contract: pure functions over the record given.
#pragma once

#include <string>

class Md5Digest;
struct tag_nrServer;

// "%d%d%ld%s%d%d%d%d%d%d%d" of the eleven fields, every number as a signed
// 32-bit decimal, without any cut.
std::string serverDigestText(const tag_nrServer& server);
void computeServerDigest(Md5Digest& digest, const tag_nrServer& server);
std::string serverDigest(const tag_nrServer& server);
// True when the record's digest equals `posted` byte for byte.
bool verifyServerDigest(const tag_nrServer& server, const std::string& posted);
