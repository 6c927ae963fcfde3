/*
 * Turns typed values into the data area of a datagram and back. Most builders lay the fields out
 * in a zeroed area and pass it through Build to the GPacket constructor, which adds tag, command
 * and checksum; the readers take the same offsets from a packet and clamp the counts they find.
 * When a block fails, gMakeBlockOutcome records a result for each task, gMakeTaskError or
 * gMakeJobReport packs it, gReadBlockOutcome unpacks it, and gOutcomeMatches ties it to the block
 * the reader holds. A layout change therefore has to be made in a builder and its reader together.
 */
#include "g_packet_data.h"

#include "g_coding.h"

#include <sys/socket.h>

#include <cstring>

// The exported names of the byte order helpers (g_coding.h).
void gPutU32LE(unsigned char* p, uint32_t v) { gcode::PutU32LE(p, v); }
uint32_t gGetU32LE(const unsigned char* p) { return gcode::GetU32LE(p); }
void gPutU32BE(unsigned char* p, uint32_t v) { gcode::PutU32BE(p, v); }
uint32_t gGetU32BE(const unsigned char* p) { return gcode::GetU32BE(p); }

// Stops at whichever comes first: the end of the area, a 0, or the last slot of `out`, which is
// kept for the terminator. With outSize 4, "abcdef" comes out as "abc"; with outSize 1 the result
// is empty. The area itself need not hold a 0.
void gReadFieldText(const unsigned char* area, size_t avail, char* out, size_t outSize)
{
    if (out == nullptr || outSize == 0) return;
    size_t n = 0;
    while (n < avail && area[n] != 0 && n + 1 < outSize) {
        out[n] = static_cast<char>(area[n]);
        ++n;
    }
    out[n] = '\0';
}

namespace {

// Length of a text, looking at no more than `max` + 1 characters.
size_t BoundedLength(const char* text, size_t max)
{
    if (text == nullptr) return 0;
    // One character past `max` is looked at so that a caller can tell a text that just fits from
    // one that is too long: a result of max + 1 means too long. gMakeHostNameMessage refuses such
    // a text, the other callers cut it.
    return strnlen(text, max + 1);
}

// A packet whose data area is the given bytes (at most 240).
GPacket Build(unsigned int command, const tag_GMAC* sender, const unsigned char* area, size_t length)
{
    // The constructor ignores a length of 0 and leaves the area zero, which is how an empty error
    // text travels. Bytes past `length` are zero as well.
    return GPacket(command, sender, reinterpret_cast<const char*>(area), static_cast<int>(length));
}

void PutStatus(unsigned char* p, const tag_QvlNetStatus& s)
{
    // The order here is the wire order and has to stay in step with the offsets in GetStatus.
    // Twelve fields of 4 bytes take 48 bytes.
    const uint32_t fields[12] = {s.DroppedPackets, s.BadPackets, s.TcpRequests, s.UdpRequests,
                                 s.BootTime.year, s.BootTime.month, s.BootTime.dayOfWeek,
                                 s.BootTime.day, s.BootTime.hour, s.BootTime.minute,
                                 s.BootTime.second, s.BootTime.millisecond};
    for (size_t i = 0; i < 12; ++i) gPutU32LE(p + 4 * i, fields[i]);
}

// PutOutcome loops up to Count with no clamp of its own, so an outcome has to pass this test
// before it is packed.
bool UsableOutcome(const tagBLOCKOUTCOME* outcome)
{
    return outcome != nullptr && outcome->Count >= 1 && outcome->Count <= kTaskBlockMax;
}

// The 32 wire bytes of an outcome.
void PutOutcome(unsigned char* p, const tagBLOCKOUTCOME& outcome)
{
    // The results below are ORed in, two bits at a time, so the bytes must start at zero.
    std::memset(p, 0, kBlockOutcomeSize);
    gPutU32LE(p, kBlockOutcomeMarker);
    gPutU32LE(p + 4, outcome.JobHandle);
    gPutU32LE(p + 8, outcome.Digest);
    p[12] = static_cast<unsigned char>(outcome.Count);
    // Position 5 with result 2 lands in byte 13 + 5 / 4 = 14, shifted left by 2 * (5 % 4) = 2,
    // which sets 0x08 there.
    for (uint32_t i = 0; i < outcome.Count; ++i)
        p[13 + i / 4] |= static_cast<unsigned char>((outcome.Result[i] & 3u) << (2 * (i % 4)));
}

bool GetOutcome(const unsigned char* p, tagBLOCKOUTCOME* outcome)
{
    // Checking the count first keeps the loop inside Result and inside the packed bytes: the last
    // position, 58, is in byte 13 + 58 / 4 = 27. Nothing is written to the outcome when this
    // fails.
    if (gGetU32LE(p) != kBlockOutcomeMarker || p[12] < 1 || p[12] > kTaskBlockMax) return false;
    outcome->JobHandle = gGetU32LE(p + 4);
    outcome->Digest = gGetU32LE(p + 8);
    outcome->Count = p[12];
    for (uint32_t i = 0; i < outcome->Count; ++i) {
        const uint8_t result = static_cast<uint8_t>((p[13 + i / 4] >> (2 * (i % 4))) & 3u);
        // A result this side does not know stands for an end it cannot tell.
        outcome->Result[i] = result == kTaskEnded || result == kTaskFailed ? result : kTaskNotRun;
    }
    return true;
}

// Looks only at the slots in use, so a number left in a slot past Count is not found.
bool Lists(const tagTASKBLOCK& block, uint32_t task)
{
    const uint32_t count = block.Count > kTaskBlockMax ? kTaskBlockMax : block.Count;
    for (uint32_t i = 0; i < count; ++i)
        if (block.Tasks[i] == task) return true;
    return false;
}

// The mirror of PutStatus: each offset is 4 times the field's index in its table.
void GetStatus(const unsigned char* p, tag_QvlNetStatus* s)
{
    s->DroppedPackets = gGetU32LE(p);
    s->BadPackets = gGetU32LE(p + 4);
    s->TcpRequests = gGetU32LE(p + 8);
    s->UdpRequests = gGetU32LE(p + 12);
    s->BootTime.year = gGetU32LE(p + 16);
    s->BootTime.month = gGetU32LE(p + 20);
    s->BootTime.dayOfWeek = gGetU32LE(p + 24);
    s->BootTime.day = gGetU32LE(p + 28);
    s->BootTime.hour = gGetU32LE(p + 32);
    s->BootTime.minute = gGetU32LE(p + 36);
    s->BootTime.second = gGetU32LE(p + 40);
    s->BootTime.millisecond = gGetU32LE(p + 44);
}

}  // namespace

GPacket gMakeAck(const tag_GMAC* sender, char subCode)
{
    const unsigned char area[1] = {static_cast<unsigned char>(subCode)};
    return Build(CMD_ACKNOWLEDGE, sender, area, 1);
}

GPacket gMakeRegister(const tag_GMAC* sender, const char* serverName, unsigned short port)
{
    unsigned char area[kPacketDataSize] = {};
    // A name of the full 235 characters ends at byte 234, so byte 235 stays 0 and terminates it
    // ahead of the port.
    size_t n = BoundedLength(serverName, kRegisterNameMax);
    if (n > kRegisterNameMax) n = kRegisterNameMax;
    if (n > 0) std::memcpy(area, serverName, n);
    gcode::PutU16BE(area + kRegisterPortOffset, port);
    return Build(CMD_REGISTER, sender, area, sizeof(area));
}

GPacket gMakeTaskBlock(unsigned int command, const tag_GMAC* sender, const tagTASKBLOCK& block)
{
    unsigned char area[kPacketDataSize] = {};
    uint32_t count = block.Count > kTaskBlockMax ? kTaskBlockMax : block.Count;
    gPutU32LE(area, count);
    for (uint32_t i = 0; i < kTaskBlockMax; ++i) gPutU32LE(area + 4 + 4 * i, block.Tasks[i]);
    GPacket packet = Build(command, sender, area, sizeof(area));
    packet.EndianData();
    return packet;
}

uint32_t gBlockDigest(const tagTASKBLOCK& block)
{
    const uint32_t count = block.Count > kTaskBlockMax ? kTaskBlockMax : block.Count;
    // Slots past the count do not enter the digest, so two blocks that differ only there give the
    // same value. The order of the tasks does matter.
    uint32_t digest = 2166136261u;
    auto mix = [&digest](uint32_t value) {
        // Taking the bytes by shifts, lowest first, gives both ends the same sequence: 0x01020304
        // is mixed as 04, 03, 02, 01. The multiplication wraps modulo 2^32, which FNV-1a relies
        // on.
        for (int shift = 0; shift < 32; shift += 8) {
            digest ^= (value >> shift) & 0xFFu;
            digest *= 16777619u;
        }
    };
    mix(count);
    for (uint32_t i = 0; i < count; ++i) mix(block.Tasks[i]);
    return digest;
}

tagBLOCKOUTCOME gMakeBlockOutcome(uint32_t jobHandle, const tagTASKBLOCK& block, const tagTASKBLOCK& ended,
                                  const tagTASKBLOCK& failed)
{
    tagBLOCKOUTCOME outcome;
    outcome.JobHandle = jobHandle;
    outcome.Digest = gBlockDigest(block);
    outcome.Count = block.Count > kTaskBlockMax ? kTaskBlockMax : block.Count;
    for (uint32_t i = 0; i < outcome.Count; ++i) {
        const uint32_t task = block.Tasks[i];
        // The failed list is asked first, so it wins over the ended one. For a block of tasks 7,
        // 8, 9 with 7 ended and 9 failed, the results are 1, 0, 2, which PutOutcome packs into
        // byte 13 as 1 + (2 << 4) = 0x21.
        outcome.Result[i] = Lists(failed, task) ? kTaskFailed : Lists(ended, task) ? kTaskEnded : kTaskNotRun;
    }
    return outcome;
}

bool gOutcomeMatches(const tagBLOCKOUTCOME& outcome, uint32_t jobHandle, const tagTASKBLOCK& block)
{
    // The lower bound turns away the emptied record that gReadBlockOutcome leaves when it finds
    // nothing. The digest comes last, so it is computed only when count and job already agree.
    return outcome.Count >= 1 && outcome.Count == block.Count && outcome.JobHandle == jobHandle &&
           outcome.Digest == gBlockDigest(block);
}

GPacket gMakeTaskError(const tag_GMAC* sender, const char* text, const tagBLOCKOUTCOME* outcome)
{
    unsigned char area[kPacketDataSize] = {};
    const bool withOutcome = UsableOutcome(outcome);
    // With an outcome the text stops at 207 characters, so byte 207 is always 0. gReadBlockOutcome
    // looks for that 0 before it accepts the outcome behind it.
    const size_t max = withOutcome ? kTaskErrorWithOutcomeMax : kTaskErrorMax;
    size_t n = BoundedLength(text, max);
    if (n > max) n = max;
    if (n > 0) std::memcpy(area, text, n);
    // Only the text bytes are handed over here; the zeroed rest of the record terminates them,
    // even at 239 characters.
    if (!withOutcome) return Build(CMD_TASK_ERROR, sender, area, n);
    PutOutcome(area + kTaskErrorOutcomeOffset, *outcome);
    return Build(CMD_TASK_ERROR, sender, area, sizeof(area));
}

GPacket gMakeNetStatus(const tag_GMAC* sender, const tag_QvlNetStatus& status)
{
    unsigned char area[kNetStatusDataLength] = {};
    PutStatus(area + kNetStatusOffset, status);
    return Build(CMD_NET_STATUS, sender, area, sizeof(area));
}

GPacket gMakeSimpleMessage(const tag_GMAC* sender, const tag_SIMPLEMESSAGE& message)
{
    return Build(CMD_SIMPLE_MESSAGE, sender, message.Data, sizeof(message.Data));
}

GPacket gMakeHostNameMessage(unsigned int command, const char* hostName)
{
    size_t n = BoundedLength(hostName, kHostNameMax);
    // A name that is too long is dropped, not cut, and the receiver reads an empty name. The
    // longest accepted one, 239 characters and its 0, fills the area exactly.
    if (n == 0 || n > kHostNameMax) return GPacket(command, nullptr, nullptr, 0);
    // with its terminating 0
    return GPacket(command, nullptr, hostName, static_cast<int>(n + 1));
}

GPacket gMakeClientUpdate(unsigned int code, const char* text)
{
    unsigned char area[kClientUpdateDataLength] = {};
    gPutU32BE(area, code);
    // A text of 68 characters fills the local area to its end and leaves no 0 in it. It is still
    // terminated, because the constructor zeroes the record beyond these 72 bytes.
    size_t n = BoundedLength(text, kClientUpdateTextMax);
    if (n > kClientUpdateTextMax) n = kClientUpdateTextMax;
    if (n > 0) std::memcpy(area + kClientUpdateTextOffset, text, n);
    return Build(CMD_CLIENT_UPDATE, nullptr, area, sizeof(area));
}

GPacket gMakeJobReport(unsigned int command, const tag_GMAC* sender, uint32_t jobHandle,
                       const tagTASKBLOCK& block, const char* errorText, bool* tasksFit,
                       const tagBLOCKOUTCOME* outcome)
{
    const bool isError = command == CMD_JOB_ERROR;
    const bool withOutcome = isError && UsableOutcome(outcome);
    const uint32_t cap = isError ? kJobErrorTasksMax : kJobCompleteTasksMax;
    unsigned char area[kPacketDataSize] = {};
    gPutU32LE(area, jobHandle);
    // An outcome always fits, since it replaces the task numbers. Without one, a failed block of
    // 45 tasks exceeds the cap of 40, so `fit` is false and the report goes out with n = 0 and its
    // text. For a completed job the cap is 58, so a full block of 59 does not fit.
    const bool fit = withOutcome || block.Count <= cap;
    // The count has to be 0 beside an outcome: both start at byte 8, and gReadBlockOutcome takes a
    // nonzero count to mean task numbers.
    const uint32_t n = fit && !withOutcome ? block.Count : 0;
    gPutU32LE(area + 4, n);
    for (uint32_t i = 0; i < n; ++i) gPutU32LE(area + kJobReportTasksOffset + 4 * i, block.Tasks[i]);
    if (withOutcome) PutOutcome(area + kJobReportTasksOffset, *outcome);
    if (isError) {
        size_t len = BoundedLength(errorText, kJobErrorTextMax);
        if (len > kJobErrorTextMax) len = kJobErrorTextMax;
        if (len > 0) std::memcpy(area + kJobErrorTextOffset, errorText, len);
        // area[kJobErrorTextOffset + len] stays 0: the text is terminated
    }
    if (tasksFit != nullptr) *tasksFit = fit;
    return Build(command, sender, area, sizeof(area));
}

int gMakeFindManagerReply(const GInetAddress& manager, unsigned char* out)
{
    // The reply carries no command or checksum; its length alone tells gReadFindManagerReply which
    // family it holds.
    if (manager.IsIPv4()) {
        std::memcpy(out, manager.Storage().bytes, 4);
        return 4;
    }
    if (manager.IsIPv6()) {
        std::memcpy(out, manager.Storage().bytes, 16);
        return 16;
    }
    return 0;
}

char gReadAck(const GPacket& packet)
{
    // The command is not looked at. An area left zero gives a 0 character, which is none of the
    // GAckCode values.
    return static_cast<char>(packet.data[0]);
}

void gReadRegister(const GPacket& packet, char* name, size_t nameSize, unsigned short* port)
{
    // The bound of 235 keeps a name that arrives without a 0 from running on into the port bytes.
    gReadFieldText(packet.data, kRegisterNameMax, name, nameSize);
    if (port != nullptr)
        *port = gcode::GetU16BE(packet.data + kRegisterPortOffset);
}

void gReadTaskBlock(const GPacket& packet, tagTASKBLOCK* block)
{
    uint32_t count = gGetU32LE(packet.data);
    // The clamp keeps the last read, 4 + 4 * 58, within the 240-byte area. All slots of the block
    // are rewritten, so no task of its earlier contents survives.
    if (count > kTaskBlockMax) count = kTaskBlockMax;
    block->Count = count;
    for (uint32_t i = 0; i < kTaskBlockMax; ++i)
        block->Tasks[i] = i < count ? gGetU32LE(packet.data + 4 + 4 * i) : 0;
}

// An outcome at 208..239 does not show up in the text, because gMakeTaskError leaves a 0 ahead of
// it.
void gReadTaskError(const GPacket& packet, char* text, size_t textSize)
{
    gReadFieldText(packet.data, kPacketDataSize, text, textSize);
}

void gReadNetStatus(const GPacket& packet, tag_QvlNetStatus* status)
{
    GetStatus(packet.data + kNetStatusOffset, status);
}

// These bytes are copied whole and not treated as text, so zeros among them are kept.
void gReadSimpleMessage(const GPacket& packet, tag_SIMPLEMESSAGE* message)
{
    std::memcpy(message->Data, packet.data, sizeof(message->Data));
}

void gReadHostName(const GPacket& packet, char* name, size_t nameSize)
{
    gReadFieldText(packet.data, kPacketDataSize, name, nameSize);
}

void gReadClientUpdate(const GPacket& packet, unsigned int* code, char* text, size_t textSize)
{
    if (code != nullptr) *code = gGetU32BE(packet.data);
    // The bound is the whole rest of the data area and not the 72 bytes the builder sets, so that
    // the 0 after a text of 68 characters is found.
    gReadFieldText(packet.data + kClientUpdateTextOffset,
                   kPacketDataSize - kClientUpdateTextOffset, text, textSize);
}

void gReadJobReport(const GPacket& packet, uint32_t* jobHandle, tagTASKBLOCK* block,
                    char* text, size_t textSize)
{
    const bool isError = packet.command == CMD_JOB_ERROR;
    // The cap follows the command because the area is divided differently: in CMD_JOB_ERROR the
    // bytes from 168 on are text, and a larger count would read them as task numbers.
    const uint32_t cap = isError ? kJobErrorTasksMax : kJobCompleteTasksMax;
    if (jobHandle != nullptr) *jobHandle = gGetU32LE(packet.data);
    if (block != nullptr) {
        // A count of 0 can mean an empty block, one too large for the report, or an outcome in
        // place of the numbers; gReadBlockOutcome tells the last case apart.
        uint32_t n = gGetU32LE(packet.data + 4);
        if (n > cap) n = cap;
        block->Count = n;
        for (uint32_t i = 0; i < kTaskBlockMax; ++i)
            block->Tasks[i] = i < n ? gGetU32LE(packet.data + kJobReportTasksOffset + 4 * i) : 0;
    }
    if (text != nullptr && textSize > 0) {
        if (isError)
            gReadFieldText(packet.data + kJobErrorTextOffset, kPacketDataSize - kJobErrorTextOffset,
                           text, textSize);
        else
            text[0] = '\0';
    }
}

bool gReadBlockOutcome(const GPacket& packet, tagBLOCKOUTCOME* outcome)
{
    if (outcome == nullptr) return false;
    *outcome = tagBLOCKOUTCOME();
    bool read = false;
    if (packet.command == CMD_TASK_ERROR) {
        // Only after a text that ended before it: the bytes of a longer text
        // from a sender that knows no outcome are never taken for one.
        read = std::memchr(packet.data, 0, kTaskErrorOutcomeOffset) != nullptr &&
               GetOutcome(packet.data + kTaskErrorOutcomeOffset, outcome);
    } else if (packet.command == CMD_JOB_ERROR) {
        // With a nonzero count, bytes 8 onward are task numbers, and one that happened to equal
        // the marker must not be read as the start of an outcome.
        read = gGetU32LE(packet.data + 4) == 0 && GetOutcome(packet.data + kJobReportTasksOffset, outcome);
    }
    if (!read) *outcome = tagBLOCKOUTCOME();
    return read;
}

bool gReadFindManagerReply(const void* data, size_t length, GInetAddress* manager)
{
    if (data == nullptr || manager == nullptr) return false;
    // Zeroed first, so that the bytes past a 4-byte IPv4 address are defined. On a length other
    // than 4 or 16, `manager` is left as it was.
    storage_addr a{};
    if (length == 4) {
        std::memcpy(a.bytes, data, 4);
        manager->Init(a, AF_INET);
        return true;
    }
    if (length == 16) {
        std::memcpy(a.bytes, data, 16);
        manager->Init(a, AF_INET6);
        return true;
    }
    return false;
}
