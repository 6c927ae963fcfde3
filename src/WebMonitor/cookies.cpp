/*
 * Reads and writes the cookie texts and the separator-joined lists of the web monitor.
 * contextCookiesFor looks at the request variables and the old Cookie header, decides which page a
 * later refresh should show, and returns the Set-Cookie lines without printing them. The list
 * helpers split a text, work on the items and join them again, so an edited list comes back
 * without empty items.
 */
#include "cookies.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "commands.h"
#include "html_text.h"

std::optional<std::string> findCookie(std::string_view header, std::string_view name)
{
    std::size_t start = 0;
    while (start <= header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view pair = header.substr(start, end - start);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            std::string value(pair.substr(equals + 1));
            // Blanks are trimmed before decoding, so a blank that was written as %20 at the end of
            // the value survives.
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            decodePercentEscapes(value);
            return value;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> getCookie(std::string_view name)
{
    const char* header = std::getenv("HTTP_COOKIE");
    if (header == nullptr)
        return std::nullopt;
    return findCookie(header, name);
}

// The attributes are written unencoded and must come from the program, not from a request.
std::string setCookieLine(std::string_view name, std::string_view value, std::string_view attributes)
{
    std::string line = "Set-Cookie: ";
    line += name;
    line += '=';
    line += encodeUrlComponent(value);
    line += attributes;
    line += '\n';
    return line;
}

std::optional<int> readPageNumber(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text)
        return std::nullopt;
    // Where long has 64 bits a value can exceed int: 3000000000 becomes 2147483647. Zero and
    // negative numbers pass through.
    return static_cast<int>(std::clamp<long>(value, -2147483647L - 1, 2147483647L));
}

ContextCookies contextCookiesFor(int opcode, const std::string& value, const RequestVariables& variables,
                                 std::string_view cookieHeader)
{
    // The search pane is a frame of its own, no page of the content frame:
    // Refresh must not replay it there.
    if (opcode == kCmdSearchPane)
        return {};
    // For the job, archive, index and server commands below, the context becomes the list or
    // details page they belong to, so a refresh does not repeat the command. No CONTEXT-VALUE line
    // is written then, and the browser keeps the one it has.
    int contextOp = opcode;
    std::optional<std::string> contextValue;
    std::optional<std::string> pageValue;
    if (opcode == kCmdGetAllJobs) {
        pageValue = value;
    } else if (opcode >= kCmdJobActivate && opcode <= kCmdJobClone) {
        contextOp = kCmdGetAllJobs;
    } else if (opcode == kCmdActArch || opcode == kCmdDelArch) {
        contextOp = kCmdGetArchiveJobs;
    } else if (opcode == kCmdResetIndex) {
        contextOp = kCmdGetServerDetails;
    } else if (opcode == kCmdDelServer) {
        contextOp = kCmdGetAllServers;
    } else {
        contextValue = value;
    }

    ContextCookies out;
    const struct {
        const char* variable;
        const char* cookie;
    } filters[] = {{"predicate", kCookiePredicate}, {"predparam", kCookiePredicateParams}};
    for (const auto& f : filters) {
        const auto found = variables.find(f.variable);
        if (found == variables.end())
            continue;
        // The page goes back to 1 only if an older filter cookie differs. With GETALLJOBS=4,
        // changing the filter from a to b gives page 1; without an older cookie page 4 stays.
        const std::optional<std::string> before = findCookie(cookieHeader, f.cookie);
        if (before && *before != found->second)
            pageValue = kContextValueDefault;  // a changed filter starts at page 1
        out.lines += setCookieLine(f.cookie, found->second);
    }
    out.lines += setCookieLine(kCookieContextOp, getStrFromOpCode(contextOp));
    if (contextValue)
        out.lines += setCookieLine(kCookieContextValue, *contextValue);
    if (pageValue) {
        out.page = readPageNumber(pageValue->c_str());
        // Text that does not start with a number writes no page cookie and leaves the page unset.
        if (out.page)
            out.lines += setCookieLine(kCookieContextPage, *pageValue);
    } else if (const auto page = findCookie(cookieHeader, kCookieContextPage)) {
        out.page = readPageNumber(page->c_str());
    }
    return out;
}

std::vector<std::string> splitList(std::string_view text, char separator)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            items.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

std::string joinList(const std::vector<std::string>& items, char separator)
{
    std::string text;
    for (const std::string& item : items) {
        text += item;
        text += separator;
    }
    return text;
}

void addListItems(std::string& list, const std::vector<std::string>& added)
{
    // One sort for all: a list of thousands of jobs is built at once.
    std::vector<std::string> items = splitList(list);
    items.insert(items.end(), added.begin(), added.end());
    std::sort(items.begin(), items.end());
    // unique drops only neighbouring duplicates, which is why the sort comes first. The order is
    // by text, so 10 stands before 9.
    items.erase(std::unique(items.begin(), items.end()), items.end());
    list = joinList(items);
}

void removeListItems(std::string& list, const std::vector<std::string>& removed)
{
    const std::set<std::string> gone(removed.begin(), removed.end());
    std::vector<std::string> items = splitList(list);
    items.erase(std::remove_if(items.begin(), items.end(), [&](const std::string& item) { return gone.count(item) != 0; }),
                items.end());
    list = joinList(items);
}

// On an index past the end, out is left unchanged.
bool getListItem(const std::string& list, std::string& out, std::size_t index)
{
    const std::vector<std::string> items = splitList(list);
    if (index >= items.size())
        return false;
    out = items[index];
    return true;
}
