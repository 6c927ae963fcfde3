#include "VennicServerLoop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "VennicBaseServerAPI.h"
#include "VennicBaseClientAPI.h"
#include "VennicClientAPI.h"
#include "VennicClientConnection.h"
#include "VennicDaemonConfig.h"
#include "VennicNetworkIdentity.h"
#include "VennicDaemonInfo.h"
#include "VennicFrameServer.h"
#include "VennicNodeServerAPI.h"
#include "VennicMulticastServer.h"
#include "VennicServerContext.h"
#include "VennicSessionLimits.h"
#include "fileUtil/CoFilePath.h"
#include "fileUtil/CoLocale.h"
#include "logger/CoAsyncLogger.h"
#include "loggerBase/CoMsg.h"
#include "network/CoNetworkLocal.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "osal/CoSignalHandler.h"

using namespace Vennic;

namespace {

const char* const RESERVED_OPTIONS = "c:sD:R:L:hd";
const char* const WORKER_TAIL = "-processSocketAsConnection";

// A stop asked while no base server exists yet (also before the loop was
// entered); the loop sees it before it starts serving, and it is spent when
// the loop returns.
std::atomic<bool> stopAsked{false};

struct SpendStop {
    ~SpendStop() { stopAsked = false; }
};

// The directory part of argv[0], made absolute; the current directory
// without an argument vector.
std::string programDirectory(int argc, char** argv)
{
    char cwd[4096];
    std::string current = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return current;
    std::string program = argv[0];
    size_t slash = program.rfind('/');
    if (slash == std::string::npos) return current;
    std::string dir = slash == 0 ? "/" : program.substr(0, slash);
    if (dir[0] == '/') return dir;
    while (dir.compare(0, 2, "./") == 0) dir.erase(0, 2);
    return dir == "." || dir.empty() ? current : current + "/" + dir;
}

void printUsage(const char* program)
{
    CoMsg::postShell(nullptr,
                     "Usage: %s\n  [-s] (shutdown server)\n  [-c <config file>]\n  [-R <resource strings file>]\n"
                     "  [-D <resource strings dump file>]\n  [-L <language (*ENG, FRA, DEU, CHS, JPN)>]\n"
                     "  [-d] (daemonize)\n",
                     program);
}

bool isRegularFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the command line asked for.
struct Options {
    bool shutdown = false;
    bool daemonize = false;
    bool configRead = false;
    std::string configPath;
    std::string dumpFile;
    std::string resourceFile;
    std::string language;
};

// Parses the options; 0 to go on, else the loop's result.
int parseOptions(int argc, char** argv, VennicGetOpt* hook, Options& options)
{
    std::string letters = RESERVED_OPTIONS;
    if (hook != nullptr) {
        const char* own = hook->getOptionLetters();
        for (const char* c = own ? own : ""; *c; ++c) {
            if (*c == ':') continue;
            if (std::strchr(RESERVED_OPTIONS, *c) != nullptr) {
                CO_MSG_ERROR("Server implementation used reserved command line switch '%c'.", *c);
                return 1;
            }
        }
        letters += own ? own : "";
    }
    if (argc == 2 && std::strcmp(argv[1], "--Shutdown") == 0) {
        options.shutdown = true;
        return 0;
    }
    // 0, not 1: only then does the parser forget the previous command line
    // (a word it stopped inside, the order it was permuting), which may be
    // freed by now when the loop runs a second time in this process.
    ::optind = 0;
    ::opterr = 0;
    int c;
    while ((c = ::getopt(argc, argv, letters.c_str())) != -1) {
        switch (c) {
        case 'c':
            options.configPath = ::optarg;
            if (isRegularFile(options.configPath)) {
                readDaemonConfig(options.configPath);
                options.configRead = true;
            } else {
                CO_MSG_WARNING("-%c option is used but specified path leads to no config file.", 'c');
            }
            break;
        case 's': options.shutdown = true; break;
        case 'D': options.dumpFile = ::optarg; break;
        case 'R': options.resourceFile = ::optarg; break;
        case 'L': options.language = ::optarg; break;
        case 'h': printUsage(argv[0]); return 1;
        case 'd': options.daemonize = true; break;
        default:
            if (hook != nullptr) hook->handleOption(c, ::optarg);
            break;
        }
    }
    return 0;
}

// Asks a daemon of this host on the node port to shut down.
int shutdownRunningServer(const VennicDaemonInfo& info)
{
    VennicClientConnection connection(VennicServerId(info.getNodePort(), "localhost"), false);
    VennicBaseClientAPI client(&connection);
    if (!client.Shutdown()) {
        // A daemon that answered the call with an error is running and
        // refused; only one nobody answered is not running.
        if (client.isConnected()) {
            CoMsg::postShell(nullptr, "Vennic shutdown refused: %s\n", client.lastError().c_str());
            return 1;
        }
        CoMsg::postShell(nullptr, "Server is not running.\n");
        return 0;
    }
    if (client.Ping(2000)) {
        CoMsg::postShell(nullptr, "Vennic shutdown unsuccessful.\n");
        return 1;
    }
    CoMsg::postShell(nullptr, "Server has been shut down.\n");
    return 0;
}


void postNoticeAt(const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    CoMsg::postNotice(file, line, nullptr, fmt, args);
    va_end(args);
}

// The daemon's own record. The loop thread fills it before the servers
// start; from then on it is read and replaced through the base server,
// under its lock (the network monitor rewrites it on its own thread).
VennicDaemonInfo& thisServerInfo()
{
    static VennicDaemonInfo* info = new VennicDaemonInfo();
    return *info;
}

// The host's log callback as the process's log router. One object for the
// process: a record that a library thread is still handing over when the
// loop detaches the callback goes to the default router, never to a freed
// router or to the callback after the loop returned.
class MsgRouter : public CoMsg::Router {
public:
    void attach(VennicServerAPI::LogCallback cb)
    {
        std::lock_guard<std::mutex> guard(lock_);
        logCb_ = cb;
    }
    void detach()
    {
        std::lock_guard<std::mutex> guard(lock_);
        logCb_ = nullptr;
    }
    void post(const CoMsg& msg) override
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (logCb_ == nullptr) {
            guard.unlock();
            CoMsg::Router().post(msg);
            return;
        }
        std::string file = msg.getFile();
        size_t slash = file.rfind('/');
        if (slash != std::string::npos) file.erase(0, slash + 1);
        logCb_(static_cast<VennicServerAPI::Level>(msg.getLevelValue()), msg.getText().c_str(), file.c_str(),
               msg.getLine());
    }

private:
    std::mutex lock_;
    VennicServerAPI::LogCallback logCb_ = nullptr;
};

MsgRouter& msgRouter()
{
    static MsgRouter* router = new MsgRouter();
    return *router;
}

// Where the daemon's records go for one run: the host's callback, or the
// file logger of [Logger].
class DaemonLogging {
public:
    // joinShared: the file is appended to, never rotated or truncated.
    DaemonLogging(VennicServerAPI::LogCallback log, const CoConfigFileReader& cfg, const std::string& programDir,
                  int argc, char** argv, bool joinShared)
    {
        if (log != nullptr) {
            msgRouter().attach(log);
            CoMsg::setRouter(&msgRouter());
            routed_ = true;
            return;
        }
        const char* envDir = std::getenv("VENNICD_LOG");
        std::string dir = envDir != nullptr && *envDir ? envDir
                                                       : cfg.getString("Logger", "LogDir", (programDir + "/log").c_str());
        std::string name = cfg.getString("Logger", "LogFilename", argc > 0 && argv[0] ? argv[0] : "vennicd");
        logger_.reset(new CoAsyncLogger(name.c_str(), dir.c_str(), cfg.getInt("Logger", "MaxNumLogFiles", 50),
                                        cfg.getInt("Logger", "MaxLogFileSizeInMB", 50), -1, joinShared));
        logger_->start();
    }
    ~DaemonLogging()
    {
        if (logger_) logger_->stop();
        logger_.reset();
        if (routed_) {
            CoMsg::setRouter(nullptr);
            msgRouter().detach();
        }
    }
    // Process per connection: the workers write the same file.
    void share()
    {
        if (logger_) logger_->setSharedLogFile();
    }
    // A worker ends with _exit: what it logged is written first.
    void flush()
    {
        if (logger_) CoAsyncLogger::flush();
    }

private:
    std::unique_ptr<CoAsyncLogger> logger_;
    bool routed_ = false;
};

// The discovery server from its start to the end of the run.
struct DiscoveryServer {
    bool started = false;
    ~DiscoveryServer() { stop(); }
    void stop()
    {
        if (started) VennicMulticastServer::destroyInstance();
        started = false;
    }
};

// -R, else [Localization] ResourceFilePath (relative to the configuration
// file's folder); -L, else [Localization] Language. A file that cannot be
// loaded keeps the built-in texts; a dump that cannot be written ends the
// daemon.
void loadLocalization(const Options& opts, const CoConfigFileReader& cfg)
{
    std::string file = opts.resourceFile;
    if (file.empty()) {
        file = cfg.getString("Localization", "ResourceFilePath", "");
        if (!file.empty() && file[0] != '/') {
            std::string dir = CoFilePath(daemonConfigPath().c_str()).getDirName();
            if (!dir.empty()) file = dir + "/" + file;
        }
    }
    std::string language = opts.language.empty() ? cfg.getString("Localization", "Language", "ENG") : opts.language;
    try {
        CoLocale::load(file.c_str(), language.c_str());
    } catch (const std::exception&) {
    }
    if (!opts.dumpFile.empty()) CoLocale::dump(opts.dumpFile.c_str());
}

// The record's host UUID, storage id and product version after the
// plug-in filled it.
void completeServerInfo(VennicDaemonInfo& info, VennicNodeServerAPI& node)
{
    std::string uuid;
    if (CoNetworkLocal::getHostUUID(uuid)) info.setHostUUID(uuid.c_str());
    CO_MSG_NOTICE("Host UUID: %s", info.getHostUUID());
    VennicServerInfo serverInfo(info);
    node.fillServerInfo(serverInfo);
    info = serverInfo.getDaemonInfo();
    if (*info.getStorageId() == '\0') {
        if (*info.getHostUUID() == '\0')
            throw CoException("Server has no storage id and no host uuid!", __LINE__, __FILE__);
        std::string id = std::string(info.getHostUUID()) + "-" + serverInfo.getDatabase();
        info.setStorageId(id.c_str());
    }
    if (*info.getProductVersionStr() == '\0') {
        char text[128];
        std::snprintf(text, sizeof text, "%d.%d.%d", info.getProductVersionMajor(), info.getProductVersionMinor(),
                      info.getProductVersionMaint());
        info.setProductVersionStr(text);
    }
}

// Steps from the daemon's identity to the end of serving; what it throws the
// loop reports (the objects built so far are destroyed, uninit is not
// called).
int serve(VennicInitCB init, VennicUninitCB uninit, int argc, char** argv, const Options& opts, int workerFd,
          const std::string& daemonListFile, const std::string& programDir, DaemonLogging& logging)
{
    const CoConfigFileReader& cfg = daemonConfig();
    VennicDaemonInfo& info = thisServerInfo();
    info = VennicDaemonInfo();
    setupNetworkIdentity(info, cfg);
    bool worker = workerFd != 0;
    VennicPortRange nodePorts = daemonNodePorts(cfg, worker);
    VennicPortRange framePorts = daemonFramePorts(cfg, worker);
    int configuredNodePort = daemonNodePorts(cfg, false).first;
    info.setNodePort(nodePorts.first);
    info.setLastNodePort(nodePorts.last);
    info.setFramePort(framePorts.first);
    info.setLastFramePort(framePorts.last);
    info.setOsType(VennicOsType::getLocalType());

    if (opts.shutdown) return shutdownRunningServer(info);

    CO_MSG_NOTICE("Starting Vennic Server daemon version %s [%s%s].", "2015.pr34", "5449", "");
    CO_MSG_NOTICE("Vennic config file: %s%s.", daemonConfigPath().c_str(),
                  isRegularFile(daemonConfigPath()) ? "" : " (not present)");

    VennicServerContext context(nodePorts.first, nodePorts.last);
    std::unique_ptr<VennicBaseServerAPI> base(new VennicBaseServerAPI(info, context));
    if (worker) info.setNodePort(configuredNodePort);
    if (init != nullptr && !init(argc, argv, worker))
        throw CoException("Server plug-in initialization failed.", __LINE__, __FILE__);
    // Admission and connection limits as the plug-in's init left the
    // settings (it may fill in what the file does not say). Nothing is
    // accepted on either port before this: the node port is served from
    // the loop below, the frame port's thread starts after.
    if (!context.setAllowedClients(cfg.getString("Security", "AllowedClients", "").c_str()))
        throw std::runtime_error("Invalid [Security] AllowedClients '" +
                                 cfg.getString("Security", "AllowedClients", "") + "'");
    VennicSessionLimits::configure(cfg);
    loadLocalization(opts, cfg);

    VennicNodeServerAPI* node = VennicNodeServerAPI::getInstance();
    CO_ASSERT(node && "nodeServer");
    node->attachToServerContext(context);
    completeServerInfo(info, *node);

    // Frame port 0: no frame server in this process.
    bool frameServer = info.getFramePort() != 0;
    std::unique_ptr<VennicFrameServer> frames;
    if (frameServer) frames.reset(new VennicFrameServer(cfg.getInt("Server", "NumReadAheadThreads", 0), &info));
    if (!worker && node->processPerConnection()) {
        info.setFramePort(0);
        logging.share();
        context.setArguments(argc, argv);
        frameServer = false;
    } else {
        base->startPathTranslationService(
            cfg.getString("PathTranslation", "FilePath", (programDir + "/cfg/vennic_path_translation_db.xml").c_str()));
        if (frameServer && !frames->start()) {
            frames->stop();
            if (uninit != nullptr) uninit();
            return 1;
        }
    }

    DiscoveryServer discovery;
    VennicMulticastServer* announcer = startMulticastServer(workerFd, daemonListFile, info, cfg);
    discovery.started = true;
    std::unique_ptr<VennicNetworkMonitor> monitor(new VennicNetworkMonitor(announcer));
    node->startupHook();
    // The periodic work uses what the node calls use: it runs where they do.
    base->setPeriodic([node, &context] { context.runBesideCalls([node] { node->periodicHook(); }); });

    CO_MSG_NOTICE("Waiting for remote connections on %s", base->getDaemonInfo().getDisplayName());
    if (worker) {
        CO_MSG_DEBUG("Calling serverContext.handleSocket(%i)", workerFd);
        context.handleSocket(workerFd);
    }
    if (stopAsked) base->stop(false);
    base->run();
    context.stopCalls();  // no node call runs once serving has ended
    if (worker) {
        logging.flush();
        ::_exit(0);
    }
    monitor.reset();
    frames.reset();  // stopped, and its workers done before the plug-in's uninit
    discovery.stop();
    if (uninit != nullptr) uninit();
    return 0;
}

}  // namespace

bool stopDaemon(bool wake)
{
    stopAsked = true;
    return VennicBaseServerAPI::stopRunning(wake);
}

int VennicServerLoop(VennicInitCB init, VennicUninitCB uninit, int argc, char** argv, VennicGetOpt* options,
                     const char* configPath, VennicServerAPI::LogCallback log)
{
    SpendStop spend;
    static CoSignalHandler_SIGPIPE* ignorePipe = new CoSignalHandler_SIGPIPE(nullptr);  // kept for the process
    (void)ignorePipe;
    std::string programDir = programDirectory(argc, argv);
    std::string path = configPath && *configPath ? configPath : defaultDaemonConfigPath(programDir);
    resetDaemonConfig();

    int workerFd = 0;
    std::string daemonListFile;
    if (argc > 2 && std::strcmp(argv[argc - 3], WORKER_TAIL) == 0) {
        workerFd = std::atoi(argv[argc - 2]);
        if (std::strcmp(argv[argc - 1], "none") != 0) daemonListFile = argv[argc - 1];
        argc -= 3;
    }
    Options opts;
    if (argc > 0) {
        int rc = parseOptions(argc, argv, options, opts);
        if (rc != 0) return rc;
        if (!opts.configPath.empty()) path = opts.configPath;
    }
    if (opts.daemonize && ::daemon(0, 0) != 0) {
        CO_MSG_ERROR("Could not start as a daemon: %s", std::strerror(errno));
        return 1;
    }
    if (!VennicClientInit()) {
        CO_MSG_ERROR("Unable to initialize network services.");
        return 1;
    }
    const char* envPath = std::getenv("VENNICD_CONFIG");
    if (envPath != nullptr && *envPath) path = envPath;
    setDaemonConfigPath(path);
    if (!opts.configRead) readDaemonConfig(path);
    applyDaemonLogLevel(daemonConfig());
    // A worker and the shutdown client write into the running daemon's log
    // file rather than rotating it away.
    DaemonLogging logging(log, daemonConfig(), programDir, argc, argv, workerFd != 0 || opts.shutdown);

    int exitCode = 0;
    try {
        exitCode = serve(init, uninit, argc, argv, opts, workerFd, daemonListFile, programDir, logging);
    } catch (const CoException& e) {
        // Where it was raised, as a line of its own (never an empty entry).
        postNoticeAt(e.getFile(), e.getLine(), "The error below was raised in %s at line %d.",
                     e.getFile() ? e.getFile() : "?", e.getLine());
        CO_MSG_ERROR("%s", e.what());
        exitCode = 1;
    } catch (const std::exception& e) {
        CO_MSG_ERROR("%s", e.what());
        exitCode = 1;
    } catch (...) {
        CO_MSG_ERROR("Unknown exception caught.");
        exitCode = 1;
    }
    VennicClientUninit();
    if (exitCode != 0)
        CO_MSG_ERROR("Server shutdown with error '%d'", exitCode);
    else
        CO_MSG_NOTICE("Server shutdown successfully");
    return exitCode;
}
