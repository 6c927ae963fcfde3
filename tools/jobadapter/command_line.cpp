// Splitting a task's command line into its words.
#include "command_line.h"

std::vector<CommandWord> splitCommandLine(const std::string& line)
{
    std::vector<CommandWord> words;
    size_t at = 0;
    for (;;) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        CommandWord word;
        if (line[at] == '"') {
            size_t close = line.find('"', at + 1);
            if (close == std::string::npos) break;  // the unterminated rest is dropped
            word.text = line.substr(at + 1, close - at - 1);
            word.quoted = true;
            at = close + 1;  // a character right after the quote starts the next word
        } else {
            size_t end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            word.text = line.substr(at, end - at);
            at = end;
        }
        words.push_back(std::move(word));
    }
    return words;
}
