// Pieces of the node-call and handle tests: a test daemon that serves every
// node and translation method besides the base calls, the golden-table
// reader, and an ISO-8859-1 locale generated into a scratch folder.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vennic_client_fixture.h"

namespace vnode {

inline std::vector<std::string> nodeMethods()
{
    return {"GetRootNode",      "GetParentNode",     "CreateNode",           "CreateNodeEx",
            "RenameNode",       "DestroyNode",       "GetChildren",          "GetChildrenEx",
            "GetNodeType",      "GetNodeTypeStr",    "GetDisplayName",       "GetDisplayNameEx",
            "GetNbReadAheads",  "GetStreamId",       "GetStorageId",         "QueryNodePlugInVersion",
            "QueryNodePlugInProduct", "QueryNodePlugInVendor", "GetClipFormat", "GetMetaData",
            "SetMetaData",      "QueryMetaDataSupport", "TranslatePaths",    "GetTranslationGroups",
            "GetHostTranslations", "GetOsTypeTranslations"};
}

class NodeTest : public vclient::LibraryTest {
protected:
    std::unique_ptr<vtest::TestDaemon> nodeDaemon(int slot = 0) { return daemon(slot, nodeMethods()); }
};

// A golden table: name -> (method, text). "<LF>" stands for a line break.
struct GoldenRow {
    std::string method;
    std::string text;
};
inline std::map<std::string, GoldenRow> readGolden(const std::string& file)
{
    std::map<std::string, GoldenRow> rows;
    std::ifstream in(std::string(QV_TEST_SOURCE_DIR) + "/tests/vennic/client/api/data/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t a = line.find('\t');
        size_t b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        std::string text = line.substr(b + 1);
        for (size_t p; (p = text.find("<LF>")) != std::string::npos;) text.replace(p, 4, "\n");
        rows[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), text};
    }
    return rows;
}

// An ISO-8859-1 locale built once per process into a scratch folder
// (found through LOCPATH); false when localedef cannot make it.
inline bool useLatin1()
{
    static qvtest::ScratchDir* dir = nullptr;
    static bool ok = false;
    if (dir == nullptr) {
        dir = new qvtest::ScratchDir("locales");
        ok = qvtest::RunCommand("localedef -i en_US -f ISO-8859-1 '" + dir->file("en_US.ISO-8859-1") +
                                "' >/dev/null 2>&1") <= 1;
        setenv("LOCPATH", dir->path().c_str(), 1);
    }
    return ok && std::setlocale(LC_CTYPE, "en_US.ISO-8859-1") != nullptr;
}

}  // namespace vnode
