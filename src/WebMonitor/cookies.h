// The web monitor's cookies: the job filter of the search pane
// (PREDICATE, PREDICATE-PARAMS), the last command for the Refresh button
// (CONTEXT-OP, CONTEXT-VALUE, CONTEXT-PAGE) and the form token that every
// changing request must carry back. Values are percent-encoded when written
// and decoded when read, so no CR or LF can reach a header; names are
// compared exactly after the cookie header is split at ";".
//
// Thread contract: pure functions; `getCookie` reads HTTP_COOKIE.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_input.h"

inline constexpr const char* kCookiePredicate = "PREDICATE";
inline constexpr const char* kCookiePredicateParams = "PREDICATE-PARAMS";
inline constexpr const char* kCookieContextOp = "CONTEXT-OP";
inline constexpr const char* kCookieContextValue = "CONTEXT-VALUE";
inline constexpr const char* kCookieContextPage = "CONTEXT-PAGE";
inline constexpr const char* kCookieFormToken = "FORM-TOKEN";
// The page value used when the filter changes.
inline constexpr const char* kContextValueDefault = "1";

// The value of a cookie in a Cookie header text (decoded), if present.
std::optional<std::string> findCookie(std::string_view header, std::string_view name);
// The same from HTTP_COOKIE.
std::optional<std::string> getCookie(std::string_view name);

// "Set-Cookie: NAME=VALUE\n" with the value percent-encoded; `attributes`
// (such as "; HttpOnly") is appended as it stands.
std::string setCookieLine(std::string_view name, std::string_view value, std::string_view attributes = {});

// A decimal integer at the start of the text (blanks and a sign allowed).
std::optional<int> readPageNumber(const char* text);

// What one dispatched command writes into the cookies.
struct ContextCookies {
    std::string lines;  // the Set-Cookie lines, in order
    std::optional<int> page;  // the new job-list page, if it changes
};

// The cookie lines for a dispatched opcode and its value, from the request
// variables and the Cookie header text the browser sent.
ContextCookies contextCookiesFor(int opcode, const std::string& value, const RequestVariables& variables,
                                 std::string_view cookieHeader);

// Colon-separated list texts: each item followed by the separator; empty
// items are dropped on reading.
std::vector<std::string> splitList(std::string_view text, char separator = ':');
std::string joinList(const std::vector<std::string>& items, char separator = ':');
// Adding keeps the list sorted and each item once.
void addListItems(std::string& list, const std::vector<std::string>& items);
void removeListItems(std::string& list, const std::vector<std::string>& items);
bool getListItem(const std::string& list, std::string& out, std::size_t index);
