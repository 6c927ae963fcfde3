// Sets a server configuration up in a process of its own, so that a test
// chooses the NW_ROOT_PATH the library reads when it is loaded.
//
//   srvcfg_tool INSTANCE   SetServerType(INSTANCE) when above 0, Initialize
//
// prints "key=value" lines: init, type, port (in use), cfgport (in the
// file), net, adapters, record, manager, server, mac (the machine tag as 16
// hexadecimal digits).
#include <cstdio>
#include <cstdlib>

#include "nr_path.h"
#include "nr_plugmgr.h"
#include "nr_server.h"
#include "nr_srvcfg.h"

int main(int argc, char** argv)
{
    int instance = argc > 1 ? atoi(argv[1]) : 0;
    nrXmlServerCfg cfg;
    if (instance > 0) cfg.SetServerType(instance);
    bool ok = cfg.Initialize(argv[0], nullptr);
    printf("init=%d\n", ok ? 1 : 0);
    printf("type=%d\n", cfg.ServerType());
    printf("port=%d\n", cfg.GetGeneralSettings().ServerPort);
    printf("cfgport=%d\n", cfg.ConfiguredServerPort());
    printf("net=%s\n", cfg.SystemPath() ? cfg.SystemPath()->NetDir() : "");
    auto* plugins = dynamic_cast<nrPlugMgrImp*>(cfg.PluginManager());
    printf("adapters=%s\n", plugins ? plugins->AdapterDir().c_str() : "");
    printf("record=%d\n", cfg.ServerRecord() ? 1 : 0);
    printf("manager=%s\n", cfg.Settings().ManagerName);
    printf("server=%s\n", cfg.Settings().ServerName);
    printf("mac=");
    for (unsigned char b : cfg.Settings().ServerMAC.mac) printf("%02X", b);
    printf("\n");
    return 0;
}
