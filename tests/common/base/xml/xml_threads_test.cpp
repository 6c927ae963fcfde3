// Parses running at the same time in several threads: each thread gets its
// own document's tree, valid or failed as that document is, whatever the
// others are doing.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xml/CoXmlDocument.h"
#include "xml/XmlDocument.h"
#include "xml/XmlParser.h"
#include "xml_tree_dump.h"

using namespace Vennic;

namespace {

// A document of many tokens of every kind, different for each seed, long
// enough to take several reads of the scanner.
std::string makeDocument(int seed, int entries)
{
    std::string text = "<?xml version='1.0'?><!-- seed " + std::to_string(seed) + " -->\n<root seed='" +
                       std::to_string(seed) + "'>\n";
    for (int i = 0; i < entries; ++i) {
        std::string n = std::to_string(seed * 100000 + i);
        text += "  <entry src_path=\"/s/" + n + "\" dst_os='" + (i % 3 ? "linux" : "windows") + "'>t" + n +
                " &amp; &#65;<![CDATA[<" + n + ">]]><sub k='" + n + "'/></entry>\n";
    }
    return text + "</root>\n";
}

TEST(XmlThreads, ConcurrentParsesEachGetTheirOwnTree)
{
    XmlParser::setOutput(nullptr);
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::vector<std::string> documents, expected;
    for (int t = 0; t < kThreads; ++t) {
        // Odd threads parse a document that fails half-way through, with
        // bytes echoed on the way.
        std::string text = makeDocument(t + 1, 300 + 50 * t);
        if (t % 2)
            text.insert(text.size() / 2, "&bad; </nope>");
        documents.push_back(text);
        std::istringstream input(text);
        XmlDocument reference(input);
        ASSERT_EQ(reference.isValid(), t % 2 == 0);
        expected.push_back(xmltest::dump(reference));
    }

    std::atomic<int> ready{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
                std::istringstream input(documents[t]);
                XmlDocument document(input);
                if (document.isValid() != (t % 2 == 0))
                    failures[t] = "validity changed in round " + std::to_string(round);
                else if (xmltest::dump(document) != expected[t])
                    failures[t] = "tree changed in round " + std::to_string(round);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
    XmlParser::setOutput(stdout);
}

TEST(XmlThreads, FacadeDocumentsFromSeveralThreads)
{
    constexpr int kThreads = 3;
    std::vector<int> counts(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int seed = t + 7;
            std::string text = makeDocument(seed, 200 * (t + 1));
            int total = 0;
            for (int round = 0; round < 10; ++round) {
                CoXmlDocument document(text, CoXmlDocument::XML_BUFFER, 0);
                CoXmlElement root, entry;
                if (!document.isValid() || !document.getRootElement(root))
                    return;
                CoXmlElementIterator it(root);
                // Counts the entries that carry their own path, in order.
                for (int i = 0; it.next(entry); ++i)
                    total += entry.getAttribute("src_path") == "/s/" + std::to_string(seed * 100000 + i);
            }
            counts[t] = total;
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(counts[t], 10 * 200 * (t + 1)) << "thread " << t;
}

}  // namespace
