// The texts a translation of the web monitor keeps as the English table has
// them: names, codes and signs, and the words the language shares with
// English. Every other text of a translated table differs from the English
// one, and a page in that language shows no English text but these. The
// table tests and the pages' word checks in the browser read the same sets.
#pragma once

#include <map>
#include <set>
#include <string>

namespace qvweb {

inline const std::set<int>& SameAsEnglish(const std::string& code)
{
    static const std::map<std::string, std::set<int>> same = {
        // Description, Notifications, Manager (the program's name), Client,
        // Version, Absent, Type, Normal are French words too.
        {"FR", {20, 27, 100, 102, 104, 109, 117, 118, 145, 157, 158, 176, 188, 194}},
        // Plugin, Handle, Status, Server, Manager, Client, Version, Build
        // and Normal are German words of the trade.
        {"DE", {18, 19, 78, 98, 99, 100, 101, 102, 104, 105, 140, 142, 145, 155, 156, 157, 158, 188, 194, 227, 230,
                231}},
        {"JP", {101, 145, 155, 156, 157, 158, 176, 188, 227}},
        {"ZH", {101, 145, 188, 227}},
        {"KO", {101, 145, 155, 156, 157, 158, 176, 188, 227}},
    };
    static const std::set<int> none;
    const auto found = same.find(code);
    return found == same.end() ? none : found->second;
}

}  // namespace qvweb
