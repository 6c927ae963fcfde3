// A task's command: the command line shown in its log and the argument
// vector it is executed with, built from the command template.
//
// Failures follow adapter_sys.h: bool, with the message already written on
// standard error.
#pragma once

#include <string>
#include <vector>

class PlaceholderExpander;

struct TaskCommand {
    std::string line;                // the command line, as the task log names it
    std::vector<std::string> argv;   // what is executed
    std::string program;             // the file to make executable (empty without -a)
};

// Builds the command of task `position` from the template; `programFolder`
// (-a) puts its folder in front of the program.
bool buildTaskCommand(const std::string& commandTemplate, const std::string& programFolder,
                      const PlaceholderExpander& expander, int position, TaskCommand& command);
