// The toy plug-in as a stand-alone daemon: "vennic_toyd_tool [options]" runs
// the daemon loop with the whole command line and ends with its result.
//
// Its configuration file may add, in section [Toy]: Database (the database
// the daemon announces), ProcessPerConnection (true: every connection is
// served by a fresh process of the daemon). The node "pid" is displayed as
// the number of the process that serves the call.
#include <unistd.h>

#include <string>

#include "vennic_toy_server.h"

namespace {

class ToyDaemonPlugIn : public ToyPlugIn {
public:
    void fillServerInfo(VennicServerInfo& info) override
    {
        ToyPlugIn::fillServerInfo(info);
        VennicStr database;
        getConfigValue("Toy", "Database", database, "");
        info.setDatabase(database.c_str());
    }
    bool processPerConnection() override
    {
        VennicStr value;
        getConfigValue("Toy", "ProcessPerConnection", value, "false");
        return std::string(value.c_str()) == "true";
    }
    void getDisplayName(const char* node, VennicStr& name) override
    {
        if (std::string(node) == "pid") {
            name = std::to_string(::getpid()).c_str();
            return;
        }
        ToyPlugIn::getDisplayName(node, name);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    ToyDaemonPlugIn plugIn;
    return plugIn.mainLoop(argc, argv);
}
