// The web monitor's MD5 digest object (RFC 1321): feed bytes, then read the
// digest once as 32 lower-case hexadecimal digits. The edit pages use it for
// their edit-conflict tokens.
//
// Thread contract: an object is used by one thread at a time; objects share
// nothing.
#pragma once

#include <cstdint>
#include <memory>

struct Md5Context;

class Md5Digest {
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    // Appends `length` bytes to the message. After GetDigestString the bytes
    // are ignored and a line saying so goes to standard error.
    void DigestUpdate(const void* bytes, std::uint32_t length);
    // The first call finishes the digest; every call returns the same text,
    // valid while the object lives.
    const char* GetDigestString();

private:
    std::unique_ptr<Md5Context> context_;
    unsigned char digest_[16] = {};
    char text_[33] = {};
    std::int32_t finished_ = 0;
};
