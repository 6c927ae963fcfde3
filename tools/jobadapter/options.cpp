// The adapter's command line: "-o op -l level -j details -a archive
// -e elapsed -s first -n count -u user -d encoding", every option with a
// value; a repeated option keeps its last value.
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "command_job_adapter.h"
#include "nr_adapter_env.h"

int32_t readDecimal(const char* text)
{
    if (!text) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' ||
           *text == '\v')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value <= static_cast<long long>(INT32_MAX) + 1) value = value * 10 + (*text - '0');
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool CommandJobAdapter::parseArguments(int argc, char** argv)
{
    bool usable = true;
    optind = 1;  // the leading ":" below lets the complaints come from here
    int option;
    while ((option = ::getopt(argc, argv, ":o:l:j:a:e:s:n:u:d:")) != -1) {
        switch (option) {
        case 'o': m_Opcode = optarg; break;
        case 'l': m_LogLevel = optarg; break;
        case 'j': m_JobFile = optarg; break;
        case 'a': m_ProgramFolder = optarg; break;
        case 'e': m_Elapsed = readDecimal(optarg); break;
        case 's': m_FirstTask = readDecimal(optarg); break;
        case 'n': m_TaskCount = readDecimal(optarg); break;
        case 'u': m_User = optarg; break;
        case 'd': m_Extra = optarg; break;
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
    m_JobDescription = description ? description : "";
    m_ServerName = server ? server : "";
    if (m_Opcode.empty()) {
        std::fputs("Jobsubmit adapter: No opcode at all.\n", stderr);
        usable = false;
    }
    if (!usable) std::fputs("Jobsubmit adapter: Parse arguments failed.\n", stderr);
    return usable;
}
