// The English message texts against the table of message numbers: every
// number the code uses has a text, every text's printf conversions take
// exactly the arguments the table lists, and each formats with sample values.
#include "nr_api_res.h"
#include "nr_msg_ids.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// The argument letters (see nr_msg_ids.h) that a printf format consumes, or
// false with a reason when it holds a conversion the messages must not use.
bool FormatSignature(const std::string& text, std::string* sig, std::string* why)
{
    sig->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        ++i;
        if (i < text.size() && text[i] == '%') continue;
        while (i < text.size() && std::string("-+ #0'").find(text[i]) != std::string::npos) ++i;
        if (i < text.size() && text[i] == '*') {
            *sig += 'd';
            ++i;
        } else {
            while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
        }
        if (i < text.size() && text[i] == '.') {
            ++i;
            if (i < text.size() && text[i] == '*') {
                *sig += 'd';
                ++i;
            } else {
                while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
            }
        }
        std::string length;
        while (i < text.size() && std::string("hlqjztL").find(text[i]) != std::string::npos) length += text[i++];
        if (i >= text.size()) {
            *why = "a '%' at the end of the text";
            return false;
        }
        const char conv = text[i];
        if (std::string("diouxXc").find(conv) != std::string::npos) {
            if (length.empty() || length == "h" || length == "hh")
                *sig += 'd';
            else if (length == "l")
                *sig += 'l';
            else if (length == "ll" || length == "q")
                *sig += 'q';
            else if (length == "z")
                *sig += 'z';
            else {
                *why = "integer size '" + length + "' is not allowed";
                return false;
            }
        } else if (std::string("feEgGaAF").find(conv) != std::string::npos && (length.empty() || length == "l")) {
            *sig += 'f';
        } else if (conv == 's' && length.empty()) {
            *sig += 's';
        } else if (conv == 'p' && length.empty()) {
            *sig += 'p';
        } else {
            *why = std::string("conversion '%") + length + conv + "' is not allowed";
            return false;
        }
    }
    return true;
}

// Formats the text piece by piece, each conversion with a sample value of
// the type its letter names.
std::string FormatWithSamples(const std::string& text, const std::string& sig)
{
    std::string out;
    size_t arg = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t pct = text.find('%', i);
        if (pct == std::string::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, pct - i);
        if (pct + 1 < text.size() && text[pct + 1] == '%') {
            out += '%';
            i = pct + 2;
            continue;
        }
        size_t end = pct + 1;
        while (end < text.size() && std::string("diouxXcfeEgGaAFsp").find(text[end]) == std::string::npos) ++end;
        const std::string spec = text.substr(pct, end - pct + 1);
        char buf[512];
        // '*' widths take ints of their own; samples are small.
        int stars = 0;
        for (char c : spec) stars += c == '*';
        arg += static_cast<size_t>(stars);
        const char letter = arg < sig.size() ? sig[arg] : '?';
        ++arg;
        auto put = [&](auto value) {
            if (stars == 0) std::snprintf(buf, sizeof buf, spec.c_str(), value);
            else if (stars == 1) std::snprintf(buf, sizeof buf, spec.c_str(), 3, value);
            else std::snprintf(buf, sizeof buf, spec.c_str(), 3, 3, value);
        };
        switch (letter) {
        case 'd': put(42); break;
        case 'l': put(42L); break;
        case 'q': put(42LL); break;
        case 'z': put(static_cast<size_t>(42)); break;
        case 'f': put(4.25); break;
        case 's': put("sample"); break;
        case 'p': put(static_cast<void*>(buf)); break;
        default: return "<no argument for " + spec + ">";
        }
        out += buf;
        i = end + 1;
    }
    return out;
}

std::string EnglishFile()
{
    return std::string(nrDefaultResourceBase()) + "/lan/ENG/nrres_ENG.dat";
}

TEST(MessageTable, SignatureCheckerCatchesWrongConversions)
{
    struct Case {
        const char* text;
        bool ok;
        const char* sig;
    };
    const Case cases[] = {
        {"no conversions", true, ""},
        {"100%% done", true, ""},
        {"Task %d of %d", true, "dd"},
        {"%s: %-10s|%5.2f", true, "ssf"},
        {"%*d and %.*s", true, "ddds"},
        {"%ld %lu %lld %zu %x %c %p", true, "llqzddp"},
        {"%hd %hhu %le", true, "ddf"},
        {"%n", false, ""},
        {"trailing %", false, ""},
        {"%ls", false, ""},
        {"%Lf", false, ""},
        {"%jd", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string sig, why;
        EXPECT_EQ(FormatSignature(c.text, &sig, &why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(sig, c.sig);
        }
    }

    EXPECT_EQ(FormatWithSamples("Task %d of %d", "dd"), "Task 42 of 42");
    EXPECT_EQ(FormatWithSamples("[%*d] %s %.1f %.*s 100%%", "ddsfds"), "[ 42] sample 4.2 sam 100%");
}

TEST(MessageTable, EveryNumberHasATextWhoseConversionsMatchItsArguments)
{
    nrResourceMgr mgr;
    ASSERT_TRUE(mgr.Init(EnglishFile().c_str(), 0)) << EnglishFile();

    std::set<int> tableIds;
    for (const nrMsgSignature& m : kNrMessageSignatures) {
        SCOPED_TRACE("message " + std::to_string(m.id));
        EXPECT_TRUE(tableIds.insert(m.id).second) << "listed twice in nr_msg_ids.h";
        const std::string text = mgr.GetString(m.id);
        ASSERT_NE(text.rfind("@#$ missing message", 0), 0u) << "no text in " << EnglishFile();
        std::string sig, why;
        ASSERT_TRUE(FormatSignature(text, &sig, &why)) << why << ": " << text;
        EXPECT_EQ(sig, m.args) << "text \"" << text << "\" takes \"" << sig << "\", callers pass \"" << m.args << "\"";
        const std::string formatted = FormatWithSamples(text, m.args);
        EXPECT_EQ(formatted.find("<no argument"), std::string::npos) << formatted;
        EXPECT_FALSE(formatted.empty());
        // Nothing of a format mark or a placeholder is left once formatted:
        // a '%' only where the text writes "%%".
        const size_t percent = formatted.find('%');
        EXPECT_TRUE(percent == std::string::npos || text.find("%%") != std::string::npos) << formatted;
        for (const char* mark : {"#$$??$$##", "#??#", "$$", "%s", "%d"})
            EXPECT_EQ(formatted.find(mark), std::string::npos) << mark << " in: " << formatted;
    }

    // Every text in the file is checked: its number is in the table, once.
    std::map<int, int> fileCount;
    tag_NRRES_STRINGS entry;
    for (int i = 0; mgr.GetEntry(i, &entry); ++i) ++fileCount[entry.number];
    for (const auto& [id, count] : fileCount) {
        EXPECT_EQ(count, 1) << "message " << id << " is defined " << count << " times";
        EXPECT_TRUE(tableIds.count(id)) << "message " << id << " has a text but no line in nr_msg_ids.h";
    }
    EXPECT_EQ(nrMsgArgs(1040), std::string("dd"));
    EXPECT_EQ(nrMsgArgs(-12345), nullptr);
}

// The callers: no log call of the sources writes an empty entry (the log
// writer shows one as "#??#"), and the manager's job messages never show the
// default display name (a job whose application gives none is named by its
// plug-in).
TEST(MessageCallers, NoLogCallWritesAnEmptyEntry)
{
    const std::string top = QV_TEST_SOURCE_DIR;
    std::string files;
    ASSERT_EQ(qvtest::RunCommand("cd '" + top + "' && grep -rlE --include='*.cpp' --include='*.h' "
                                 "'(Log|GlobalLog|postNoticeAt|postNotice|CO_MSG_[A-Z]+)\\(' src vennic common cgi tools",
                                 &files),
              0);
    const std::regex emptyText(R"((Log|GlobalLog|postNoticeAt|CO_MSG_[A-Z]+)\([^;]*"%s",\s*""\s*\))");
    const std::regex emptyLiteral(R"((Log|GlobalLog|CO_MSG_[A-Z]+)\(([^;,()]*,\s*)?""\s*\))");
    size_t checked = 0;
    std::istringstream list(files);
    for (std::string file; std::getline(list, file);) {
        const std::string text = qvtest::ReadFile(top + "/" + file);
        ++checked;
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, emptyText)) << file << ": " << m.str();
        EXPECT_FALSE(std::regex_search(text, m, emptyLiteral)) << file << ": " << m.str();
    }
    EXPECT_GT(checked, 50u);
}

}  // namespace
