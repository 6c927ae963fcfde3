// Stages 5 to 7 (the attachment, the manager with its servers and the
// submission, and following the job) are not part of this build yet: each
// says so and fails with its stage's status.
#include "submit_options.h"

bool prepareAttachment(SubmitOptions&)
{
    printMessage(stderr, SubmitMessage::StageNotBuilt, "attachment");
    return false;
}

bool resolveServers(SubmitOptions&)
{
    printMessage(stdout, SubmitMessage::StageNotBuilt, "submission");
    return false;
}

bool monitorProgress(SubmitOptions& options)
{
    if (!options.progress)
        return true;
    printMessage(stdout, SubmitMessage::StageNotBuilt, "progress");
    return false;
}
