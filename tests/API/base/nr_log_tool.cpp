// A second process for the log tests whose settings last for a whole
// process: the switched-off default logger and the echo to the shell.
//   nr_log_tool disable <folder>
//   nr_log_tool echo <folder>
#include "nr_api_log.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: nr_log_tool disable|echo <folder>\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    if (mode == "disable") {
        nrSysLog::GlobalLog(2, "%s", "before");  // printed, then switched off below
        QV_DisableDefaultLogger();
        nrSysLog::GlobalLog(2, "%s", "dropped");
        // A process log still receives every message; its callback prints it.
        struct PrintCB : nrSysLogCB {
            int Message(unsigned int, char* text) override
            {
                std::printf("with log: %s\n", text);
                return 0;
            }
            void ShutDown() override {}
        } cb;
        {
            nrSysLog log;
            log.Init((folder + "/disable.log").c_str(), &cb);
            nrSysLog::GlobalLog(1, "%s", "kept");
        }
        std::fflush(stdout);
        return 0;
    }
    if (mode == "echo") {
        {
            nrSysLog first;
            first.Init((folder + "/first.log").c_str(), nullptr);
            nrSysLog other;
            other.Init((folder + "/other.log").c_str(), nullptr);
            for (unsigned int level : {1u, 2u, 4u, 8u, 16u, 32u}) {
                // Alternate between the logs: the echo covers every log.
                nrSysLog& log = (level & 0x0A) ? other : first;
                log.Log(level, "level %u", level);
            }
        }
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
