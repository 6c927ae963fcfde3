// The command job adapter's entry point. Two programs are built from these
// sources: "jobadapter" runs tasks under the account given with -u, and
// "jobadapter-nouser" (built with QV_JOBADAPTER_NOUSER) runs them under its
// own identity and ignores -u.
#include "command_job_adapter.h"
#include "options.h"
#include "qv_program_help.h"

namespace {

#ifdef QV_JOBADAPTER_NOUSER
constexpr bool kSwitchUser = false;
#else
constexpr bool kSwitchUser = true;
#endif

}  // namespace

int main(int argc, char** argv)
{
    // Run by hand: the usage. The server core always names an operation.
    if (qvAsksForHelp(argc, argv)) {
        printAdapterUsage(argv[0], kSwitchUser);
        return 0;
    }
    int result;
    {
        CommandJobAdapter adapter(kSwitchUser);
        result = adapter.parseArguments(argc, argv) ? adapter.run() : -1;
    }
    return result;
}
