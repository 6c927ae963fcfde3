// Checks shared by the web monitor's page tests: a response split into its
// header and document, counting, and the two validators every document
// must pass (python3-html5lib's strict parser and tidy without errors).
#pragma once

#include <map>
#include <regex>
#include <string>

#include "test_support.h"

namespace qvweb {

struct Split {
    std::string header;  // up to and without the empty line
    std::string document;
};

inline Split SplitResponse(const std::string& out)
{
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos)
        return {out, ""};
    return {out.substr(0, end), out.substr(end + 4)};
}

inline int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The value of a form's input of that name; empty when the page has none.
inline std::string FormField(const std::string& body, const std::string& name)
{
    const std::regex field("name=\"" + name + "\" value=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(body, m, field) ? m[1].str() : "";
}

// Empty when every document passes both validators, else what they said,
// each line naming its document. The parser starts once for all of them.
inline std::string ValidateDocuments(const std::map<std::string, std::string>& documents, const std::string& scratch)
{
    std::string files;
    std::map<std::string, std::string> names;
    int n = 0;
    for (const auto& [name, document] : documents) {
        const std::string file = scratch + "/document" + std::to_string(++n) + ".html";
        qvtest::WriteFile(file, document);
        names[file] = name;
        files += " '" + file + "'";
    }
    std::string problems;
    std::string out;
    const int strict = qvtest::RunCommand(
        "/usr/bin/python3 -c 'import html5lib,sys\nfor f in sys.argv[1:]:\n try: "
        "html5lib.HTMLParser(strict=True).parse(open(f,\"rb\").read())\n except Exception as e: "
        "print(f, repr(e))' " + files + " 2>&1",
        &out);
    if (strict != 0 || !out.empty())
        problems += "html5lib: " + out;
    for (const auto& [file, name] : names) {
        std::string said;
        // tidy: 0 clean, 1 warnings only, 2 errors.
        const int tidy = qvtest::RunCommand("tidy -q -e '" + file + "' 2>&1", &said);
        if (tidy >= 2 || tidy < 0)
            problems += "tidy, " + name + ": " + said;
    }
    for (const auto& [file, name] : names)
        for (std::size_t at; (at = problems.find(file)) != std::string::npos;)
            problems.replace(at, file.size(), name);
    return problems;
}

// Empty when the document passes both validators, else what they said.
inline std::string ValidateDocument(const std::string& document, const std::string& scratch)
{
    return ValidateDocuments({{"document", document}}, scratch);
}

inline bool ValidatorsAvailable()
{
    return qvtest::RunCommand("command -v tidy >/dev/null && /usr/bin/python3 -c 'import html5lib' 2>/dev/null") == 0;
}

}  // namespace qvweb
