// The counted list form of texts shared by the node frame calls and the
// daemon: the item count in decimal and a blank, then for each item its
// byte length in decimal, a blank and the item's bytes ("2 3 abc2 de").
#pragma once

#include <string>
#include <vector>

std::string joinStrList(const std::vector<std::string>& items);
// Fills items (cleared first) from text; false for a list that cannot be
// read: no count, a count of 0, a count or length that is not all digits,
// a length of 0, or fewer or more items than counted. Items read before a
// failure stay. A last item cut short by the end of the text is kept short.
bool splitStrList(const std::string& text, std::vector<std::string>& items);
