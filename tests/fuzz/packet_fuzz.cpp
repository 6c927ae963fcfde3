// The datagram decoder: any received bytes through the record's checks and
// every command's reader. Whatever arrives, the readers stay inside the
// 240-byte data area, return terminated texts and clamped counts, and what
// they read, built again into a datagram, reads back the same.
#include <cstring>

#include "fuzz_support.h"
#include "g_inet.h"
#include "g_packet.h"
#include "g_packet_data.h"

namespace {

// A reader's text: terminated within the buffer and no longer than `max`.
void CheckText(const char* text, size_t size, size_t max)
{
    // strnlen returns size when it finds no NUL, so the first check fails for an unterminated
    // buffer without reading past it.
    size_t n = strnlen(text, size);
    FUZZ_CHECK(n < size);
    FUZZ_CHECK(n <= max);
}

// Entries past Count must be zero, not left over from the datagram or the stack. SameBlock depends
// on this, as it compares unused entries too.
void CheckBlock(const tagTASKBLOCK& block, uint32_t cap)
{
    FUZZ_CHECK(block.Count <= cap);
    for (uint32_t i = block.Count; i < kTaskBlockMax; ++i)
        FUZZ_CHECK(block.Tasks[i] == 0);
}

bool SameBlock(const tagTASKBLOCK& a, const tagTASKBLOCK& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Runs each reader, checks its bounds, builds a new datagram from the result and reads that again
// for comparison. The record may have a bad checksum, since the caller passes on every full-size
// one.
void Decode(const GPacket& packet)
{
    // Every reader on every record: a dispatcher that takes the wrong branch
    // must still stay in bounds.
    char small[16];
    // Larger than the 240-byte data area plus a NUL, so here the reader's own limit has to hold,
    // while the 16-byte buffer tests cutting to the caller's size.
    char big[300];
    unsigned short port = 0;

    (void)gReadAck(packet);

    gReadRegister(packet, big, sizeof big, &port);
    CheckText(big, sizeof big, kRegisterNameMax);
    {
        // No length test is needed before rebuilding: the check above already holds the name to
        // kRegisterNameMax.
        GPacket again = gMakeRegister(nullptr, big, port);
        FUZZ_CHECK(again.Valid());
        char name2[300];
        unsigned short port2 = 0;
        gReadRegister(again, name2, sizeof name2, &port2);
        FUZZ_CHECK(std::strcmp(big, name2) == 0);
        FUZZ_CHECK(port == port2);
    }
    // A null port must be accepted by a caller that wants just the name.
    gReadRegister(packet, small, sizeof small, nullptr);
    CheckText(small, sizeof small, sizeof small - 1);

    // Left uninitialized on purpose of the checks that follow: the reader has to fill every entry
    // itself.
    tagTASKBLOCK block;
    gReadTaskBlock(packet, &block);
    CheckBlock(block, kTaskBlockMax);
    {
        GPacket again = gMakeTaskBlock(CMD_ASSIGN_TASK, nullptr, block);
        FUZZ_CHECK(again.Valid());
        tagTASKBLOCK block2;
        gReadTaskBlock(again, &block2);
        FUZZ_CHECK(SameBlock(block, block2));
    }

    gReadTaskError(packet, big, sizeof big);
    CheckText(big, sizeof big, kPacketDataSize);
    // A received text may fill the whole data area, more than kTaskErrorMax allows a sender, so
    // just texts within that limit are expected to come back unchanged.
    if (std::strlen(big) <= kTaskErrorMax) {
        GPacket again = gMakeTaskError(nullptr, big);
        char text2[300];
        gReadTaskError(again, text2, sizeof text2);
        FUZZ_CHECK(std::strcmp(big, text2) == 0);
    }
    gReadTaskError(packet, small, sizeof small);
    CheckText(small, sizeof small, sizeof small - 1);

    tag_QvlNetStatus status;
    gReadNetStatus(packet, &status);
    {
        GPacket again = gMakeNetStatus(nullptr, status);
        tag_QvlNetStatus status2;
        gReadNetStatus(again, &status2);
        FUZZ_CHECK(std::memcmp(&status, &status2, sizeof status) == 0);
    }

    tag_SIMPLEMESSAGE message;
    gReadSimpleMessage(packet, &message);
    // The message is raw bytes, so it is compared with the data area directly and not as
    // terminated text.
    FUZZ_CHECK(std::memcmp(message.Data, packet.data, sizeof message.Data) == 0);

    gReadHostName(packet, big, sizeof big);
    CheckText(big, sizeof big, kPacketDataSize);
    if (std::strlen(big) <= kHostNameMax) {
        GPacket again = gMakeHostNameMessage(CMD_NEW_CONTROLLER, big);
        char name2[300];
        gReadHostName(again, name2, sizeof name2);
        FUZZ_CHECK(std::strcmp(big, name2) == 0);
    }

    unsigned int code = 0;
    gReadClientUpdate(packet, &code, big, sizeof big);
    // The text starts kClientUpdateTextOffset bytes into the data area, so it can be at most what
    // remains after that.
    CheckText(big, sizeof big, kPacketDataSize - kClientUpdateTextOffset);
    {
        GPacket again = gMakeClientUpdate(code, big);
        unsigned int code2 = 0;
        char text2[300];
        gReadClientUpdate(again, &code2, text2, sizeof text2);
        FUZZ_CHECK(code == code2);
        // The sender cuts the text to what one update carries.
        FUZZ_CHECK(std::strncmp(big, text2, kClientUpdateTextMax) == 0);
        FUZZ_CHECK(std::strlen(text2) <= kClientUpdateTextMax);
    }
    gReadClientUpdate(packet, nullptr, small, sizeof small);
    CheckText(small, sizeof small, sizeof small - 1);

    // The same bytes are read under both commands, whatever command arrived, because the command
    // decides the task cap and whether there is a text.
    for (unsigned int command : {CMD_JOB_COMPLETE, CMD_JOB_ERROR}) {
        GPacket report = packet;
        report.command = command;
        uint32_t handle = 0;
        tagTASKBLOCK tasks;
        gReadJobReport(report, &handle, &tasks, big, sizeof big);
        const uint32_t cap = command == CMD_JOB_ERROR ? kJobErrorTasksMax : kJobCompleteTasksMax;
        CheckBlock(tasks, cap);
        CheckText(big, sizeof big, kPacketDataSize - kJobErrorTextOffset);
        if (command == CMD_JOB_COMPLETE)
            FUZZ_CHECK(big[0] == '\0');
        // Each output may be left out, with a buffer size of 0 for the missing text.
        gReadJobReport(report, nullptr, nullptr, nullptr, 0);
        if (std::strlen(big) <= kJobErrorTextMax) {
            bool fit = false;
            GPacket again = gMakeJobReport(command, nullptr, handle, tasks, big, &fit);
            // The tasks were held to this command's cap and the text to kJobErrorTextMax, so the
            // builder has no reason to report that something was left out.
            FUZZ_CHECK(fit);
            FUZZ_CHECK(again.Valid());
            uint32_t handle2 = 0;
            tagTASKBLOCK tasks2;
            char text2[300];
            gReadJobReport(again, &handle2, &tasks2, text2, sizeof text2);
            FUZZ_CHECK(handle == handle2);
            FUZZ_CHECK(SameBlock(tasks, tasks2));
            FUZZ_CHECK(std::strcmp(big, text2) == 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qvfuzz::Quiet();

    // The discovery answer is a bare datagram of its own.
    GInetAddress manager;
    // Length alone decides: any 4 or 16 bytes are an address, and any other size is refused. An
    // accepted address must give back the same bytes.
    bool isReply = gReadFindManagerReply(data, size, &manager);
    FUZZ_CHECK(isReply == (size == 4 || size == 16));
    if (isReply) {
        unsigned char back[16];
        int n = gMakeFindManagerReply(manager, back);
        FUZZ_CHECK(static_cast<size_t>(n) == size);
        FUZZ_CHECK(std::memcmp(back, data, size) == 0);
    }

    GPacket packet;
    GPacketReceipt receipt = packet.FromWire(data, size);
    if (size < kPacketSize) {
        FUZZ_CHECK(receipt == GPacketReceipt::Short);
        // A short read leaves the record as it was.
        GPacket zero;
        FUZZ_CHECK(std::memcmp(packet.Bytes(), zero.Bytes(), kPacketSize) == 0);
        return 0;
    }
    // Bytes beyond kPacketSize are ignored, and the record takes the received bytes even when the
    // receipt is not Ok.
    FUZZ_CHECK(std::memcmp(packet.Bytes(), data, kPacketSize) == 0);
    FUZZ_CHECK((receipt == GPacketReceipt::Ok) == packet.Valid());
    // 65280, the largest sum that 256 bytes can have.
    FUZZ_CHECK(packet.ComputeChecksum() <= 256u * 255u);
    if (receipt == GPacketReceipt::Ok) {
        // A record rebuilt through SetData keeps a matching checksum.
        GPacket copy = packet;
        // The source is the data of packet, not of copy, so SetData never reads from the area it
        // is writing.
        copy.SetData(reinterpret_cast<const char*>(packet.data), static_cast<int>(kPacketDataSize));
        FUZZ_CHECK(copy.Valid());
        FUZZ_CHECK(std::memcmp(copy.Bytes(), packet.Bytes(), kPacketSize) == 0);
    }
    // Not limited to an Ok receipt: the readers must stay in bounds on damaged records as well.
    Decode(packet);
    return 0;
}
