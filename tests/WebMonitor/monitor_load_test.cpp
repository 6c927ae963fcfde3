// The monitor's tables that cannot be loaded end the document with the error
// heading, and no page goes on after it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_support.h"
#include "webmonitor.h"
#include "webmonitor_page_check.h"

namespace {

std::string ReadAll(std::FILE* file)
{
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    return text;
}

TEST(MonitorLoadTest, WithoutTablesTheErrorHeadingEndsTheDocument)
{
    qvtest::ScratchDir dir("load");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::FILE* out = std::tmpfile();
    {
        webmonitor monitor("webmonitor", out);
        monitor.setLanguage(1);
        monitor.printHttpHeader();  // as the dispatcher does before any page
        // No manager connection is open: the tables cannot be loaded.
        EXPECT_THROW(monitor.drawJobList(nullptr), webmonitor::RequestEnded);
    }
    const std::string text = ReadAll(out);
    std::fclose(out);
    ASSERT_EQ(::chdir(cwd), 0);
    // With no connection to the manager, the error names the manager and
    // its port.
    const std::string closed = "<h2>Cannot connect to manager localhost:3234</h2>\n</body>\n</html>";
    ASSERT_NE(text.find(closed), std::string::npos) << text;
    // Nothing of the list was started before it, and the document is whole.
    EXPECT_EQ(text.find("jobInfo"), std::string::npos) << text;
    const qvweb::Split split = qvweb::SplitResponse(text);
    EXPECT_EQ(split.document.rfind("<!DOCTYPE html>", 0), 0u) << text;
    if (qvweb::ValidatorsAvailable())
        EXPECT_EQ(qvweb::ValidateDocument(split.document, dir.path()), "");
}

}  // namespace
