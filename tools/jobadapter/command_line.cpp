// The command template's words, quoting and placeholders.
#include "command_line.h"

namespace {

// Digits beyond this value change nothing (widths and field numbers that
// large are refused or undefined anyway).
constexpr unsigned long long kDigitCap = 1000000000000ULL;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Moves `at` past the whole run of digits, even those that no longer count. A value is extended
// only while below the cap, so it stays under ten times the cap and cannot overflow. With no digit
// at `at` the result is 0 and `at` stays put.
unsigned long long readDigits(const std::string& text, size_t& at)
{
    unsigned long long value = 0;
    while (at < text.size() && isDigit(text[at])) {
        if (value < kDigitCap) value = value * 10 + static_cast<unsigned long long>(text[at] - '0');
        ++at;
    }
    return value;
}

bool isValuePlaceholder(PlaceholderKind kind)
{
    return kind != PlaceholderKind::None && kind != PlaceholderKind::Malformed &&
           kind != PlaceholderKind::Percent;
}

}  // namespace

std::vector<CommandWord> splitCommandLine(const std::string& line)
{
    std::vector<CommandWord> words;
    size_t at = 0;
    for (;;) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        CommandWord word;
        if (line[at] == '"') {
            word.quoted = true;
            size_t from = at + 1;
            bool closed = false;
            for (;;) {
                // Each pass copies the text up to the next quote. For "a""b" the first pass adds a
                // and one quote, the second adds b and finds the closing quote.
                size_t quote = line.find('"', from);
                if (quote == std::string::npos) break;
                word.text.append(line, from, quote - from);
                if (quote + 1 < line.size() && line[quote + 1] == '"') {
                    word.text += '"';  // a doubled quote inside the word
                    from = quote + 2;
                    continue;
                }
                // No blank is needed here: "a"b gives the two words a and b.
                at = quote + 1;  // a character right after the quote starts the next word
                closed = true;
                break;
            }
            // This leaves the outer loop before the push, so the words found earlier are still
            // returned.
            if (!closed) break;  // the unterminated rest is dropped
        } else {
            size_t end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            word.text = line.substr(at, end - at);
            at = end;
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::string quoteCommandWord(const std::string& word)
{
    // A quote further inside, as in a"b, needs no quoting because the splitter looks for one only
    // at a word's start. An empty word must be quoted or it would vanish between the blanks.
    if (!word.empty() && word.find(' ') == std::string::npos && word.front() != '"')
        return word;
    std::string quoted = "\"";
    for (const char c : word) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    quoted += '"';
    return quoted;
}

Placeholder readPlaceholder(const std::string& text, size_t at)
{
    Placeholder p;
    if (at >= text.size() || text[at] != '%') return p;
    size_t i = at + 1;
    p.width = readDigits(text, i);
    if (i >= text.size()) return p;
    const char kind = text[i];
    // The '\0' matches no letter, so a "%t" that ends the text comes out as Malformed.
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (kind == 't' && next == 'n') {
        p.kind = PlaceholderKind::TaskNumber;
        i += 2;
    } else if ((kind == 't' || kind == 'j') && next == 'p') {
        p.kind = kind == 't' ? PlaceholderKind::TaskField : PlaceholderKind::JobParam;
        i += 2;
        p.index = readDigits(text, i);
    } else if (kind == 't' || kind == 'j') {
        p.kind = PlaceholderKind::Malformed;
        i += 1;
    } else if (text.compare(i, 3, "dsc") == 0 || text.compare(i, 3, "srv") == 0) {
        p.kind = kind == 'd' ? PlaceholderKind::Description : PlaceholderKind::ServerName;
        i += 3;
    } else if (kind == '%') {
        p.kind = PlaceholderKind::Percent;
        i += 1;
    } else {
        // A fresh value drops the width already read, so "%5x" reports None with length 0.
        return Placeholder{};
    }
    // Counts the "%", the width, the letters and the index: "%05tn" gives width 5 and length 5.
    p.length = i - at;
    return p;
}

std::string escapeTemplateText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '%') {
            out += text[at++];
            continue;
        }
        const Placeholder p = readPlaceholder(text, at);
        if (isValuePlaceholder(p.kind)) {
            out.append(text, at, p.length);
            at += p.length;
        } else if (p.kind == PlaceholderKind::Percent) {
            // "%%" (or "%5%") is the template's percent sign and stays one:
            // "%%" reaches the task as "%", "%%tn" as "%tn".
            out.append(text, at, p.length);
            at += p.length;
        } else {
            // Malformed and None both land here. Only the "%" is consumed; later rounds copy what
            // follows as ordinary text, so "%5x" becomes "%%5x".
            out += "%%";
            ++at;
        }
    }
    return out;
}
