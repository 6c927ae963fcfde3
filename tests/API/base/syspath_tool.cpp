// Runs system path operations in a process of its own, so that a test can
// choose the NW_ variables the library reads when it is loaded. One system
// path object lives for the whole run; the commands act on it in order and
// print what they find as "key=value" lines:
//
//   setroot PATH      sets NW_ROOT_PATH in the environment (after load)
//   init MODE INST    Init, then the folders
//   install PATH MODE Install, then the folders
//   start PATH MODE INST  what the manager and server do: Init, else Install
//   addplug PATH      the export nrAddPluginPath (an object of its own)
//   addapp PATH       the export nrAddApplicationPath
//   clean             CleanTempDir
//   msg N             text of message N from the process's resources
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nr_api_res.h"
#include "nr_spath_imp.h"

static void PrintFolders(nrSPathImp& sp)
{
    printf("Root=%s\nNet=%s\nServers=%s\nJobs=%s\nDropBox=%s\nArchive=%s\nUpdates=%s\n",
           sp.RootDir(), sp.NetDir(), sp.Regdir(), sp.JobDir(), sp.DropBox(), sp.ArchiveDir(),
           sp.UpdateDir());
    printf("ServerWork=%s\nTemp=%s\nLan=%s\nCodePage=%d\nConfig=%s\n", sp.ServerWork(),
           sp.TempDir(), sp.LanAlias(), sp.LanCodePage(), sp.CfgFile());
    for (int i = 0; sp.PlugPath(i); ++i) printf("Plug%d=%s\n", i, sp.PlugPath(i));
    for (int i = 0; sp.AppPath(i); ++i) printf("App%d=%s\n", i, sp.AppPath(i));
}

int main(int argc, char** argv)
{
    nrSPathImp sp;
    for (int i = 1; i < argc; ++i) {
        std::string cmd = argv[i];
        auto arg = [&](int k) -> const char* { return i + k < argc ? argv[i + k] : ""; };
        if (cmd == "setroot") {
            setenv("NW_ROOT_PATH", arg(1), 1);
            i += 1;
        } else if (cmd == "init") {
            bool ok = sp.Init(atoi(arg(1)), atoi(arg(2)));
            printf("init=%d\n", ok ? 1 : 0);
            PrintFolders(sp);
            i += 2;
        } else if (cmd == "install") {
            bool ok = sp.Install(arg(1), atoi(arg(2)));
            printf("install=%d\n", ok ? 1 : 0);
            PrintFolders(sp);
            i += 2;
        } else if (cmd == "start") {
            bool ok = nrFindOrInstallFolders(&sp, arg(1), atoi(arg(2)), atoi(arg(3)));
            printf("start=%d\n", ok ? 1 : 0);
            PrintFolders(sp);
            i += 3;
        } else if (cmd == "addplug" || cmd == "addapp") {
            std::string path = arg(1);
            bool ok = cmd == "addplug" ? nrAddPluginPath(path.data())
                                       : nrAddApplicationPath(path.data());
            printf("%s=%d\n", cmd.c_str(), ok ? 1 : 0);
            i += 1;
        } else if (cmd == "clean") {
            sp.CleanTempDir();
            printf("clean=1\n");
        } else if (cmd == "msg") {
            nrResourceMgr* res = nrResManager();
            printf("msg=%s\n", res ? res->GetString(atoi(arg(1))) : "(no manager)");
            i += 1;
        } else {
            fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
    }
    return 0;
}
