/*
 * Translates between command names and opcodes through one table, and builds the links that carry
 * a command back to the program. The opcode is the index into the table, in both directions.
 */
#include "commands.h"

#include <strings.h>

#include <cassert>
#include <string>

#include "html_text.h"

namespace {

const char* const kNames[] = {
    "",
    "FILE",
    "DYNAMIC_CONTENT",
    "GETALLJOBS",
    "GETJOBDETAILS",
    "GETALLSERVERS",
    "GETSERVERGROUPS",
    "GETSERVERGROUP",
    "GETSERVERDETAILS",
    "GETARCHIVEJOBS",
    "SHOWABOUTINFO",
    "EDITJOBATTRIBUTES",
    "EDITSERVERATTRIBUTES",
    "SEARCHPANE",
    "JOB_ACTIVATE",
    "JOB_SUSPEND",
    "JOB_RESTART",
    "JOB_ARCHIVE",
    "JOB_DELETE",
    "JOB_CLONE",
    "ACTARCH",
    "DELARCH",
    "RESETINDEX",
    "DELSERVER",
};
constexpr int kCount = sizeof kNames / sizeof kNames[0];
// Checks the number of names only; their order must be kept equal to the enum by hand.
static_assert(kCount == kCmdDelServer + 1, "one name per opcode");

}  // namespace

CmdOpcode getOpCodeFromStr(std::string_view name)
{
    for (int op = 0; op < kCount; ++op) {
        const std::string_view candidate(kNames[op]);
        // The lengths are compared first, so JOB_A is not taken for JOB_ACTIVATE. An empty name
        // matches entry 0, which is kCmdNone.
        if (candidate.size() == name.size() &&
            ::strncasecmp(candidate.data(), name.data(), name.size()) == 0)
            return static_cast<CmdOpcode>(op);
    }
    return kCmdNone;
}

const char* getStrFromOpCode(int opcode)
{
    assert(opcode >= 0 && opcode < kCount && "OpCode missing from correspondance table");
    // Still needed when NDEBUG removes the assertion: it keeps the index inside the table.
    if (opcode < 0 || opcode >= kCount)
        return "";
    return kNames[opcode];
}

// The ampersands between the parts are plain, so the text must go through escapeHtml before it
// enters an attribute.
std::string buildCommandUrl(const LinkContext& link, int opcode, std::string_view value)
{
    std::string url = "/cgi-bin/" + encodeUrlComponent(link.programName);
    url += "?LANG=" + encodeUrlComponent(link.languageCode);
    url += "&MGRPORT=" + std::to_string(link.managerPort);
    url += "&MGR=" + encodeUrlComponent(link.managerHost);
    url += "&";
    url += getStrFromOpCode(opcode);
    url += "=" + encodeUrlComponent(value);
    return url;
}

std::string buildCommandUrlNumber(const LinkContext& link, int opcode, long number)
{
    return buildCommandUrl(link, opcode, std::to_string(number));
}
