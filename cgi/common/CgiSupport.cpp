/*
 * Finds the user a request runs for, writes the response header and the error element, and splits
 * lists. The header ends with the blank line that starts the body, so it must be written before an
 * error element.
 */
#include "CgiSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "CoXmlWriter.h"

std::string getRemoteUser()
{
    if (const char* user = std::getenv("REMOTE_USER"))
        return user;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A result of 0 with found still null means there is no such entry, so both are checked.
    // pw_name points into buffer and is copied into the returned string before buffer goes.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        return found->pw_name;
    return "unknown";
}

std::string cutAtLastBackslash(std::string_view user)
{
    const std::size_t slash = user.rfind('\\');
    // A name ending in a backslash becomes empty, which webUserName turns into no user.
    return std::string(slash == std::string_view::npos ? user : user.substr(slash + 1));
}

bool outsideWebServer()
{
    return std::getenv("REQUEST_METHOD") == nullptr && std::getenv("GATEWAY_INTERFACE") == nullptr;
}

std::optional<std::string> webUserName()
{
    const char* user = std::getenv("REMOTE_USER");
    // Under a web server the process's own account must not stand in for a missing user, or an
    // unauthenticated request would get that account's rights.
    if (user == nullptr && !outsideWebServer())
        return std::nullopt;
    std::string name = cutAtLastBackslash(user != nullptr ? std::string(user) : getRemoteUser());
    if (name.empty())
        return std::nullopt;
    return name;
}

void writeResponseHeader(std::ostream& out)
{
    out << "Content-Type: text/xml\n"
           "X-Content-Type-Options: nosniff\n"
           "Content-Security-Policy: default-src 'none'\n\n";
    out.flush();
}

void writeErrorResponse(const char* message, std::ostream& out)
{
    // openElement supplies the leading line feed and close the first trailing one: "a<b" gives a
    // line feed, <error>a&lt;b</error> and two line feeds.
    std::ostringstream buffer;
    CoXmlWriter writer(buffer);
    writer.openElement("error");
    writer.addText(message, true);
    writer.close();
    out << buffer.str() << '\n';
    out.flush();
}

void splitString(std::string_view text, std::vector<std::string>& pieces, std::string_view delimiters)
{
    std::size_t pos = 0;
    for (;;) {
        // With "," as delimiter, ",a,,b" finds "a" at 1 to 2, then skips to "b" at 4, where no end
        // is found and the rest is taken.
        const std::size_t start = text.find_first_not_of(delimiters, pos);
        if (start == std::string_view::npos)
            return;
        const std::size_t end = text.find_first_of(delimiters, start);
        pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return;
        pos = end;
    }
}
