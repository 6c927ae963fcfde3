/*
 * Checks that a job's digest is the MD5 of five fields joined without separators, and that
 * verification accepts just that exact string. Fill sets description, priority and flags, while
 * the tests write the two counts straight into the job record. Md5Of hashes a hand-written text,
 * giving an expected value that doesn't come from jobDigest.
 */
#include "job_digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "md5_digest.h"
#include "nr_job.h"

namespace {

std::string Md5Of(const std::string& text)
{
    Md5Digest digest;
    digest.DigestUpdate(text.data(), static_cast<std::uint32_t>(text.size()));
    return digest.GetDigestString();
}

// A failed ASSERT_TRUE leaves only this helper, so the calling test would run on with priority and
// flags unset.
void Fill(nrCJob2010& job, const std::string& description, int priority, unsigned flags)
{
    ASSERT_TRUE(job.SetDescription(description.c_str()));
    job.SetPriority(priority);
    job.Job()->Flags = flags;
}

TEST(JobDigest, TextOfTheFiveFieldsAndItsMd5)
{
    nrCJob2010 job;
    // 0x80000804 has the top bit set, so as a signed 32-bit number it is -2147481596; server count
    // 2 and dependency count 1 follow it directly, giving "-214748159621".
    Fill(job, "render", 37, 0x80000804u);
    job.Job()->ServerCount = 2;
    job.Job()->DependCount = 1;
    // The flag word as a signed number.
    EXPECT_EQ(jobDigestText(job), "render37-214748159621");
    EXPECT_EQ(jobDigest(job), Md5Of("render37-214748159621"));
    EXPECT_TRUE(verifyJobDigest(job, Md5Of("render37-214748159621")));
}

TEST(JobDigest, EveryFieldCountsAlsoBehindALongDescription)
{
    const std::string longText(255, 'd');
    nrCJob2010 job;
    Fill(job, longText, 50, 0x8);
    const std::string before = jobDigest(job);

    job.SetPriority(51);
    EXPECT_NE(jobDigest(job), before) << "priority";
    // Each field goes back to its starting value before the next one changes, so every mismatch
    // has a single cause; the closing equality confirms that nothing was left altered.
    job.SetPriority(50);
    job.Job()->Flags = 0x808;
    EXPECT_NE(jobDigest(job), before) << "flags";
    job.Job()->Flags = 0x8;
    job.Job()->ServerCount = 1;
    EXPECT_NE(jobDigest(job), before) << "servers";
    job.Job()->ServerCount = 0;
    job.Job()->DependCount = 3;
    EXPECT_NE(jobDigest(job), before) << "dependencies";
    job.Job()->DependCount = 0;
    EXPECT_EQ(jobDigest(job), before);
}

TEST(JobDigest, VerifyIsAnExactCompare)
{
    nrCJob2010 job;
    Fill(job, "x", 1, 0);
    const std::string right = jobDigest(job);
    std::string upper = right;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A digest of digits alone would be unchanged by upper-casing, so the case check below needs
    // at least one letter.
    ASSERT_NE(upper, right);
    EXPECT_FALSE(verifyJobDigest(job, upper));
    EXPECT_FALSE(verifyJobDigest(job, ""));
    EXPECT_FALSE(verifyJobDigest(job, "BYPASS-MARKER!"));
    EXPECT_FALSE(verifyJobDigest(job, right + " "));
    EXPECT_TRUE(verifyJobDigest(job, right));
}

}  // namespace
