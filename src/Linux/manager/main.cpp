// manager: runs the queue's manager core until SIGINT or SIGTERM. All
// settings come from the manager's configuration ("quorvel.xml" in the
// network folder); the program takes no arguments.
//
// Threads: main creates and initialises the core and runs its accept loop
// (StartManager), then closes it with CloseManager(true). The manager core
// runs threads of its own; the signal handler may run on any of them and
// only calls nrSignalStopNetworkManager (an atomic store and a write to the
// wake pipe), so the closing itself always happens in the main thread.
//
// The queue's node server (the queue as a node tree) runs in a thread of its
// own beside the core: started after the core's Initialize, stopped after
// the accept loop has returned and before the core is closed, so its
// connection to the manager port goes while the manager still serves. Its
// thread is waited for at most a few seconds.
//
// The allocator's settings are made before main (allocator.cpp); while the
// core loads the queue in Initialize, a heap warmer fills the heap's pages
// ahead of it on a thread of its own, ended when Initialize returns.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>

#include "allocator.h"
#include "g_heaptrim.h"
#include "nr_mgr.h"
#include "nr_vennicServer.h"
#include "program_start.h"
#include "qv_program_help.h"
#include "startup_echo.h"

namespace {

// Set by the handler; a stop asked before the accept loop has started is
// seen here, as the core only takes stop requests once it runs.
volatile sig_atomic_t stopAsked = 0;

extern "C" void Sig_Handler(int)
{
    int saved = errno;
    stopAsked = 1;
    nrSignalStopNetworkManager();
    errno = saved;
}

// How many client sessions the manager holds, how many one local account or
// remote address may, and how many are kept for root and its own.
void PrintSessionSlots(TheNetworkManager* manager)
{
    if (manager->MaxSessionsPerAddress() > 0)
        std::printf("Client sessions: %d at once, %d per local account or remote address, %d kept for root.\n",
                    manager->SessionSlots(), manager->MaxSessionsPerAddress(), manager->PeerShare().Reserved());
    else
        std::printf("Client sessions: %d at once, %d kept for root.\n", manager->SessionSlots(),
                    manager->PeerShare().Reserved());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    // Texts take the character set of the environment; numbers, files and
    // logs keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    // The manager takes no options. Asked for help it prints the usage
    // alone and ends with 0; any other argument gets the banner, the usage
    // and the argument it does not take, and ends with 1.
    if (argc > 1) {
        const bool help = qvAsksForHelp(argc, argv);
        if (!help)
            PrintProgramBanner("Manager");
        std::printf("\nusage : %s\n\n", argv[0]);
        std::printf("    The manager takes no options: it serves until SIGINT or SIGTERM.\n");
        std::printf("\n  for more settings see the file Network/quorvel.xml\n");
        std::fflush(stdout);
        if (help)
            return 0;
        std::fprintf(stderr, "%s: unexpected argument %s.\n", argv[0], argv[1]);
        return 1;
    }
    PrintProgramBanner("Manager");

    CatchStopSignals(Sig_Handler);

    // Room for client sessions: the manager holds half the open-file limit.
    TheNetworkManager::RaiseOpenFileLimit();

    // Outlives the core and its log.
    static StartupEcho echo("manager", "Serving on port");
    // What is reported before the core's log exists (the settings file).
    QV_SetDefaultLoggerCB(&echo);
    NetworkManagerImp* theManager = nrCreateNetworkManager();
    if (!theManager) {
        std::fprintf(stderr, "Unable to launch the Quorvel manager.\n");
        return 1;
    }
    bool initialized = false;
    initialized = theManager->Initialize(argv[0], nullptr, &echo);
    if (!initialized) {
        nrDestroyNetworkManager(theManager);
        QV_SetDefaultLoggerCB(nullptr);
        std::fprintf(stderr, "Unable to initialize the Quorvel manager.\n");
        return 1;
    }

    PrintSessionSlots(static_cast<TheNetworkManager*>(theManager));
    // Heap freed by a large job's intake, and by peers' big calls, goes
    // back to the system on the trimmer's thread when a trim pays.
    gHeapTrimmer::Process().Start(std::chrono::seconds(10), 64u << 20, kKeptHeapTop);
    struct StopTrimmer {
        ~StopTrimmer() { gHeapTrimmer::Process().Stop(); }
    } stopTrimmer;

    // Who is believed: one reading of "vennic.cfg" for the manager port and
    // the node server.
    auto* listener = dynamic_cast<TheNetworkManager*>(theManager);
    const nrVennic::TrustSettings trust = nrVennicServer::readSecurity(*theManager);
    if (listener != nullptr)
        listener->SetTrust(trust);
    // The node server connects to the manager's port once it is open.
    nrVennicServer::start(*theManager, trust,
                          [listener] { return listener == nullptr || listener->ListenPort() != 0; });
    if (!stopAsked)
        theManager->StartManager();
    nrVennicServer::stop();
    auto* core = dynamic_cast<TheNetworkManager*>(theManager);
    const bool socketFailed = core != nullptr && core->SocketError.load();
    theManager->CloseManager(true);

    // No handler touches the core: nrSignalStopNetworkManager reaches only
    // a manager whose accept loop is registered, and the close unregisters it.
    nrDestroyNetworkManager(theManager);
    QV_SetDefaultLoggerCB(nullptr);
    // A start that never served (the port taken, a stop during start-up
    // after an error) or a listener that failed is a failure.
    if (socketFailed || (echo.Failed() && !echo.Served())) {
        std::fprintf(stderr, "The Quorvel manager could not serve.\n");
        return 1;
    }
    return 0;
}
