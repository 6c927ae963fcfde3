// The words of a page as a browser shows them, checked against the page's
// language: each language's texts with their character references undone,
// the English texts that would be a word left untranslated on a page of
// another language, and the script that reads a page's visible text.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "language_texts.h"
#include "test_support.h"
#include "translation_rules.h"
#include "web_server.h"

namespace qvweb {

struct LanguageTable {
    const char* code;
    LanguageMap (*build)();
};

inline const std::vector<LanguageTable>& Languages()
{
    static const std::vector<LanguageTable> all = {{"EN", buildLanguageMapEN}, {"FR", buildLanguageMapFR},
                                                   {"DE", buildLanguageMapDE}, {"JP", buildLanguageMapJP},
                                                   {"ZH", buildLanguageMapZH}, {"KO", buildLanguageMapKO}};
    return all;
}

// The texts of a table as a browser shows them, by id: character references
// undone by python3's html module, which knows every named one. Empty when
// python3 failed.
inline std::vector<std::string> DecodedTexts(LanguageMap (*build)(), const std::string& scratch)
{
    std::string lines;
    for (const auto& [key, text] : build()) {
        for (const wchar_t* c = text; *c; ++c)
            lines += *c == L'\n' ? ' ' : static_cast<char>(*c);
        lines += '\n';
    }
    const std::string in = scratch + "/texts.in";
    qvtest::WriteFile(in, lines);
    std::string decoded;
    if (qvtest::RunCommand("/usr/bin/python3 -c 'import html,sys; sys.stdout.write(html.unescape(open(sys.argv[1], "
                           "encoding=\"ascii\").read()))' " + ShellQuote(in),
                           &decoded) != 0)
        return {};
    std::vector<std::string> texts;
    std::size_t from = 0;
    for (std::size_t end; (end = decoded.find('\n', from)) != std::string::npos; from = end + 1)
        texts.push_back(decoded.substr(from, end - from));
    return texts;
}

// A piece of visible text as the checks compare it: blanks (and no-break
// spaces) at both ends dropped, and the colon a label ends with or the
// " (%)" a column title does.
inline std::string Normalized(std::string text)
{
    const auto blank = [&](bool front) {
        if (text.empty())
            return false;
        if (front ? text.front() == ' ' : text.back() == ' ')
            return true;
        const std::string nbsp = "\xC2\xA0";
        return text.size() >= 2 && (front ? text.compare(0, 2, nbsp) == 0 : text.compare(text.size() - 2, 2, nbsp) == 0);
    };
    for (bool again = true; again;) {
        again = false;
        while (blank(true)) {
            text.erase(0, text[0] == ' ' ? 1 : 2);
            again = true;
        }
        while (blank(false)) {
            text.erase(text.size() - (text.back() == ' ' ? 1 : 2));
            again = true;
        }
        if (!text.empty() && text.back() == ':') {
            text.pop_back();
            again = true;
        }
        if (text.size() > 4 && text.compare(text.size() - 4, 4, " (%)") == 0) {
            text.erase(text.size() - 4);
            again = true;
        }
    }
    return text;
}

// The English texts a page in `code` must not show: the English text of
// every id but those the language keeps (SameAsEnglish), when the
// language's text of that id is the same or the language's table does not
// hold it at all. A text the language keeps is its own at any id.
inline std::set<std::string> EnglishLeftBehind(const std::string& code, const std::vector<std::string>& english,
                                               const std::vector<std::string>& texts)
{
    std::set<std::string> left;
    if (code == "EN")
        return left;
    std::set<std::string> own;
    for (const std::string& t : texts)
        own.insert(Normalized(t));
    const std::set<int>& same = SameAsEnglish(code);
    for (std::size_t id = 1; id < english.size(); ++id) {
        const std::string en = Normalized(english[id]);
        const bool kept = id < texts.size() && Normalized(texts[id]) == en;
        if (!en.empty() && !same.count(static_cast<int>(id)) && (kept || !own.count(en)))
            left.insert(en);
    }
    for (const int id : same)
        if (static_cast<std::size_t>(id) < texts.size())
            left.erase(Normalized(texts[static_cast<std::size_t>(id)]));
    return left;
}

// The lines of `visible` (kVisibleTextScript's answer) that are English
// texts left behind, one a line; empty when there is none.
inline std::string UntranslatedLines(const std::string& visible, const std::set<std::string>& left)
{
    std::string found;
    std::size_t from = 0;
    for (std::size_t end; from < visible.size(); from = end + 1) {
        end = visible.find('\n', from);
        if (end == std::string::npos)
            end = visible.size();
        const std::string line = Normalized(visible.substr(from, end - from));
        if (left.count(line))
            found += line + "\n";
    }
    return found;
}

// A WebDriver script: the page's visible text, one text node a line (a
// select's options and a text area's text count as visible; so does the
// label of a visible button).
inline constexpr const char* kVisibleTextScript =
    "function shown(e) { for (; e && e.nodeType == 1; e = e.parentElement) {"
    "  var s = getComputedStyle(e); if (s.display == 'none' || s.visibility == 'hidden') return false; }"
    "  return true; }"
    "var out = [], w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT), n;"
    "while ((n = w.nextNode())) {"
    "  var p = n.parentElement; if (!p || p.closest('script,style')) continue;"
    "  var inList = p.closest('select,textarea');"
    "  if (!(inList ? shown(inList) : shown(p) && p.getClientRects().length > 0)) continue;"
    "  n.nodeValue.split('\\n').forEach(function (l) { if (l.trim()) out.push(l); });"
    "}"
    "document.querySelectorAll('input[type=submit],input[type=button]').forEach(function (b) {"
    "  if (shown(b)) out.push(b.value); });"
    "return out.join('\\n');";

}  // namespace qvweb
