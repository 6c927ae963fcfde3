// Building a task's command line and argument vector.
#include "task_command.h"

#include <cstdio>

#include "command_line.h"
#include "placeholders.h"
#include "text_util.h"

bool buildTaskCommand(const std::string& commandTemplate, const std::string& programFolder,
                      const PlaceholderExpander& expander, int position, TaskCommand& command)
{
    static const char kFillInFailed[] = "Jobsubmit adapter: Process fill-in for arguments failed.";
    // Names the placeholder that could not be filled in, when it is one.
    auto fillInFailed = [&] {
        std::fputs(kFillInFailed, stderr);
        const std::string unknown = firstMalformedPlaceholder(commandTemplate);
        if (!unknown.empty()) std::fprintf(stderr, " Unknown placeholder '%s'.", unknown.c_str());
        return false;
    };
    std::string expanded;
    if (!expander.expand(commandTemplate, position, expanded)) return fillInFailed();
    // The words are taken from the template before its placeholders are
    // filled in, so a field or parameter (blanks and quotes included) stays
    // inside the word where its placeholder stands.
    std::vector<std::string>& argv = command.argv;
    argv.clear();
    for (const CommandWord& word : splitCommandLine(commandTemplate)) {
        std::string text;
        if (!expander.expand(word.text, position, text)) return fillInFailed();
        if (text.empty() && !word.quoted) continue;
        argv.push_back(text);
    }

    command.program.clear();
    if (programFolder.empty()) {
        command.line = expanded;
        return true;
    }
    // The program lies in the folder of the job's archive.
    size_t slash = programFolder.rfind('/');
    std::string folder =
        slash == std::string::npos ? std::string() : programFolder.substr(0, slash + 1);
    command.line = folder + expanded;
    if (!argv.empty()) {
        if (hasDotDotComponent(argv[0])) {
            std::fprintf(stderr, "Jobsubmit adapter: Program '%s' lies outside its folder.\n",
                         argv[0].c_str());
            return false;
        }
        argv[0] = folder + argv[0];
        command.program = argv[0];
    }
    return true;
}
