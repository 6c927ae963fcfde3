// The command template of a command job: its words, its quoting and its
// placeholders. jobsubmit writes templates with quoteCommandWord and
// escapeTemplateText; the adapter reads them back with splitCommandLine and
// PlaceholderExpander, so both ends share this one grammar.
//
// Words are separated by blanks (a tab is an ordinary character). A word
// that begins with a double quote runs to the closing double quote; inside
// it two double quotes in a row stand for one. Elsewhere a double quote and
// a backslash are ordinary characters.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One word of a command template, as the splitter found it.
struct CommandWord {
    std::string text;
    bool quoted = false;  // written between double quotes
};

// Splits a command line into its words. Cannot fail: an unterminated quoted
// word is dropped with the rest of the line.
std::vector<CommandWord> splitCommandLine(const std::string& line);

// The form of `word` that splitCommandLine reads back as one word holding
// exactly `word`: unchanged when it is not empty, holds no blank and does not
// begin with a double quote; otherwise between double quotes with every
// double quote doubled.
std::string quoteCommandWord(const std::string& word);

// What a "%" at some place of a template begins.
enum class PlaceholderKind {
    None,        // no placeholder: the "%" is an ordinary character
    Malformed,   // "%t" or "%j" followed by anything but a known letter
    Percent,     // "%%" (a width before the second "%" is ignored)
    TaskNumber,  // "%tn"
    TaskField,   // "%tpN"
    JobParam,    // "%jpN"
    Description, // "%dsc"
    ServerName,  // "%srv"
};

struct Placeholder {
    PlaceholderKind kind = PlaceholderKind::None;
    size_t length = 0;             // characters from the "%" on (0 for None)
    unsigned long long width = 0;  // zero padding
    unsigned long long index = 0;  // N of %tpN and %jpN (0 when missing)
};

// Reads the placeholder whose "%" stands at `at`. Digits beyond a large cap
// change nothing.
Placeholder readPlaceholder(const std::string& text, size_t at);

// The template text whose expansion gives back `text` exactly, except that
// the placeholders that stand for a value (%tn, %tpN, %jpN, %dsc, %srv, each
// with its width) are left to be filled in and "%%" stays the template's
// percent sign (it reaches the task as "%", so "%%tn" as "%tn"): every
// other "%" is doubled, so "%T", "100%" or a trailing "%" reach the task as
// written.
std::string escapeTemplateText(const std::string& text);
