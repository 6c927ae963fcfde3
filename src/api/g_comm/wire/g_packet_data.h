// The data area of each datagram command: how senders build it and how
// receivers read it. Every field is written and read one by one with its own
// bounds; nothing is read past the 240-byte area, and every text a reader
// returns is terminated inside the caller's buffer.
//
// Data area layouts (offsets inside the 240-byte area; integers are
// little-endian unless marked BE):
//   CMD_ACKNOWLEDGE        0: sub-code character (GAckCode)
//   CMD_REGISTER           0..234: server name (at most 235 characters);
//                          235: 0; 236..237: TCP port, u16 BE (0 = use the
//                          manager's configured server port); 238..239: 0
//   CMD_TASK_COMPLETE,
//   CMD_ASSIGN_TASK        tagTASKBLOCK: 0: u32 count (0..59);
//                          4..239: 59 u32 task numbers
//   CMD_TASK_ERROR         0..238: error text (at most 239 characters); the
//                          zero fill ends it. With the outcome of each task
//                          of the block: text at most 207 characters, its
//                          zero within 0..207, the outcome at 208..239
//   CMD_NET_STATUS         0..15: zero; 16..63: tag_QvlNetStatus (four u32
//                          counts, then the boot time as eight u32);
//                          64..87: zero (88 bytes set in all)
//   CMD_SIMPLE_MESSAGE     0..239: tag_SIMPLEMESSAGE, the plug-ins' own bytes
//   CMD_NEW_CONTROLLER,
//   CMD_REQUEST_CONTROL,
//   CMD_CONTROL_GRANTED,
//   CMD_CONTROL_DENIED     host name with its terminating 0; a name of more
//                          than 239 characters leaves the area zero
//   CMD_CLIENT_UPDATE      0..3: update code, u32 BE; 4..71: text, at most
//                          67 characters with its 0, a longer one cut to 68
//                          (the zero fill at 72 ends it); 72 bytes set
//   CMD_JOB_COMPLETE       0: u32 job handle; 4: u32 count n (0..58);
//                          8..239: n u32 task numbers
//   CMD_JOB_ERROR          0: u32 job handle; 4: u32 count n (0..40);
//                          8..167: n u32 task numbers; 168..239: error
//                          text, at most 71 characters, terminated. With
//                          the outcome of each task: n = 0 and the outcome
//                          at 8..39 (the block is the one the manager took
//                          at the server's registration)
//   every other command    all zero
// A block with more tasks than a job report holds is first reported with
// CMD_TASK_COMPLETE / CMD_TASK_ERROR, and the job report then carries n = 0.
// The outcome of a failed block (32 bytes; a reader that does not know it
// reads the error text alone and takes the whole block for failed):
//   0: u32 marker kBlockOutcomeMarker; 4: u32 job handle; 8: u32 digest of
//   the block (gBlockDigest); 12: u8 count (1..59); 13..27: two bits per
//   position of the block, in its order, position i in byte 13 + i / 4 at
//   bit 2 * (i % 4): 0 not run, 1 ended with status 0, 2 failed; 28..31:
//   zero. It is read only when its marker is there and, in CMD_TASK_ERROR,
//   the text ended before it, so that no text of an older sender is taken
//   for one.
// The reply to CMD_FIND_MANAGER is no record: a bare datagram with the
// manager's address bytes, 4 for IPv4 or 16 for IPv6, in network order.
//
// Thread contract: stateless functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "g_inet.h"
#include "g_packet.h"
#include "g_packet_records.h"

constexpr size_t kRegisterNameMax = 235;       // characters
constexpr size_t kRegisterPortOffset = 236;
constexpr size_t kTaskErrorMax = 239;          // characters
constexpr size_t kNetStatusOffset = 16;
constexpr size_t kNetStatusDataLength = 88;
constexpr size_t kHostNameMax = 239;           // characters
constexpr size_t kClientUpdateTextOffset = 4;
constexpr size_t kClientUpdateTextMax = 68;    // characters (67 travel with their 0)
constexpr size_t kClientUpdateDataLength = 72;
constexpr size_t kJobReportTasksOffset = 8;
constexpr unsigned int kJobCompleteTasksMax = 58;
constexpr unsigned int kJobErrorTasksMax = 40;
constexpr size_t kJobErrorTextOffset = 168;
constexpr size_t kJobErrorTextMax = 71;        // characters
static_assert(kJobReportTasksOffset + 4 * kJobCompleteTasksMax == kPacketDataSize);
static_assert(kJobReportTasksOffset + 4 * kJobErrorTasksMax == kJobErrorTextOffset);
static_assert(kJobErrorTextOffset + kJobErrorTextMax + 1 == kPacketDataSize);
static_assert(4 + 4 * kTaskBlockMax == kPacketDataSize);
constexpr uint32_t kBlockOutcomeMarker = 0x52425651u;   // "QVBR" in its wire bytes
constexpr size_t kBlockOutcomeSize = 32;
constexpr size_t kTaskErrorOutcomeOffset = kPacketDataSize - kBlockOutcomeSize;   // 208
constexpr size_t kTaskErrorWithOutcomeMax = kTaskErrorOutcomeOffset - 1;          // 207 characters
static_assert(kJobReportTasksOffset + kBlockOutcomeSize <= kJobErrorTextOffset);
static_assert(13 + (kTaskBlockMax + 3) / 4 <= 28);

// What became of each task of a block that failed, by the block's
// positions. A result of kTaskNotRun also stands for a task whose end the
// server does not know.
constexpr uint8_t kTaskNotRun = 0;
constexpr uint8_t kTaskEnded = 1;    // ended with status 0
constexpr uint8_t kTaskFailed = 2;
struct tagBLOCKOUTCOME {
    uint32_t JobHandle = 0;
    uint32_t Digest = 0;     // gBlockDigest of the block it is of
    uint32_t Count = 0;      // positions in use, 1..59
    uint8_t Result[kTaskBlockMax] = {};
};

// A digest of a block's count and task numbers, in order (FNV-1a over their
// little-endian bytes): both ends compute it over the block they hold.
uint32_t gBlockDigest(const tagTASKBLOCK& block);
// The outcome of `block` (of job `jobHandle`), given the tasks of it that
// ended with status 0 and those that failed; every other task is not run.
// A task in both lists counts as failed.
tagBLOCKOUTCOME gMakeBlockOutcome(uint32_t jobHandle, const tagTASKBLOCK& block, const tagTASKBLOCK& ended,
                                  const tagTASKBLOCK& failed);
// True when the outcome is of this job's block: same job, same count and
// digest.
bool gOutcomeMatches(const tagBLOCKOUTCOME& outcome, uint32_t jobHandle, const tagTASKBLOCK& block);
static_assert(kNetStatusOffset + sizeof(tag_QvlNetStatus) <= kNetStatusDataLength);

// ---- building -------------------------------------------------------------
// `sender` may be null (no tag: datagrams to and from clients, CMD_NEW_JOB).

GPacket gMakeAck(const tag_GMAC* sender, char subCode);
// The name is cut to 235 characters.
GPacket gMakeRegister(const tag_GMAC* sender, const char* serverName, unsigned short port);
// CMD_TASK_COMPLETE or CMD_ASSIGN_TASK; a count above 59 is sent as 59.
GPacket gMakeTaskBlock(unsigned int command, const tag_GMAC* sender, const tagTASKBLOCK& block);
// The text is cut to 239 characters, or to 207 with an outcome (not null,
// with a count of 1..59; any other is not sent).
GPacket gMakeTaskError(const tag_GMAC* sender, const char* text, const tagBLOCKOUTCOME* outcome = nullptr);
GPacket gMakeNetStatus(const tag_GMAC* sender, const tag_QvlNetStatus& status);
GPacket gMakeSimpleMessage(const tag_GMAC* sender, const tag_SIMPLEMESSAGE& message);
// CMD_NEW_CONTROLLER, CMD_REQUEST_CONTROL, CMD_CONTROL_GRANTED or
// CMD_CONTROL_DENIED, without tag.
GPacket gMakeHostNameMessage(unsigned int command, const char* hostName);
// CMD_CLIENT_UPDATE, without tag.
GPacket gMakeClientUpdate(unsigned int code, const char* text);
// CMD_JOB_COMPLETE (errorText ignored) or CMD_JOB_ERROR (text cut to 71
// characters). When the block holds more tasks than the report takes, the
// report carries n = 0 and *tasksFit is set false: the caller then reports
// the block with CMD_TASK_COMPLETE / CMD_TASK_ERROR first. A CMD_JOB_ERROR
// with an outcome (as gMakeTaskError takes it) carries n = 0 and the
// outcome instead of the numbers, and *tasksFit is true.
GPacket gMakeJobReport(unsigned int command, const tag_GMAC* sender, uint32_t jobHandle,
                       const tagTASKBLOCK& block, const char* errorText, bool* tasksFit,
                       const tagBLOCKOUTCOME* outcome = nullptr);
// The discovery answer: the address bytes into `out` (16 bytes of room).
// Returns the length (4 or 16), or 0 for an address of another family.
int gMakeFindManagerReply(const GInetAddress& manager, unsigned char* out);

// ---- reading --------------------------------------------------------------
// The packet has passed its checksum; these never read past its data area.

char gReadAck(const GPacket& packet);
// Name into `name` (cut to nameSize - 1 and terminated); port in host order.
void gReadRegister(const GPacket& packet, char* name, size_t nameSize, unsigned short* port);
// Count clamped to 59 before the numbers are read; slots past it are zero.
void gReadTaskBlock(const GPacket& packet, tagTASKBLOCK* block);
void gReadTaskError(const GPacket& packet, char* text, size_t textSize);
void gReadNetStatus(const GPacket& packet, tag_QvlNetStatus* status);
void gReadSimpleMessage(const GPacket& packet, tag_SIMPLEMESSAGE* message);
void gReadHostName(const GPacket& packet, char* name, size_t nameSize);
// The text runs to its 0 or to the end of the data area.
void gReadClientUpdate(const GPacket& packet, unsigned int* code, char* text, size_t textSize);
// Job handle, the tasks (count clamped to 58 or 40 by the command) and, for
// CMD_JOB_ERROR, the text (empty for CMD_JOB_COMPLETE). `text` may be null.
void gReadJobReport(const GPacket& packet, uint32_t* jobHandle, tagTASKBLOCK* block,
                    char* text, size_t textSize);
// The outcome that a CMD_TASK_ERROR or CMD_JOB_ERROR carries; false (the
// record emptied) when it carries none, or a count outside 1..59.
bool gReadBlockOutcome(const GPacket& packet, tagBLOCKOUTCOME* outcome);
// The discovery answer's body: 4 bytes give an IPv4, 16 an IPv6 address;
// any other length is false.
bool gReadFindManagerReply(const void* data, size_t length, GInetAddress* manager);

// Little-endian and big-endian fields of a data area (exposed for the
// records that other modules place into datagrams).
void gPutU32LE(unsigned char* p, uint32_t v);
uint32_t gGetU32LE(const unsigned char* p);
void gPutU32BE(unsigned char* p, uint32_t v);
uint32_t gGetU32BE(const unsigned char* p);
// Copies text bytes from a fixed area of `avail` bytes until a 0 or the end
// of the area, cut to outSize - 1 and terminated.
void gReadFieldText(const unsigned char* area, size_t avail, char* out, size_t outSize);
