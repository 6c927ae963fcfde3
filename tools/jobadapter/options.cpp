// The adapter's command line and the texts of its environment.
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "nr_adapter_env.h"
#include "text_util.h"

// A bad option does not end the loop: the remaining ones are still read and each gets its own
// complaint, with the verdict held in `usable`. Fields whose option is absent keep the value the
// caller passed in, and words that are not options are ignored.
bool parseOptions(int argc, char** argv, AdapterOptions& options)
{
    bool usable = true;
    optind = 0;  // a full reset: nothing is kept from an earlier command line
    // The leading ":" below lets the complaints come from here.
    int option;
    // Every letter is followed by ":", so each takes a value, and the next word is taken whatever
    // it looks like: "-s -n 5" gives -s the text "-n" and leaves 5 as a stray word.
    while ((option = ::getopt(argc, argv, ":o:l:j:a:e:s:n:u:d:")) != -1) {
        switch (option) {
        case 'o': options.opcode = optarg; break;
        case 'l': options.logLevel = optarg; break;
        case 'j': options.jobFile = optarg; break;
        case 'a': options.programFolder = optarg; break;
        case 'e': options.elapsed = readDecimal(optarg); break;
        case 's': options.firstTask = readDecimal(optarg); break;
        case 'n': options.taskCount = readDecimal(optarg); break;
        case 'u': options.user = optarg; break;
        case 'd': options.extra = optarg; break;
        // Reached when the command line ends right after an option letter, as in "-o NewTask -s";
        // optopt then holds 's'.
        case ':':
            std::fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], optopt);
            usable = false;
            break;
        default:
            std::fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], optopt);
            usable = false;
            break;
        }
    }
    const char* description = std::getenv(NR_ADAPTER_ENV_JOB_DESCRIPTION);
    const char* server = std::getenv(NR_ADAPTER_ENV_SERVER_NAME);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    // The empty text kept instead expands to "Undefined" in a placeholder.
    options.jobDescription = description ? description : "";
    options.serverName = server ? server : "";
    // An explicit empty value (-o "") is refused here just like a missing -o.
    if (options.opcode.empty()) {
        std::fputs("Jobsubmit adapter: No opcode at all.\n", stderr);
        usable = false;
    }
    if (!usable) std::fputs("Jobsubmit adapter: Parse arguments failed.\n", stderr);
    return usable;
}

void printAdapterUsage(const char* program, bool switchUser)
{
    std::printf("\nusage : %s -o OPERATION [-j DETAILS] [-a PROGRAM] [-s FIRST] [-n COUNT] [-e ELAPSED]%s\n\n",
                program, switchUser ? " [-u USER]" : "");
    std::printf("    The command job adapter: the server runs it from its \"Adapters\" folder, once\n"
                "    for each operation of a command-line job; it is not started by hand.\n\n");
    std::printf("    -o OPERATION  GetInfo (prints the adapter's identity), EvaluateJob, LaunchApp,\n"
                "                  PingLaunch, NewTask (runs a block of tasks), PingTask, ShutDown\n");
    std::printf("    -j DETAILS    the job's details file, which the server writes\n");
    std::printf("    -a PROGRAM    a program path whose folder goes before the task's program\n");
    std::printf("    -s FIRST      the block's first task, from 1; -n COUNT its number of tasks\n");
    std::printf("    -e ELAPSED    milliseconds the task has run (PingTask)\n");
    // Both builds accept -u, since they share one option string; only its meaning differs.
    if (switchUser)
        std::printf("    -u USER       the account the tasks run as (the server runs as root)\n");
    else
        std::printf("    -u USER       accepted and ignored: tasks run under the server's account\n");
    std::printf("    -l LEVEL, -d TEXT  accepted, not used\n");
    std::printf("    -h, --help    prints this text and exits with 0\n\n");
    // main returns -1 on a parse failure, and the system keeps the low eight bits of an exit
    // status, which makes it 255.
    std::printf("    Each operation ends with 0 when it succeeded and 255 when it failed,\n"
                "    with the reason on standard error.\n");
}
