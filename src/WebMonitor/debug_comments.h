// Debugging aids for a page's source: one item inside an HTML comment. No
// page calls them; a developer drops them into a page to see a value.
// Values are escaped and "--" is broken up, so no value can end the comment
// early and reach the page.
//
// Thread contract: pure functions.
#pragma once

#include <string>

#include "cgi_input.h"

// "\n<!-- ITEM -->\n" for the item forms below.
std::string debugComment(const std::string& name, const std::string& text);  // "name" = "text"\n
std::string debugComment(const std::string& name, bool value);               // "name" = "true"
std::string debugComment(const std::string& name, long value);               // "name" = "42"
std::string debugComment(const std::string& text);                           // text
// Every variable of the map in the first form, in one comment.
std::string variablesComment(const RequestVariables& variables);
