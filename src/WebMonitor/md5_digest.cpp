#include "md5_digest.h"

#include <cstdio>
#include <cstring>

struct Md5Context {
    std::uint32_t state[4];
    std::uint32_t count[2];  // bits, low word first
    unsigned char buffer[64];
};

namespace {

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

std::uint32_t rotate(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

void transform(std::uint32_t state[4], const unsigned char block[64])
{
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8 |
               std::uint32_t(block[4 * i + 2]) << 16 | std::uint32_t(block[4 * i + 3]) << 24;
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const std::uint32_t next = d;
        d = c;
        c = b;
        b = b + rotate(a + f + kSine[i] + x[g], kShift[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void update(Md5Context& context, const unsigned char* input, std::uint32_t length)
{
    std::uint32_t index = (context.count[0] >> 3) & 0x3F;
    const std::uint32_t bitsLow = length << 3;
    context.count[0] += bitsLow;
    if (context.count[0] < bitsLow)
        ++context.count[1];
    context.count[1] += length >> 29;
    const std::uint32_t partLength = 64 - index;
    std::uint32_t i = 0;
    if (length >= partLength) {
        std::memcpy(&context.buffer[index], input, partLength);
        transform(context.state, context.buffer);
        for (i = partLength; i + 63 < length; i += 64)
            transform(context.state, &input[i]);
        index = 0;
    }
    if (length > i)
        std::memcpy(&context.buffer[index], &input[i], length - i);
}

}  // namespace

Md5Digest::Md5Digest() : context_(std::make_unique<Md5Context>())
{
    context_->state[0] = 0x67452301;
    context_->state[1] = 0xefcdab89;
    context_->state[2] = 0x98badcfe;
    context_->state[3] = 0x10325476;
    context_->count[0] = context_->count[1] = 0;
    std::memset(context_->buffer, 0, sizeof context_->buffer);
}

Md5Digest::~Md5Digest() = default;

void Md5Digest::DigestUpdate(const void* bytes, std::uint32_t length)
{
    if (finished_ != 0) {
        // On standard error, never into the page the monitor is writing.
        std::fputs("libtsmd5: DigestUpdate() called after GetDigestString()\n", stderr);
        return;
    }
    if (length == 0)
        return;
    update(*context_, static_cast<const unsigned char*>(bytes), length);
}

const char* Md5Digest::GetDigestString()
{
    if (finished_ != 0)
        return text_;
    Md5Context& context = *context_;
    unsigned char bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = static_cast<unsigned char>(context.count[0] >> (8 * i));
        bits[4 + i] = static_cast<unsigned char>(context.count[1] >> (8 * i));
    }
    static const unsigned char kPadding[64] = {0x80};
    const std::uint32_t index = (context.count[0] >> 3) & 0x3F;
    const std::uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    update(context, kPadding, padLength);
    update(context, bits, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest_[4 * i + j] = static_cast<unsigned char>(context.state[i] >> (8 * j));
    std::memset(&context, 0, sizeof context);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        text_[2 * i] = kHex[digest_[i] >> 4];
        text_[2 * i + 1] = kHex[digest_[i] & 0x0F];
    }
    text_[32] = '\0';
    finished_ = 1;
    return text_;
}
