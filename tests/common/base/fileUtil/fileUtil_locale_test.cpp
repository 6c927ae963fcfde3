// Localized strings: static entries, "Unknown" for an unregistered tag, the
// first of two equal tags, load of a partial section, a file that cannot be
// read, and dump as "tag=text" lines.
#include <gtest/gtest.h>

#include <string>

#include "../rcApi/msg_capture.h"
#include "fileUtil/CoLocale.h"
#include "osal/CoException.h"
#include "test_support.h"

using namespace Vennic;

namespace {

CoLocale::Entry s_diskFull("ERR_X", "Disk full");
CoLocale::Entry s_noJob("ERR_NO_JOB", "No such job");
CoLocale::Entry s_dupFirst("ERR_DUP", "first");
CoLocale::Entry s_dupSecond("ERR_DUP", "second");
CoLocale::Entry s_alpha("A_FIRST", "Alpha");

// The tests run in order within one process: the registry is process-wide.
TEST(CoLocale, DefaultsLoadAndDump) {
    EXPECT_STREQ(CoLocale::lookupTag("ERR_X"), "Disk full");
    EXPECT_STREQ(CoLocale::lookupTag("NEVER_REGISTERED"), "Unknown");
    EXPECT_STREQ(CoLocale::lookupTag("ERR_DUP"), "first");

    qvtest::ScratchDir dir("locale");
    // Sorting only: the dump shows the registry in tag order, equal tags in
    // registration order.
    CoLocale::load(dir.file("unused").c_str(), "");
    EXPECT_STREQ(CoLocale::lookupTag("ERR_DUP"), "first");
    CoLocale::dump(dir.file("eng.txt").c_str());
    EXPECT_EQ(qvtest::ReadFile(dir.file("eng.txt")),
              "A_FIRST=Alpha\nERR_DUP=first\nERR_DUP=second\nERR_NO_JOB=No such job\nERR_X=Disk full\n");

    // A missing resource file raises and keeps the texts.
    EXPECT_THROW(CoLocale::load(dir.file("missing.res").c_str(), "FRA"), CoException);
    EXPECT_STREQ(CoLocale::lookupTag("ERR_X"), "Disk full");

    ASSERT_TRUE(qvtest::WriteFile(dir.file("texts.res"),
                                  "[ENG]\nERR_X=Disk is full\n"
                                  "[FRA]\n# partial\nERR_X = Disque plein\nERR_DUP=double\nNOT_A_TAG=ignored\n"));
    vtest::MsgCapture log;
    CoLocale::load(dir.file("texts.res").c_str(), "FRA");
    EXPECT_EQ(log.count("Loading localized 'FRA' strings from resource file"), 1);
    EXPECT_STREQ(CoLocale::lookupTag("ERR_X"), "Disque plein");
    EXPECT_STREQ(CoLocale::lookupTag("ERR_NO_JOB"), "No such job") << "a tag the section does not list keeps its text";
    EXPECT_STREQ(CoLocale::lookupTag("ERR_DUP"), "double");
    EXPECT_STREQ(CoLocale::lookupTag("NOT_A_TAG"), "Unknown");

    CoLocale::dump(dir.file("fra.txt").c_str());
    EXPECT_EQ(log.count("Locale registry successfully written to '" + dir.file("fra.txt") + "'"), 1);
    EXPECT_NE(qvtest::ReadFile(dir.file("fra.txt")).find("ERR_X=Disque plein\n"), std::string::npos);
    EXPECT_THROW(CoLocale::dump(dir.file("no/such/dir").c_str()), CoException);
    EXPECT_THROW(CoLocale::dump("/dev/full"), CoException);
}

}  // namespace
