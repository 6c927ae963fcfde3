#include "VennicStrList.h"

#include <cerrno>
#include <cstdlib>

namespace {

// A decimal of digits only from pos up to the blank at end; 0 for none.
long digitsAt(const std::string& text, size_t pos, size_t end)
{
    if (end == pos || end - pos > 18) return 0;
    long value = 0;
    for (size_t i = pos; i < end; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string joinStrList(const std::vector<std::string>& items)
{
    std::string out = std::to_string(items.size()) + " ";
    for (const std::string& item : items) out += std::to_string(item.size()) + " " + item;
    return out;
}

bool splitStrList(const std::string& text, std::vector<std::string>& items)
{
    items.clear();
    size_t blank = text.find(' ');
    if (blank == std::string::npos) return false;
    long count = digitsAt(text, 0, blank);
    if (count <= 0) return false;
    // Every item takes at least three bytes ("1 x"): no more can be there.
    size_t room = (text.size() - blank) / 3 + 1;
    items.reserve(static_cast<size_t>(count) < room ? static_cast<size_t>(count) : room);
    size_t pos = blank + 1;
    while (pos < text.size()) {
        size_t next = text.find(' ', pos);
        if (next == std::string::npos) return false;
        long length = digitsAt(text, pos, next);
        if (length <= 0) return false;
        items.push_back(text.substr(next + 1, static_cast<size_t>(length)));
        pos = next + 1 + items.back().size();
    }
    return static_cast<long>(items.size()) == count;
}
