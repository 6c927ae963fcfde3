#include "server_digest.h"

#include <cstdint>

#include "handle_text.h"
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
    std::string text = signedText(server.Version);
    text += signedText(server.SysInfo.TotalMemory);
    text += std::to_string(static_cast<long>(server.SysInfo.NumCpus));
    text += fieldText(server.SysInfo.IPAddress);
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
