/*
 * Converts group weights between numbers, named levels and request text, and builds the digest
 * that shows whether a group changed since its form was painted. The identifier from
 * groupIdentifier goes into that digest, so painting and checking must both obtain it the same
 * way.
 */
#include "group_fields.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "md5_digest.h"
#include "nr_srvgroup.h"

const char* const kGroupDigestBypass = "__NEWGROUPMD5_";

int groupWeightKey(float weight)
{
    if (weight == 2.0f)
        return 193;
    if (weight == 1.0f)
        return 194;
    // The literal has to be a float: a weight of 0.1f is not equal to the double 0.1.
    if (weight == 0.1f)
        return 195;
    return 0;
}

std::string groupWeightNumber(float weight)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(weight));
    return buffer;
}

float groupWeightFromRequest(const std::string& text)
{
    if (text == "high")
        return 2.0f;
    if (text == "normal")
        return 1.0f;
    if (text == "low")
        return 0.1f;
    // Trailing text is ignored, so 12abc reads as 12. strtod also accepts inf and nan, which
    // groupWeightInRange refuses.
    return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

bool groupWeightInRange(float weight)
{
    return std::isfinite(weight) && weight >= 0.0f && weight <= 100.0f;
}

unsigned short groupIdentifier(nrCServerGroupCollection& groups, const nrCServerGroup& group)
{
    unsigned int count = 0;
    nrCServerGroup* all = groups.GetServerGroups(count);
    unsigned short identifier = 0;
    for (unsigned int i = 0; i < count && identifier == 0; ++i)
        if (all[i].Impl() == group.Impl())
            identifier = static_cast<unsigned short>(i + 1);
    nrCServerGroupCollection::ReleaseServerGroups(all);
    return identifier;
}

std::string groupDigestText(const nrCServerGroup& group, unsigned short identifier)
{
    const char* name = group.GetGroupName();
    char numbers[128];
    // The numbers follow each other without separators: identifier 2, migrating, 3 servers, weight
    // 0.1f and no suspending give 2130.1000000010 after the name.
    std::snprintf(numbers, sizeof numbers, "%d%d%d%.9g%d", static_cast<int>(identifier),
                  group.CanMigrate() ? 1 : 0, group.Count(), static_cast<double>(group.GetWeight()),
                  group.CanSuspendExisting() ? 1 : 0);
    return std::string(name != nullptr ? name : "") + numbers;
}

void computeGroupDigest(Md5Digest& digest, const nrCServerGroup& group, unsigned short identifier)
{
    const std::string text = groupDigestText(group, identifier);
    digest.DigestUpdate(text.data(), static_cast<std::uint32_t>(text.size()));
}

std::string groupDigest(const nrCServerGroup& group, unsigned short identifier)
{
    Md5Digest digest;
    computeGroupDigest(digest, group, identifier);
    return digest.GetDigestString();
}

bool verifyGroupDigest(const nrCServerGroup& group, unsigned short identifier, const std::string& posted)
{
    return posted == kGroupDigestBypass || posted == groupDigest(group, identifier);
}
