// CoNetworkConfig: the reader of the host-wide network configuration file
// "/usr/tollis/cfg/network.cfg" (INI form): the host's UUID and display name,
// the interfaces to use for control ("Metadata"), bulk ("Data") and discovery
// ("Multicast") traffic, and the self-discovery port, group and TTL. The file
// is only read, on the first access; a missing file means every key takes
// its default, and a read that fails for another reason fails that access
// and is tried again at the next one.
//
// Thread contract: every getter takes one process-wide mutex (shared by all
// readers) for its whole run, the recording of failures included, so the
// process-wide instance may be used from any thread; read its last error
// through getLastError / copyLastErrorTo, which take the mutex too. Lock
// order: a dispatcher's mutex, then this one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "network/CoLastErrLogger.h"

namespace Vennic {

class CoConfigFileReader;

class CoNetworkConfig : public CoLastErrLogger {
public:
    static const char* const CFG_FILE_NAME;
    static const char* const LOCAL_SECTION_TOKEN;
    static const char* const LOCAL_UUID_TOKEN;
    static const char* const LOCAL_DISPLAY_NAME_TOKEN;
    static const char* const INTERFACES_SECTION_TOKEN;
    static const char* const INTERFACES_METADATA_TOKEN;
    static const char* const INTERFACES_DATA_TOKEN;
    static const char* const INTERFACES_MULTICAST_TOKEN;
    static const char* const SELF_DISCOVERY_SECTION_TOKEN;
    static const char* const SELF_DISCOVERY_PORT_TOKEN;
    static const char* const SELF_DISCOVERY_SCOPE_TOKEN;
    static const char* const SELF_DISCOVERY_TTL_TOKEN;

    // The process-wide reader of CFG_FILE_NAME, made on first use.
    static CoNetworkConfig& getInstance();

    // A reader of another file in the same form (tools and tests); the
    // process-wide instance reads CFG_FILE_NAME.
    explicit CoNetworkConfig(const char* path = CFG_FILE_NAME);
    ~CoNetworkConfig();
    CoNetworkConfig(const CoNetworkConfig&) = delete;
    CoNetworkConfig& operator=(const CoNetworkConfig&) = delete;

    const std::string& getFileName() const { return path_; }

    // False when the file cannot be read; otherwise the key's value or the
    // default (empty for null) when the section or key is absent.
    bool getStringValue(const char* section, const char* key, std::string& value, const char* def);
    // The same for a number read as an unsigned decimal.
    bool getIntValue(const char* section, const char* key, int& value, int def);

    bool getDisplayName(std::string& name);
    // The value passed in is the default and stays when the key is absent.
    // A Port that is no port (1 to 65535, or the signed 16-bit form) leaves
    // it too, is posted naming key, file and value, gives false and, in
    // badValue, that text (untouched when the file cannot be read).
    bool getSelfDiscoveryPort(int& port, std::string* badValue = nullptr);
    bool getSelfDiscoveryTTL(int& ttl);
    bool getSelfDiscoveryScope(std::string& scope);

    // Comma-separated names, white space around each removed; empty names
    // stay as empty entries. names is emptied first, also on failure.
    bool getMetadataInterfaces(std::vector<std::string>& names);
    bool getDataInterfaces(std::vector<std::string>& names);
    bool getMulticastInterfaces(std::vector<std::string>& names);
    bool getInterfaceList(const char* section, const char* key, std::vector<std::string>& names, const char* def);

    // False without a UUID ("No host UUID configured. Please check %s.",
    // recorded but not posted) or with one that is not in the 36-character
    // form ("Invalid UUID '%s'", posted).
    bool getHostUUID(std::string& uuid);

    // The last failure, read under the mutex.
    std::string getLastError() const;
    void copyLastErrorTo(CoLastErrLogger& to) const;

    static void splitInterfaceList(const std::string& value, std::vector<std::string>& names);

private:
    bool load();  // mutex held

    std::string path_;
    std::unique_ptr<CoConfigFileReader> reader_;
};

}  // namespace Vennic
