/*
 * Walks an Accept-Language list in written order, without ranking by q weights, and returns the
 * language of the first item that contains a known code, or 0 when none does.
 */
#include "accept_language.h"

#include <cstring>

UiLanguage languageOfAcceptItem(std::string_view item)
{
    // Table order decides when an item holds two codes: "zh-en" gives 1, as "en" is tried first.
    static const struct {
        const char* code;
        UiLanguage language;
    } codes[] = {{"en", 1}, {"fr", 2}, {"de", 6}, {"ja", 4}, {"jp", 4}, {"zh", 3}, {"ko", 5}};
    for (const auto& c : codes)
        if (item.find(c.code) != std::string_view::npos)
            return c.language;
    return 0;
}

UiLanguage languageFromAcceptLanguage(const char* value)
{
    if (value == nullptr)
        return 0;
    constexpr std::size_t kLongest = 4095;
    const std::string_view list(value, ::strnlen(value, kLongest));
    const std::size_t lastComma = list.rfind(',');
    std::size_t start = 0;
    // After a trailing comma start equals the size: substr yields an empty item, which is skipped,
    // and end + 1 then ends the loop.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos)
            end = list.size();
        std::string_view item = list.substr(start, end - start);
        const bool first = start == 0;
        const bool last = lastComma == std::string_view::npos || start > lastComma;
        if (!first && !last)
            item = item.substr(0, item.find(';'));
        if (!item.empty()) {
            const UiLanguage language = languageOfAcceptItem(item);
            if (language != 0)
                return language;
        }
        start = end + 1;
    }
    return 0;
}
