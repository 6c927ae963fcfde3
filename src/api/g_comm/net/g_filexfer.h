// Whole files over a connected TCP socket, in one fixed exchange:
//   sender   -> receiver  4 bytes, file length, u32 little-endian (0: no file)
//   receiver -> sender    1 byte, 0x01 ready / 0x00 refused
//   sender   -> receiver  the file's bytes, in blocks of at most the block size
//   receiver -> sender    1 byte, 0x01 every byte stored / 0x00
// No name travels: the receiver stores the bytes under the path its caller
// chose. Lengths with the sign bit set (2 GiB and more) are refused.
//
// Thread contract: both functions block the calling thread for the whole
// exchange; the socket must not be used by another thread meanwhile.
#pragma once

class GSocket;

// Status codes of both functions.
enum gFileTransferStatus {
    G_XFER_OK = 0,          // transferred, final answer positive
    G_XFER_MEMORY = 1,      // no memory for the block buffer
    G_XFER_OPEN = 2,        // the file could not be opened
    G_XFER_REFUSED = 3,     // sender: all sent, final answer negative
    G_XFER_NOFILE = 4,      // receiver: the sender announced no file
    G_XFER_FAILED = 5,      // connection failed or timed out, write failed, empty file
};

// Time limit of each wait of the exchange, in milliseconds.
constexpr unsigned int G_XFER_WAIT_MS = 30000;

int gSendFile(GSocket* socket, const char* path, int blockSize);
int gRecvFile(GSocket* socket, const char* path, int blockSize);
