/*
 * Holds the daemon's settings in two process-wide readers, the live one that answers lookups and
 * the stored one that mirrors the file on disk. readDaemonConfig fills both; setDaemonConfigValue
 * changes the live one and, when asked to persist, the stored one too before rewriting the file at
 * the configured path. The port functions work on the reader the caller passes, where an
 * environment variable goes before the file's key and a built-in default comes last.
 */
#include "VennicDaemonConfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "loggerBase/CoMsg.h"
#include "tcp/CoPort.h"

using namespace Vennic;

namespace {

CoConfigFileReader& liveConfig()
{
    // Allocated once and never freed, so the reader stays usable for threads and static
    // destructors that still run while the process exits.
    static CoConfigFileReader* reader = new CoConfigFileReader();
    return *reader;
}

CoConfigFileReader& storedConfig()
{
    static CoConfigFileReader* reader = new CoConfigFileReader();
    return *reader;
}

std::mutex& changeLock()
{
    static std::mutex* lock = new std::mutex();
    return *lock;
}

std::string& configPath()
{
    static std::string* path = new std::string("vennicd.cfg");
    return *path;
}

// An environment port: a decimal number greater than 0, else 0.
int envPort(const char* name)
{
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    int value = std::atoi(text);
    if (value > 65535) throw std::runtime_error(std::string(name) + "=" + text + ": " + Vennic::portOutOfRangeText(value));
    return value > 0 ? value : 0;
}

VennicPortRange portRange(const CoConfigFileReader& cfg, const char* envName, const char* key, int def, bool worker,
                          bool frame)
{
    VennicPortRange range{def, def};
    bool hasLast = false;
    int env = envPort(envName);
    if (env > 0) {
        range = {env, env};
    } else if (cfg.hasKey("Server", key)) {
        std::string error;
        range = parsePortRange(cfg.getString("Server", key, ""), &hasLast, &error);
        if (!error.empty())
            throw std::runtime_error("[Server] " + std::string(key) + " in " + configPath() + ": " + error);
    }
    // A worker's node range keeps only a configured last port: "7549:7600" becomes 0 to 7600, and
    // a plain "7549" or the environment variable becomes 0 to 0.
    if (worker && !frame) {
        range.first = 0;
        if (!hasLast) range.last = 0;
    }
    // A first port of 0 is left alone, even for a worker, because it means no frame server. A
    // worker with the default 7550 names no last port and so gets 49152 to 65535, while
    // "7550:7560" is kept.
    if (range.first == -1 || (worker && frame && range.first > 0 && !hasLast)) range = {49152, 65535};
    return range;
}

}  // namespace

CoConfigFileReader& daemonConfig()
{
    return liveConfig();
}

CoConfigFileReader daemonConfigCopy()
{
    std::lock_guard<std::mutex> guard(changeLock());
    return liveConfig();
}

bool setDaemonConfigValue(const char* section, const char* key, const char* value, bool persist, const char* comment)
{
    {
        std::lock_guard<std::mutex> guard(changeLock());
        liveConfig().setString(section, key, value);
    }
    if (!persist) return true;
    // Only persisted keys enter the stored copy, so live-only changes do not reach the file. When
    // the write fails, both readers keep the new value and only the result tells.
    storedConfig().setString(section, key, value, comment);
    int rc = storedConfig().write(configPath().c_str());
    if (rc != 0) {
        CO_MSG_ERROR("Failed writing persistent config file: %s", std::strerror(rc));
        return false;
    }
    return true;
}

const std::string& daemonConfigPath()
{
    return configPath();
}

void setDaemonConfigPath(const std::string& path)
{
    configPath() = path;
}

std::string defaultDaemonConfigPath(const std::string& programDir)
{
    std::string dir = programDir.empty() ? "." : programDir;
    if (dir.back() != '/') dir += '/';
    return dir + "cfg/vennicd.cfg";
}

void resetDaemonConfig()
{
    liveConfig() = CoConfigFileReader();
    storedConfig() = CoConfigFileReader();
}

bool readDaemonConfig(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The file is parsed into a local reader first, so a failed read returns before either shared
    // reader has changed.
    CoConfigFileReader stored;
    if (stored.read(path.c_str()) != 0) return false;
    liveConfig().read(path.c_str(), CoConfigFileReader::READ_MERGE | CoConfigFileReader::READ_KEEP_EXISTING);
    storedConfig() = stored;
    return true;
}

namespace {

// One piece of a port range: empty is 0; else a whole number that settings
// accept as a port (-1 and 0 keep their meanings).
bool portPiece(const std::string& piece, int& out)
{
    if (piece.empty()) {
        out = 0;
        return true;
    }
    return Vennic::settingPortText(piece, true, true, out);
}

}  // namespace

VennicPortRange parsePortRange(const std::string& text, bool* hasLast, std::string* error)
{
    size_t colon = text.find(':');
    VennicPortRange range;
    const std::string firstText = text.substr(0, colon);
    bool ok = portPiece(firstText, range.first);
    std::string bad = ok ? "" : firstText;
    bool last = colon != std::string::npos;
    if (last) {
        std::string rest = text.substr(colon + 1);
        // A third piece is cut off and ignored: "7000:7010:5" gives 7000 and 7010. With "7000:"
        // the last port is 0 and hasLast is still true. When both pieces are bad, the error names
        // the first.
        const std::string lastText = rest.substr(0, rest.find(':'));
        if (!portPiece(lastText, range.last) && ok) {
            ok = false;
            bad = lastText;
        }
    } else {
        range.last = range.first;
    }
    if (hasLast != nullptr) *hasLast = last;
    if (!ok) {
        range = {0, 0};
        if (error != nullptr) *error = Vennic::notAPort(bad);
    }
    return range;
}

VennicPortRange daemonNodePorts(const CoConfigFileReader& cfg, bool worker)
{
    return portRange(cfg, "VENNICD_TCP_NODE_PORT", "NodePort", 7549, worker, false);
}

VennicPortRange daemonFramePorts(const CoConfigFileReader& cfg, bool worker)
{
    return portRange(cfg, "VENNICD_TCP_FRAME_PORT", "FramePort", 7550, worker, true);
}

bool applyDaemonLogLevel(const CoConfigFileReader& cfg)
{
    std::string name = cfg.getString("Logger", "Level", "");
    if (name.empty()) {
        CoMsg::setDefaultLevel(CoMsg::NOTICE);
        return true;
    }
    int level = CoMsg::getLevelFromStr(name.c_str());
    if (level < 0) {
        CO_MSG_ERROR("Invalid logger level detected in config file: '%s'", name.c_str());
        return false;
    }
    CoMsg::setLevel(level);
    return true;
}
