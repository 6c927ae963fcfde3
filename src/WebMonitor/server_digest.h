// The edit-conflict digest of a server, as the server edit form carries it
// in its "md5" field: the MD5 of the seven day words of its weekly schedule,
// the record's part that the form edits (what the server reports about
// itself changes without an edit and stays out).
//
// Thread contract: pure functions over the record given.
#pragma once

#include <string>

class Md5Digest;
struct tag_nrServer;

// "%d%d%d%d%d%d%d" of the day words, each as a signed 32-bit decimal.
std::string serverDigestText(const tag_nrServer& server);
void computeServerDigest(Md5Digest& digest, const tag_nrServer& server);
std::string serverDigest(const tag_nrServer& server);
// True when the record's digest equals `posted` byte for byte.
bool verifyServerDigest(const tag_nrServer& server, const std::string& posted);
