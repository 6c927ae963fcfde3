// Splitting a task's command line into its words. Cannot fail: what cannot
// be split is dropped.
#pragma once

#include <string>
#include <vector>

// One word of a command template, as the splitter found it.
struct CommandWord {
    std::string text;
    bool quoted = false;  // written between double quotes
};

// Splits a command line at blanks; a word that begins with a double quote
// runs to the next double quote (an unterminated one drops the rest).
std::vector<CommandWord> splitCommandLine(const std::string& line);
