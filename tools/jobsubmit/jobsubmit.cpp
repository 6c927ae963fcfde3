// The program entry: the stages in order, the first failing one giving the
// exit status. The local stages (options, task list, job parameters,
// attachment) all run before the client library is started.
#include "VennicClientAPI.h"
#include "submit_options.h"

namespace {

// Exit statuses by stage.
enum ExitStatus {
    kSubmitted = 0,
    kUsageShown = 1,
    kOptionError = 2,
    kTaskListError = 3,
    kJobParamError = 4,
    kAttachmentError = 5,
    kSubmissionError = 6,
    kProgressError = 7,
    kClientLibraryError = 8,
};

int runStages(SubmitOptions& options, VennicClientInitializer& client, int argc,
              const char* const* argv)
{
    if (!options.parseCommandLine(argc, argv))
        return kUsageShown;
    options.printSummary();
    if (!options.validate())
        return kOptionError;
    if (!readTaskList(options))
        return kTaskListError;
    if (!readJobParams(options))
        return kJobParamError;
    if (!prepareAttachment(options))
        return kAttachmentError;
    if (!client.init()) {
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

int runJobSubmit(int argc, const char* const* argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // The record goes before the client library's scope object.
    VennicClientInitializer client;
    SubmitOptions options;
    options.setDefaults();
    const int status = runStages(options, client, argc, argv);
    // The archive has been pushed, or never will be.
    removeAttachment(options);
    return status;
}
