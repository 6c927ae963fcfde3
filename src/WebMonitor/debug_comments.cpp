/*
 * Builds HTML comments that show values in a page's source. Each form sends its texts through
 * commentText and then wrap, which puts blanks around the item so that a dash at its end cannot
 * join the closing marker.
 */
#include "debug_comments.h"

#include "html_text.h"

namespace {

// Escaped, with no "--" left in it (a comment may not hold one).
std::string commentText(const std::string& text)
{
    std::string out = escapeHtml(text);
    // Runs after the escaping, or the ampersand of the replacement would be escaped too. Four
    // dashes take two rounds; each round leaves one dash fewer, so the loop ends.
    for (std::size_t at; (at = out.find("--")) != std::string::npos;)
        out.replace(at, 2, "-&#45;");
    return out;
}

std::string pair(const std::string& name, const std::string& value)
{
    return "\"" + commentText(name) + "\" = \"" + commentText(value) + "\"";
}

std::string wrap(const std::string& item)
{
    return "\n<!-- " + item + " -->\n";
}

}  // namespace

std::string debugComment(const std::string& name, const std::string& text)
{
    return wrap(pair(name, text) + "\n");
}

std::string debugComment(const std::string& name, bool value)
{
    return wrap(pair(name, value ? "true" : "false"));
}

std::string debugComment(const std::string& name, long value)
{
    return wrap(pair(name, std::to_string(value)));
}

std::string debugComment(const std::string& text)
{
    return wrap(commentText(text));
}

std::string variablesComment(const RequestVariables& variables)
{
    std::string items;
    for (const auto& [name, value] : variables)
        items += pair(name, value) + "\n";
    return wrap(items);
}
