// Expanding the placeholders of a template for one task.
#include "placeholders.h"

#include "command_line.h"
#include "job_details.h"

namespace {

// Appends `value` padded on the left with zeros to `width` characters;
// false when the result would pass kMaxExpansion.
bool appendPadded(std::string& out, const std::string& value, unsigned long long width)
{
    size_t padding = width > value.size() ? static_cast<size_t>(width - value.size()) : 0;
    if (width > kMaxExpansion || out.size() + padding + value.size() > kMaxExpansion) return false;
    out.append(padding, '0');
    out += value;
    return true;
}

}  // namespace

bool PlaceholderExpander::expand(const std::string& pattern, int position, std::string& out) const
{
    out.clear();
    size_t at = 0;
    while (at < pattern.size()) {
        const Placeholder p = pattern[at] == '%' ? readPlaceholder(pattern, at) : Placeholder{};
        // Not a placeholder (an ordinary character, or a "%" the system does
        // not know, which is kept as written).
        if (p.kind == PlaceholderKind::None) {
            if (out.size() >= kMaxExpansion) return false;
            out += pattern[at++];
            continue;
        }
        at += p.length;
        switch (p.kind) {
        case PlaceholderKind::Malformed:
            return false;
        case PlaceholderKind::Percent:
            if (out.size() >= kMaxExpansion) return false;
            out += '%';
            break;
        case PlaceholderKind::TaskNumber:
            if (!appendPadded(out, std::to_string(static_cast<long long>(position) + 1), p.width)) return false;
            break;
        case PlaceholderKind::TaskField:
        case PlaceholderKind::JobParam: {
            const long long index = static_cast<long long>(p.index);
            const std::string value = p.kind == PlaceholderKind::TaskField ? m_Details.taskField(position, index)
                                                                             : m_Details.jobParam(index);
            if (!appendPadded(out, value, p.width)) return false;
            break;
        }
        case PlaceholderKind::Description:
        case PlaceholderKind::ServerName: {
            const std::string& text = p.kind == PlaceholderKind::Description ? m_JobDescription : m_ServerName;
            if (!appendPadded(out, text.empty() ? std::string(kUndefined) : text, p.width)) return false;
            break;
        }
        case PlaceholderKind::None:
            break;
        }
    }
    return true;
}

std::string firstMalformedPlaceholder(const std::string& pattern)
{
    for (size_t at = pattern.find('%'); at != std::string::npos; at = pattern.find('%', at)) {
        const Placeholder p = readPlaceholder(pattern, at);
        if (p.kind == PlaceholderKind::Malformed) {
            // The "%", its width, the letter and the character after it.
            return pattern.substr(at, p.length + (at + p.length < pattern.size() ? 1 : 0));
        }
        at += p.length ? p.length : 1;
    }
    return std::string();
}
