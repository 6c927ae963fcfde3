// A client program as a user of the library writes it: built with nothing
// but the public headers (tests/sdk/public_client.cmake), it searches for
// managers with ListManagers through a receiver of its own and prints the
// address of each manager that answered, one a line.
//
//   list_managers_client MANAGER_PORT RECEIVER_PORT
//
// Exit status: 0 when at least one manager answered within 10 s, 1 when none
// did, 2 for a bad command line or a receiver that could not bind.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "g_udpsession2010.h"
#include "nr_manager_api.h"

namespace {

std::vector<std::string> Senders(UDPSession2010& receiver)
{
    std::vector<std::string> found;
    LockedList<GInetAddress, false>& list = receiver.Senders();
    SimpleLockGuard hold(list);
    for (int i = 0; i < list.Count(); ++i)
        found.push_back(list[i].Address() ? list[i].Address() : "?");
    return found;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MANAGER_PORT RECEIVER_PORT\n", argv[0]);
        return 2;
    }
    const short managerPort = static_cast<short>(std::atoi(argv[1]));
    const short receiverPort = static_cast<short>(std::atoi(argv[2]));

    nrManagerApi* api = nrCreateManagerApi();
    int status = 1;
    try {
        UDPSession2010 receiver(AF_INET, receiverPort);
        if (!receiver.Start()) {
            std::fprintf(stderr, "the receiver did not start\n");
            nrDestroyManagerApi(api);
            return 2;
        }
        api->ListManagers(managerPort, &receiver);
        if (api->GetError() != 0)
            std::fprintf(stderr, "search: API error %d\n", api->GetError());
        // Answers come within a moment; a little more time lets a second
        // manager's answer in too.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Senders(receiver).empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (const std::string& address : Senders(receiver)) {
            std::printf("%s\n", address.c_str());
            status = 0;
        }
        receiver.Stop();
    } catch (int error) {
        std::fprintf(stderr, "receiver: error %d\n", error);
        status = 2;
    }
    nrDestroyManagerApi(api);
    return status;
}
