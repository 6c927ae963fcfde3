#include "job_errors.h"

#include "html_text.h"

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The text of an error entry ("ERR" as the entry's level tag), else empty.
std::string_view errorText(std::string_view line)
{
    // "<date> <time> ERR <text>": the tag is the third word; a line that is
    // only "ERR <text>" is taken too.
    std::size_t at = 0;
    for (int word = 0; word < 3; ++word) {
        const std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos)
            return {};
        if (line.substr(at, end - at) == "ERR")
            return line.substr(end + 1);
        at = end + 1;
    }
    return {};
}

}  // namespace

JobErrorMap buildJobErrorMap(std::string_view log, const std::string& onServer, const std::string& separator,
                             std::string* jobErrors)
{
    JobErrorMap map;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        if (end == std::string_view::npos)
            break;
        std::string_view line = log.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string_view text = errorText(line);
        // "TS:" and eight digits, then " SR:".
        if (text.size() < 15 || text.substr(0, 3) != "TS:" || text.substr(11, 4) != " SR:")
            continue;
        // Eight digits name the task; eight dashes mark the job's own error.
        const bool ofJob = text.substr(3, 8) == "--------";
        std::uint32_t task = 0;
        bool digits = !ofJob;
        for (std::size_t i = 3; digits && i < 11; ++i) {
            if (!isDigit(text[i]))
                digits = false;
            else
                task = task * 10 + static_cast<std::uint32_t>(text[i] - '0');
        }
        if (!digits && !(ofJob && jobErrors != nullptr))
            continue;
        const std::string_view rest = text.substr(15);
        const std::size_t marker = rest.find(" ER:");
        if (marker == std::string_view::npos)
            continue;
        const std::string_view server = rest.substr(0, marker);
        const std::string_view message = rest.substr(marker + 4);
        std::string& items = ofJob ? *jobErrors : map[task];
        items += "<li>";
        if (!ofJob || !server.empty()) {
            items += onServer;
            items += escapeHtml(server);
            items += separator;
        }
        items += escapeHtml(message);
        items += "</li>";
    }
    return map;
}
