/*
 * Reads a settings file once and answers typed questions about it. The value getters all go
 * through load, which parses the file on first need and keeps the parsed reader for the life of
 * the object, so later edits to the file go unseen. Values come from the reader through
 * getStringValue or getIntValue, and interface lists are then cut up by splitInterfaceList. The
 * reader and the recorded last error are shared state guarded by configMutex; load takes no lock
 * itself and relies on its caller.
 */
#include "network/CoNetworkConfig.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "fileUtil/CoConfigFileReader.h"
#include "osal/CoUtil.h"
#include "threads/CoLockGuard.h"
#include "threads/CoMutex.h"
#include "tcp/CoPort.h"

namespace Vennic {

const char* const CoNetworkConfig::CFG_FILE_NAME = "/usr/tollis/cfg/network.cfg";
const char* const CoNetworkConfig::LOCAL_SECTION_TOKEN = "Local";
const char* const CoNetworkConfig::LOCAL_UUID_TOKEN = "UUID";
const char* const CoNetworkConfig::LOCAL_DISPLAY_NAME_TOKEN = "DisplayName";
const char* const CoNetworkConfig::INTERFACES_SECTION_TOKEN = "Interfaces";
const char* const CoNetworkConfig::INTERFACES_METADATA_TOKEN = "Metadata";
const char* const CoNetworkConfig::INTERFACES_DATA_TOKEN = "Data";
const char* const CoNetworkConfig::INTERFACES_MULTICAST_TOKEN = "Multicast";
const char* const CoNetworkConfig::SELF_DISCOVERY_SECTION_TOKEN = "SelfDiscovery";
const char* const CoNetworkConfig::SELF_DISCOVERY_PORT_TOKEN = "Port";
const char* const CoNetworkConfig::SELF_DISCOVERY_SCOPE_TOKEN = "Scope";
const char* const CoNetworkConfig::SELF_DISCOVERY_TTL_TOKEN = "TTL";

namespace {

// Made on first use and never destroyed: readers may be used while the
// process's statics are being destroyed.
CoMutex& configMutex() {
    static CoMutex* m = new CoMutex;
    return *m;
}

}  // namespace

CoNetworkConfig& CoNetworkConfig::getInstance() {
    static CoNetworkConfig* instance = new CoNetworkConfig(CFG_FILE_NAME);
    return *instance;
}

// A null path becomes an empty one, since a std::string must not be built from null.
CoNetworkConfig::CoNetworkConfig(const char* path) : path_(path ? path : "") { configMutex(); }

// Defaulted here, where CoConfigFileReader is complete: the unique_ptr member needs the full type
// to delete it.
CoNetworkConfig::~CoNetworkConfig() = default;

bool CoNetworkConfig::load() {
    if (reader_) return true;
    auto reader = std::make_unique<CoConfigFileReader>();
    const int status = reader->read(path_.c_str());
    // A missing file still counts as loaded: its reader is kept and hands out defaults, and a file
    // created afterwards is not picked up by this object.
    if (status != 0 && status != ENOENT) {
        // No reader is kept, so the next access reads again.
        CO_LAST_ERROR(*this, "Could not read '%s': %s", path_.c_str(), std::strerror(status));
        return false;
    }
    reader_ = std::move(reader);
    return true;
}

bool CoNetworkConfig::getStringValue(const char* section, const char* key, std::string& value, const char* def) {
    CoLockGuard guard(configMutex());
    if (!load()) return false;
    reader_->getString(section, key, value, def ? def : "");
    return true;
}

bool CoNetworkConfig::getIntValue(const char* section, const char* key, int& value, int def) {
    CoLockGuard guard(configMutex());
    if (!load()) return false;
    unsigned out = 0;
    // The default goes through unsigned and back, so a def of -1 travels as 4294967295 and comes
    // out as -1 again.
    reader_->getUnsigned(section, key, out, static_cast<unsigned>(def));
    value = static_cast<int>(out);
    return true;
}

bool CoNetworkConfig::getDisplayName(std::string& name) {
    return getStringValue(LOCAL_SECTION_TOKEN, LOCAL_DISPLAY_NAME_TOKEN, name, "");
}

bool CoNetworkConfig::getSelfDiscoveryPort(int& port, std::string* badValue) {
    std::string text;
    if (!getStringValue(SELF_DISCOVERY_SECTION_TOKEN, SELF_DISCOVERY_PORT_TOKEN, text, "")) return false;
    // An empty value counts as an absent key: port keeps what the caller put in.
    if (text.empty()) return true;
    std::string error;
    if (settingPortText(text, false, false, port, &error)) return true;
    // getStringValue has released the mutex by now. It is taken again so that recording the error
    // and reading it back below form one step, with no other thread's error in between.
    CoLockGuard guard(configMutex());
    CO_LAST_ERROR(*this, "[%s] %s in %s: %s", SELF_DISCOVERY_SECTION_TOKEN, SELF_DISCOVERY_PORT_TOKEN, path_.c_str(),
                  error.c_str());
    if (badValue != nullptr) *badValue = CoLastErrLogger::getLastError();
    return false;
}

bool CoNetworkConfig::getSelfDiscoveryTTL(int& ttl) {
    return getIntValue(SELF_DISCOVERY_SECTION_TOKEN, SELF_DISCOVERY_TTL_TOKEN, ttl, ttl);
}

bool CoNetworkConfig::getSelfDiscoveryScope(std::string& scope) {
    // A copy, because scope is both default and output: a pointer into scope itself could go stale
    // while it is being written.
    const std::string def = scope;
    return getStringValue(SELF_DISCOVERY_SECTION_TOKEN, SELF_DISCOVERY_SCOPE_TOKEN, scope, def.c_str());
}

bool CoNetworkConfig::getMetadataInterfaces(std::vector<std::string>& names) {
    return getInterfaceList(INTERFACES_SECTION_TOKEN, INTERFACES_METADATA_TOKEN, names, "");
}

bool CoNetworkConfig::getDataInterfaces(std::vector<std::string>& names) {
    return getInterfaceList(INTERFACES_SECTION_TOKEN, INTERFACES_DATA_TOKEN, names, "");
}

bool CoNetworkConfig::getMulticastInterfaces(std::vector<std::string>& names) {
    return getInterfaceList(INTERFACES_SECTION_TOKEN, INTERFACES_MULTICAST_TOKEN, names, "");
}

bool CoNetworkConfig::getInterfaceList(const char* section, const char* key, std::vector<std::string>& names,
                                       const char* def) {
    names.clear();
    std::string value;
    if (!getStringValue(section, key, value, def)) return false;
    splitInterfaceList(value, names);
    return true;
}

// Appends to names without clearing it. For " eth0 , ,ib0" the cuts at the commas give " eth0 ", "
// " and "ib0", stored as "eth0", "" and "ib0". A trailing comma adds one more empty name.
void CoNetworkConfig::splitInterfaceList(const std::string& value, std::vector<std::string>& names) {
    if (value.empty()) return;
    size_t pos = 0;
    for (;;) {
        const size_t comma = value.find(',', pos);
        std::string name = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
        size_t start = 0;
        while (start < name.size() && std::isspace(static_cast<unsigned char>(name[start]))) ++start;
        names.push_back(name.substr(start));
        if (comma == std::string::npos) return;
        pos = comma + 1;
    }
}

bool CoNetworkConfig::getHostUUID(std::string& uuid) {
    CoLockGuard guard(configMutex());
    if (!load()) return false;
    std::string value;
    reader_->getString(LOCAL_SECTION_TOKEN, LOCAL_UUID_TOKEN, value, "");
    if (value.empty()) {
        // Expected on hosts without one: recorded for the caller, not posted.
        const bool previous = isSilentMode();
        // The earlier setting is put back afterwards, since the object is shared and later
        // failures must be posted as before.
        setSilentMode(true);
        CO_LAST_ERROR(*this, "No host UUID configured. Please check %s.", path_.c_str());
        setSilentMode(previous);
        return false;
    }
    if (!coIsValidUuid(value)) {
        CO_LAST_ERROR(*this, "Invalid UUID '%s'", value.c_str());
        return false;
    }
    uuid = value;
    return true;
}

std::string CoNetworkConfig::getLastError() const {
    CoLockGuard guard(configMutex());
    // Named with its base class, as the plain name would call this method again.
    return CoLastErrLogger::getLastError();
}

void CoNetworkConfig::copyLastErrorTo(CoLastErrLogger& to) const {
    CoLockGuard guard(configMutex());
    // Assigns just the CoLastErrLogger part. The mutex covers this object and not the target,
    // which the caller must guard.
    to = *this;
}

}  // namespace Vennic
