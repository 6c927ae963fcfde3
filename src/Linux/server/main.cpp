// server: runs the queue's server core on this host until SIGINT or SIGTERM.
//
//   server [-n N]      run instance N (0 by default)
//   server -q VALUE    print the configured manager name and exit
//   server -m NAME     store NAME as the manager (automatic search off), exit
//   server -h, --help  print the usage and exit
//
// Threads: main runs the core's life cycle (Initialize, StartServer,
// CloseServer(true)); the core runs threads of its own. The signal handler
// may run on any of them: it only calls nrSignalNetworkServerStop, which
// writes to the core's wake pipe, and the accept loop in the main thread does
// the closing.
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "nr_netserver.h"
#include "nr_srvcfg.h"
#include "program_start.h"
#include "qv_program_help.h"
#include "startup_echo.h"

namespace {

constexpr const char* kDefaultRoot = "/usr/tollis/quorvel";
constexpr size_t kManagerNameMax = sizeof(tagServerSettings::ManagerName) - 1;

std::atomic<NetworkServerImp*> theServer{nullptr};
// Handlers currently inside their call on the core; the main thread waits
// for none before it destroys the core.
std::atomic<int> handlersActive{0};

static_assert(std::atomic<NetworkServerImp*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void Sig_Handler(int)
{
    int saved = errno;
    handlersActive.fetch_add(1);
    NetworkServerImp* server = theServer.load();
    if (server)
        nrSignalNetworkServerStop(server);
    handlersActive.fetch_sub(1);
    errno = saved;
}

void PrintUsage(const char* program)
{
    std::printf("\nusage : %s [-n <server type>] [-q MANAGER] [-m <manager name>]\n\n", program);
    std::printf("    -q MANAGER  (Query current manager name and exit)\n");
    std::printf("    -m <manager name>  (Sets manager name or ip and exits)\n");
    std::printf("    -n <server type> (Starts instance number)\n");
    std::printf("    -h, --help  (Prints this text and exits with 0)\n");
    std::printf("\n  for more settings see the file Network/quorvel.xml\n");
}

// A decimal instance number from 0 to 65535; false for anything else (a
// negative or larger number would shift the server's port past its range).
bool ParseInstance(const char* text, int& instance)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > 65535)
        return false;
    instance = static_cast<int>(value);
    return true;
}

// Takes the core away from the handler and waits until no handler uses it.
NetworkServerImp* Detach()
{
    NetworkServerImp* server = theServer.exchange(nullptr);
    while (handlersActive.load() != 0)
        usleep(1000);
    return server;
}

}  // namespace

int main(int argc, char** argv)
{
    // Texts take the character set of the environment; numbers, files and
    // logs keep the "C" form.
    std::setlocale(LC_CTYPE, "");
    std::string managerName;
    bool setManager = false;
    bool query = false;
    bool usage = false;
    int instance = 0;

    // Asking for help, anywhere on the line, gets the usage and nothing
    // else; what the parser refused is said after the usage, once.
    for (int i = 1; i < argc; ++i) {
        if (qvIsHelpArgument(argv[i])) {
            PrintUsage(argv[0]);
            return 0;
        }
    }
    std::string refused;
    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, ":m:n:q:")) != -1) {
        switch (option) {
        case 'm':
            managerName.assign(optarg, strnlen(optarg, kManagerNameMax));
            setManager = true;
            break;
        case 'n':
            if (!ParseInstance(optarg, instance)) {
                std::fprintf(stderr, "%s: the instance number must be a number from 0 to 65535.\n", argv[0]);
                usage = true;
            }
            break;
        case 'q':
            query = true;
            break;
        case ':':
            if (refused.empty())
                refused = std::string("the option -") + static_cast<char>(optopt) + " needs a value";
            usage = true;
            break;
        default:
            if (refused.empty())
                refused = std::string("unknown option -") + static_cast<char>(optopt);
            usage = true;
            break;
        }
    }
    if (optind < argc) {
        if (refused.empty())
            refused = std::string("unexpected argument ") + argv[optind];
        usage = true;
    }
    if (usage) {
        PrintUsage(argv[0]);
        std::fflush(stdout);   // the usage first, then what was refused
        if (!refused.empty())
            std::fprintf(stderr, "%s: %s.\n", argv[0], refused.c_str());
        return 1;
    }
    if (query)
        setManager = false;   // the query wins; nothing is stored

    // A further instance roots its folders ("-N") under the installation
    // unless the environment names a root: NW_ROOT_PATH, or the RootPath of
    // the install configuration NW_ROOT_CONFIG names.
    if (instance > 0) {
        const char* root = std::getenv("NW_ROOT_PATH");
        const char* config = std::getenv("NW_ROOT_CONFIG");
        if ((!root || !*root) && (!config || !*config))
            setenv("NW_ROOT_PATH", kDefaultRoot, 1);
    }

    // Reading or storing the manager's name touches the settings file only:
    // nothing is written to the log of a server that may be running.
    // Outlives the core and its log.
    static StartupEcho echo("server", "TCP server started listening on port");
    // A server without adapters gets no job: the operator hears it at once.
    echo.EchoWarning(1721);
    // What is reported before the core's log exists (the settings file).
    QV_SetDefaultLoggerCB(&echo);
    if (!query)
        PrintProgramBanner("Server");   // the query prints the name alone
    if (query || setManager) {
        nrXmlServerCfg settings;
        if (instance > 0)
            settings.SetServerType(instance);
        bool ok = settings.InitializeSettings(argv[0]);
        if (ok && query) {
            std::printf("%s\n", settings.Settings().ManagerName);
        } else if (ok) {
            ok = settings.SaveManagerName(managerName.c_str());
            std::string why;
            if (ok && !nrXmlServerCfg::ManagerNameResolves(managerName.c_str(), why))
                std::fprintf(stderr,
                             "%s: warning: the manager name \"%s\" cannot be found (%s); it is stored in %s, and the "
                             "server will keep trying it.\n",
                             argv[0], managerName.c_str(), why.c_str(), settings.GetConfigFileName());
        }
        QV_SetDefaultLoggerCB(nullptr);
        if (!ok)
            std::fprintf(stderr, "Unable to initialize the Quorvel server.\n");
        return ok ? 0 : 1;
    }

    CatchStopSignals(Sig_Handler);

    NetworkServerImp* created = nrCreateNetworkServer();
    if (!created) {
        std::fprintf(stderr, "Unable to launch the Quorvel server.\n");
        return 1;
    }
    theServer.store(created);
    created->SetServerType(instance);

    if (!created->Initialize(argv[0], nullptr, &echo)) {
        nrDestroyNetworkServer(Detach());
        QV_SetDefaultLoggerCB(nullptr);
        std::fprintf(stderr, "Unable to initialize the Quorvel server.\n");
        return 1;
    }

    umask(022);
    // A stop asked before the accept loop runs is kept by the core, so
    // StartServer then returns at once.
    created->StartServer();
    created->CloseServer(true);

    nrDestroyNetworkServer(Detach());
    QV_SetDefaultLoggerCB(nullptr);
    if (echo.Failed() && !echo.Served()) {
        std::fprintf(stderr, "The Quorvel server could not serve.\n");
        return 1;
    }
    return 0;
}
