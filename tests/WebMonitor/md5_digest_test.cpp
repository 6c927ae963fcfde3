/*
 * Checks Md5Digest against known digests, with input given in one call or in pieces. Two helpers
 * carry the one-call cases: one builds a byte pattern of a given length, the other hashes a string
 * in a single update and returns the hex text. The piecewise test takes its expected value from
 * that same one-call path, so it relies on the fixed-value tests to show that path is right. The
 * last test pins down what happens once the digest has been read.
 */
#include "md5_digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string digestOf(const std::string& text)
{
    Md5Digest digest;
    digest.DigestUpdate(text.data(), static_cast<std::uint32_t>(text.size()));
    // The conversion to std::string copies the text before the local digest is destroyed.
    return digest.GetDigestString();
}

// Bytes (i * 7 + 3) mod 256, so every block boundary sees varied data.
std::string patterned(std::size_t n)
{
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

TEST(Md5Digest, Rfc1321TestSuite)
{
    const struct {
        const char* text;
        const char* md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(digestOf(c.text), c.md5) << '"' << c.text << '"';
}

// MD5 appends one 0x80 byte and an 8-byte length, so 55 bytes just fill a 64-byte block (55 + 1 +
// 8) while 56 need a second one.
TEST(Md5Digest, PaddingBoundaries)
{
    // Reference values from an independent MD5 implementation.
    const struct {
        std::size_t length;
        const char* md5;
    } cases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"}, {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {63, "a62f6d59e837867693f042f5b8f5a236"}, {64, "7160b8fb5e9e4023d549c3971fbaeead"},
        {65, "70bd662e7aefbda85a0f7244167b7897"}, {1000, "10046f077f2082ac19676b8079f1cb1a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(digestOf(patterned(c.length)), c.md5) << c.length << " bytes";
}

TEST(Md5Digest, PiecesGiveTheSameDigestAsOneCall)
{
    const std::string bytes = patterned(1000);
    const std::string whole = digestOf(bytes);
    // The first split reaches offsets 1, 2, 64, 128 and 129: 62 bytes complete a part-filled
    // block, then 64 arrive as a whole one.
    const std::vector<std::vector<std::size_t>> splits = {
        {0, 1, 0, 1, 62, 64, 1, 0},  // empty calls, single bytes, block crossings
        {63, 2, 63, 129},
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 55, 9, 65},
    };
    for (const auto& split : splits) {
        Md5Digest digest;
        std::size_t at = 0;
        for (std::size_t n : split) {
            digest.DigestUpdate(bytes.data() + at, static_cast<std::uint32_t>(n));
            at += n;
        }
        // Whatever the split leaves goes in here, 871 bytes for the first one.
        digest.DigestUpdate(bytes.data() + at, static_cast<std::uint32_t>(bytes.size() - at));
        EXPECT_EQ(std::string(digest.GetDigestString()), whole);
    }
}

TEST(Md5Digest, SecondReadAndMisuseKeepTheText)
{
    Md5Digest digest;
    digest.DigestUpdate("abc", 3);
    const char* first = digest.GetDigestString();
    // Both sides are const char*, so this compares addresses, not text.
    EXPECT_EQ(digest.GetDigestString(), first);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    digest.DigestUpdate("more", 4);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "libtsmd5: DigestUpdate() called after GetDigestString()\n");
    EXPECT_EQ(digest.GetDigestString(), first);
    // Reads through the old pointer, so the late update must not have altered the text there.
    EXPECT_STREQ(first, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
