/*
 * Fills, checksums and checks the datagram record in place. A record built whole is zeroed, given
 * its fields and checksummed last, because the sum covers the command, the tag and the data alike.
 * Received bytes and copies of another record keep the checksum they came with, so that Valid can
 * judge it. A field written directly needs a new checksum before the record is sent.
 */
#include "g_packet.h"

#include <cstring>

namespace {

// The length is signed, so the lower bound has to hold before callers cast it to size_t.
bool DataFits(const char* data, int length)
{
    return data != nullptr && length >= 1 && length <= static_cast<int>(kPacketDataSize);
}

}  // namespace

GPacket::GPacket()
{
    Reset();
}

GPacket::GPacket(unsigned int cmd, const tag_GMAC* from, const char* bytes, int length)
{
    Reset();
    command = cmd;
    if (from != nullptr) std::memcpy(&sender, from, sizeof(sender));
    if (DataFits(bytes, length)) std::memcpy(data, bytes, static_cast<size_t>(length));
    checksum = ComputeChecksum();
    EndianHeader();
}

void GPacket::Reset()
{
    std::memset(static_cast<tagPACKET*>(this), 0, sizeof(tagPACKET));
}

void GPacket::SetData(const char* bytes, int length)
{
    if (DataFits(bytes, length)) std::memcpy(data, bytes, static_cast<size_t>(length));
    checksum = ComputeChecksum();
}

void GPacket::SetData(unsigned int cmd, const tag_GMAC* from, const char* bytes, int length)
{
    if (DataFits(bytes, length)) std::memcpy(data, bytes, static_cast<size_t>(length));
    if (from != nullptr) std::memcpy(&sender, from, sizeof(sender));
    command = cmd;
    checksum = ComputeChecksum();
    EndianHeader();
}

uint32_t GPacket::ComputeChecksum() const
{
    const unsigned char* p = Bytes();
    uint32_t sum = 0;
    for (size_t i = 0; i < kPacketSize; ++i) {
        // Bytes 4..7 are skipped, which equals summing them as zero, so a stored checksum never
        // changes the result. A CMD_PING without tag or data sums its command bytes: 3 + 115 + 117
        // + 71 = 306.
        if (i >= offsetof(tagPACKET, checksum) && i < offsetof(tagPACKET, checksum) + 4) continue;
        sum += p[i];
    }
    return sum;
}

bool GPacket::Valid() const
{
    return checksum == ComputeChecksum();
}

GPacket& GPacket::operator=(const tagPACKET& other)
{
    // memmove allows `other` to be this same record.
    std::memmove(static_cast<tagPACKET*>(this), &other, sizeof(tagPACKET));
    return *this;
}

GPacketReceipt GPacket::FromWire(const void* buffer, size_t length)
{
    if (buffer == nullptr || length < kPacketSize) return GPacketReceipt::Short;
    // On BadChecksum the received bytes stay in the record; only Short leaves the earlier
    // contents.
    std::memcpy(static_cast<tagPACKET*>(this), buffer, kPacketSize);
    EndianHeader();
    return Valid() ? GPacketReceipt::Ok : GPacketReceipt::BadChecksum;
}

GInboundPacket::GInboundPacket(const tagPACKET& packet, const GInetAddress& from)
    : GInetAddress(), GPacket()
{
    GPacket::operator=(packet);
    Init(from.Storage(), static_cast<short>(from.Family()));
    SetPort(from.Port());
}

GInboundPacket& GInboundPacket::operator=(const tagPACKET& packet)
{
    GPacket::operator=(packet);
    return *this;
}
