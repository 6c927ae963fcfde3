#include "form_guard.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// "scheme://host[:port]/..." -> "host[:port]" (lower case); empty when the
// text is no such URL.
std::string authorityOf(const char* url)
{
    if (url == nullptr)
        return "";
    const std::string_view text(url);
    const std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos)
        return "";
    const std::size_t start = scheme + 3;
    const std::size_t end = text.find_first_of("/?#", start);
    std::string authority(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (authority.find('@') != std::string::npos)
        return "";  // credentials in the URL: no page of ours sends that
    for (char& c : authority)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The default port may be written or not.
    const std::string_view schemeName = text.substr(0, scheme);
    if (schemeName == "http" && authority.size() > 3 && authority.ends_with(":80"))
        authority.resize(authority.size() - 3);
    if (schemeName == "https" && authority.size() > 4 && authority.ends_with(":443"))
        authority.resize(authority.size() - 4);
    return authority;
}

std::string lower(const char* text)
{
    std::string out = text ? text : "";
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.size() > 3 && out.ends_with(":80"))
        out.resize(out.size() - 3);
    return out;
}

}  // namespace

bool isAllowedChange(const ChangeRequest& request)
{
    if (request.method == nullptr || std::strcmp(request.method, "POST") != 0)
        return false;
    if (request.cookieToken.empty() || request.formToken != request.cookieToken)
        return false;
    const std::string host = lower(request.host);
    if (host.empty())
        return false;
    const char* from = request.origin != nullptr && *request.origin != '\0' ? request.origin : request.referer;
    return authorityOf(from) == host;
}

ChangeRequest changeRequestFromEnvironment(std::string cookieToken, std::string formToken)
{
    ChangeRequest r;
    r.method = std::getenv("REQUEST_METHOD");
    r.host = std::getenv("HTTP_HOST");
    r.origin = std::getenv("HTTP_ORIGIN");
    r.referer = std::getenv("HTTP_REFERER");
    r.cookieToken = std::move(cookieToken);
    r.formToken = std::move(formToken);
    return r;
}
