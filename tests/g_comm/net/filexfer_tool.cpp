// Second process of the file-transfer tests:
//   filexfer_tool send|recv PORT PATH BLOCKSIZE
// connects to 127.0.0.1:PORT, runs one side of the exchange and exits with
// the transfer's status code (100 when it could not connect).
#include <cstdlib>
#include <cstring>

#include "g_filexfer.h"
#include "g_inet.h"
#include "g_tcp.h"

int main(int argc, char** argv) {
    if (argc != 5) return 99;
    int port = std::atoi(argv[2]);
    int block = std::atoi(argv[4]);
    try {
        GInetAddress address("127.0.0.1", static_cast<short>(port));
        TCPClient client(address, 10000);
        if (std::strcmp(argv[1], "send") == 0) return gSendFile(&client, argv[3], block);
        return gRecvFile(&client, argv[3], block);
    } catch (int) {
        return 100;
    }
}
