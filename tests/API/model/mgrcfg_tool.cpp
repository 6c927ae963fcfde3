// Sets a manager configuration up in a process of its own, so that a test
// chooses the NW_ROOT_PATH the library reads when it is loaded.
//
//   mgrcfg_tool            Initialize
//
// prints "key=value" lines: init, net, jobs, log, mport, plugins, mail.
#include <cstdio>

#include "nr_api_log.h"
#include "nr_mgrcfg.h"
#include "nr_path.h"

int main(int, char** argv)
{
    nrXmlManagerCfg cfg;
    bool ok = cfg.Initialize(argv[0], nullptr);
    printf("init=%d\n", ok ? 1 : 0);
    printf("net=%s\n", cfg.SystemPath() ? cfg.SystemPath()->NetDir() : "");
    printf("jobs=%s\n", cfg.SystemPath() ? cfg.SystemPath()->JobDir() : "");
    printf("log=%s\n", cfg.SysLog() ? cfg.SysLog()->LogFilename() : "");
    printf("mport=%d\n", cfg.GetGeneralSettings().ManagerPort);
    printf("plugins=%d\n", cfg.PluginManager() ? 1 : 0);
    printf("mail=%s\n", nrXmlManagerCfg::GetDefaultMailServer().c_str());
    return 0;
}
