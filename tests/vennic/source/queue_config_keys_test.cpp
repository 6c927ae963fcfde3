// The node server's warning of keys in its own "vennic.cfg" sections that
// no reader knows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nr_vennicConfigKeys.h"

namespace {

// Feeds whole config texts to nrVennic::unknownConfigKeys and compares the complete list of
// warnings, so a missing, extra or reordered warning fails its case. Section and key names are
// both matched with their case, but with different results: a key in another case is warned about,
// while a section in another case is passed over with everything in it.
TEST(QueueConfigKeys, UnknownKeysOfOwnSectionsAreNamedWithLineAndNearestKey)
{
    struct Case {
        const char* title;
        std::string text;
        std::vector<std::string> warnings;
    } cases[] = {
        {"known keys, comments, addresses and other programs' sections",
         "# comment\n[Server]\nNodePort = 7549\nIP0 = 10.0.0.1\nIP12=10.0.0.2\n; TrustedProxyUser = x\n"
         "[Security]\nTrustedProxyUsers = www-data\nDaemonAccounts = qv\n[Interfaces]\nWhatever = 1\n",
         {}},
        {"a misspelled key",
         "[Security]\n\nTrustedProxyUser = www-data\n",
         {"vennic.cfg line 3: the key TrustedProxyUser in [Security] is not known (did you mean TrustedProxyUsers?); "
          "it is ignored."}},
        {"keys are read with their case",
         "[Server]\n  nodeport = 7549\n[Logger]\nlevel=debug\n",
         {"vennic.cfg line 2: the key nodeport in [Server] is not known (did you mean NodePort?); it is ignored.",
          "vennic.cfg line 4: the key level in [Logger] is not known (did you mean Level?); it is ignored."}},
        {"an address key without its number, a key in the wrong case",
         "[Server]\nIP = 10.0.0.1\nNodeIp = 10.0.0.1\n",
         {"vennic.cfg line 2: the key IP in [Server] is not known (did you mean Name?); it is ignored.",
          "vennic.cfg line 3: the key NodeIp in [Server] is not known (did you mean NodeIP?); it is ignored."}},
        {"a section named in another case is not the daemon's",
         "[security]\nTrustedProxyUser = x\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(nrVennic::unknownConfigKeys(c.text, "vennic.cfg"), c.warnings);
    }
}

}  // namespace
