// The program entry: the stages in order, the first failing one giving the
// exit status. The local stages (options, task list, job parameters,
// attachment) all run before the client library is started.
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "VennicClientAPI.h"
#include "VennicClientConnection.h"
#include "cancel_signals.h"
#include "submit_options.h"

namespace {

// Exit statuses by stage.
enum ExitStatus {
    kSubmitted = 0,
    // Asked for (-?, -h, -help, --help): the usage is the answer.
    kHelpShown = 0,
    // No arguments at all: the usage, and nothing was done.
    kUsageShown = 1,
    kOptionError = 2,
    kTaskListError = 3,
    kJobParamError = 4,
    kAttachmentError = 5,
    kSubmissionError = 6,
    kProgressError = 7,
    kClientLibraryError = 8,
    // A signal during the local stages: the run ends by the signal.
    kSignalledLocally = -1,
};

int runStages(SubmitOptions& options, const std::function<bool()>& startClient, int argc,
              const char* const* argv)
{
    if (!options.parseCommandLine(argc, argv))
        return options.argumentCount < 2 ? kUsageShown : kHelpShown;
    options.printSummary();
    if (!options.validate())
        return kOptionError;
    if (options.callTimeout > 0)
        VennicClientConnection::setCallTimeoutMs(static_cast<unsigned int>(options.callTimeout) * 1000u);
    if (!readTaskList(options))
        return kTaskListError;
    if (!readJobParams(options))
        return kJobParamError;
    const bool prepared = prepareAttachment(options);
    if (cancelRequested)
        return kSignalledLocally;
    if (!prepared)
        return kAttachmentError;
    bool started = false;
    try {
        started = startClient();
    } catch (...) {
        // The library's start reports its own failure; the run ends as one
        // that could not start it.
    }
    if (!started) {
        std::fputs("Unable to initialize Vennic client API.\n", stdout);
        return kClientLibraryError;
    }
    if (!resolveServers(options))
        return kSubmissionError;
    if (!monitorProgress(options))
        return kProgressError;
    return kSubmitted;
}

}  // namespace

int runJobSubmit(int argc, const char* const* argv, const std::function<bool()>& startClient)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    SubmitOptions options;
    options.setDefaults();
    const int status = runStages(options, startClient, argc, argv);
    // The archive has been pushed, or never will be.
    removeAttachment(options);
    if (!claimRunEnd()) {
        // The signal watch ends the process.
        for (;;)
            ::pause();
    }
    if (status == kSignalledLocally) {
        const int signalNumber = cancelSignal() != 0 ? cancelSignal() : SIGINT;
        std::signal(signalNumber, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signalNumber);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(signalNumber);
        return 128 + signalNumber;
    }
    return status;
}

int runJobSubmit(int argc, const char* const* argv)
{
    // Before any thread starts: the signals go to the watch alone.
    startCancelWatch();
    // The library's scope object outlives the run's record, which holds
    // its handles.
    VennicClientInitializer client;
    return runJobSubmit(argc, argv, [&client] { return client.init(); });
}
