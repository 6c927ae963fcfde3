#include "server_digest.h"

#include <cstdint>

#include "md5_digest.h"
#include "nr_server.h"

namespace {

std::string signedText(std::uint32_t value)
{
    return std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace

std::string serverDigestText(const tag_nrServer& server)
{
    // Only what the form edits: the record's version, memory, processors
    // and address are the server's own report, which changes under an open
    // form when the server registers (its record is listed before its
    // registration is applied, and a server started again on other hardware
    // or at another address reports anew).
    std::string text;
    for (const std::uint32_t day : server.ServerSchedule.Days)
        text += signedText(day);
    return text;
}

void computeServerDigest(Md5Digest& digest, const tag_nrServer& server)
{
    const std::string text = serverDigestText(server);
    digest.DigestUpdate(text.data(), static_cast<std::uint32_t>(text.size()));
}

std::string serverDigest(const tag_nrServer& server)
{
    Md5Digest digest;
    computeServerDigest(digest, server);
    return digest.GetDigestString();
}

bool verifyServerDigest(const tag_nrServer& server, const std::string& posted)
{
    return serverDigest(server) == posted;
}
