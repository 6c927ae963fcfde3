// The web monitor's command vocabulary: the request variable names that
// select a page or a command, and the links that carry one command back to
// the program together with the language and the manager.
//
// Thread contract: pure functions over constant data.
#pragma once

#include <string>
#include <string_view>

enum CmdOpcode : int {
    kCmdNone = 0,
    kCmdFile = 1,
    kCmdDynamicContent = 2,
    kCmdGetAllJobs = 3,
    kCmdGetJobDetails = 4,
    kCmdGetAllServers = 5,
    kCmdGetServerGroups = 6,
    kCmdGetServerGroup = 7,
    kCmdGetServerDetails = 8,
    kCmdGetArchiveJobs = 9,
    kCmdShowAboutInfo = 10,
    kCmdEditJobAttributes = 11,
    kCmdEditServerAttributes = 12,
    kCmdSearchPane = 13,
    kCmdJobActivate = 14,
    kCmdJobSuspend = 15,
    kCmdJobRestart = 16,
    kCmdJobArchive = 17,
    kCmdJobDelete = 18,
    kCmdJobClone = 19,
    kCmdActArch = 20,
    kCmdDelArch = 21,
    kCmdResetIndex = 22,
    kCmdDelServer = 23,
};

// The opcode of a variable name (ASCII case-insensitive); 0 for a name that
// is no command.
CmdOpcode getOpCodeFromStr(std::string_view name);

// The name of a table opcode; an opcode outside the table is a programming
// error (assertion).
const char* getStrFromOpCode(int opcode);

// What every link carries back to the program.
struct LinkContext {
    std::string programName;
    std::string languageCode;  // "EN", "FR", ...
    int managerPort = 3234;
    std::string managerHost;
};

// "/cgi-bin/PROGRAM?LANG=..&MGRPORT=..&MGR=..&COMMAND=VALUE", every value
// percent-encoded and nothing cut.
std::string buildCommandUrl(const LinkContext& link, int opcode, std::string_view value);
std::string buildCommandUrlNumber(const LinkContext& link, int opcode, long number);
