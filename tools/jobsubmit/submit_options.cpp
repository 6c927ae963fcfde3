// The options record: its list type and its defaults.
#include "submit_options.h"

void StringList::setItem(size_t index, const std::string& text)
{
    // An index past the end leaves no gap: on a list of two, index 5 stores the text at index 2.
    if (index < size())
        (*this)[index] = text;
    else
        push_back(text);
}

// Until this runs, timeout, numTasks, tpStart and tpJump hold the 0 of their initializers. The
// lists, callTimeout and the texts other than jobName and priority keep what they hold.
void SubmitOptions::setDefaults()
{
    jobName = "jobSubmit";
    priority = "50";
    emailProgress = 0;
    emailCompletion = false;
    emailFailure = false;
    showHelp = false;
    suspended = false;
    perServer = false;
    leaveInQueue = false;
    archiveOnCompletion = false;
    deleteOnCompletion = false;
    dontBlockTasks = false;
    blockTasks = false;
    timeout = 60;
    taskNameColumn = -1;
    jobParamCount = 0;
    numTasks = 1;
    tpStart = 1;
    tpJump = 1;
    serverCount = 0;
    archiveDays = 0;
    deleteDays = 0;
    stopIndex = 1;
    attach = false;
    progress = false;
    parseOk = false;
    optionMatched = false;
    argumentCount = 0;
    parseMessage = SubmitMessage::ParseUnknownError;
    userRights = false;
}

std::string forbiddenCharsOf(std::string_view name, std::string_view forbidden)
{
    std::string found;
    for (const char c : name) {
        if (forbidden.find(c) == std::string_view::npos)
            continue;
        bool seen = false;
        // Found characters sit at even positions with blanks between them, so the step of 2 never
        // compares a separator. For "a/b:/" the last slash matches found[0] and the result stays
        // "/ :".
        for (size_t i = 0; i < found.size(); i += 2)
            seen = seen || found[i] == c;
        if (seen)
            continue;
        if (!found.empty())
            found += ' ';
        found += c;
    }
    return found;
}
