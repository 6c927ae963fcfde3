// The queue's administrators as the manager's node tree publishes them: the
// "info" stream of node "/" is an XML text whose root "info" holds the
// element "administrators", a comma-separated list of user names.
//
// Thread contract: pure function.
#pragma once

#include <string>

// True when `user` is an item of the list in the "info" text (items compared
// exactly, empty items skipped, blanks kept); false for an empty user or a
// text without the list.
bool isListedAdministrator(const std::string& infoText, const std::string& user);
