/*
 * Gathers the request's method, origin values and tokens from the CGI environment and lets a
 * change through only when the method, the token and the origin tests pass in turn.
 */
#include "form_guard.h"

#include "cgi_decode.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

bool isAllowedChange(const ChangeRequest& request)
{
    if (request.method == nullptr || std::strcmp(request.method, "POST") != 0)
        return false;
    // Without the empty test, a request with neither cookie nor field would match.
    if (request.cookieToken.empty() || request.formToken != request.cookieToken)
        return false;
    return requestComesFrom(request.host, request.origin, request.referer);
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
