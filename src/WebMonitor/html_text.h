// The one HTML escaper and the one URL encoder of the web monitor's pages.
// Every text that comes from the manager, a server or the request goes
// through `escapeHtml` before it reaches a page (element text and attribute
// values alike); every value of a link through `encodeUrlComponent`.
//
// Thread contract: pure functions.
#pragma once

#include <string>
#include <string_view>

// UTF-8 text -> ASCII HTML text: & < > " ' as named or numeric references,
// every character outside ASCII as a decimal reference (so the page shows it
// right under any declared charset), invalid UTF-8 and control characters
// other than tab, line feed and carriage return as &#65533;.
std::string escapeHtml(std::string_view text);

// Bytes -> a link value: every byte but the letters, digits and "-._~" as
// %XX (upper-case hex), so no separator, blank, CR or LF stays in it.
std::string encodeUrlComponent(std::string_view bytes);
