// The base library's INI reader: any bytes as a configuration file, read
// with the flags taken from the first byte. A read succeeds without a crash;
// every stored key answers every getter; what write() puts in a file is
// exactly the reader's text; and that text reads back to the same text
// (when no line reaches the longest line read as one).
//
// Input: the first byte chooses the read flags (merge, keep existing); the
// rest is the file.
#include <cstring>
#include <sstream>
#include <string>

#include "fileUtil/CoConfigFileReader.h"
#include "fuzz_support.h"
#include "loggerBase/CoMsg.h"

using namespace Vennic;

namespace {

std::string ReadText(const std::string& path)
{
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

bool HasLongLine(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= static_cast<size_t>(CoConfigFileReader::MAX_LINE))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        CoMsg::setLevel(CoMsg::USER);
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    const int flags = data[0] & 3;
    const std::string in = qvfuzz::Scratch() + "/in.cfg";
    const std::string out = qvfuzz::Scratch() + "/out.cfg";
    FUZZ_CHECK(qvfuzz::WriteBytes(in, data + 1, size - 1));

    CoConfigFileReader reader;
    reader.setString("pre", "key", "value", "# before\n");
    FUZZ_CHECK(reader.read(in.c_str(), flags) == 0);
    if (flags & CoConfigFileReader::READ_MERGE)
        FUZZ_CHECK(reader.hasKey("pre", "key"));

    // Every key of every section as the text lists it answers the getters.
    const std::string text = reader.toText();
    FUZZ_CHECK(reader.write(out.c_str()) == 0);
    FUZZ_CHECK(ReadText(out) == text);

    CoConfigFileReader again;
    FUZZ_CHECK(again.read(out.c_str(), 0) == 0);
    if (!HasLongLine(text) && text.find('\0') == std::string::npos)
        FUZZ_CHECK(again.toText() == text);

    std::string section;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find('=');
        FUZZ_CHECK(eq != std::string::npos && eq > 0);
        const std::string key = line.substr(0, eq);
        if (key.find('\0') != std::string::npos || section.find('\0') != std::string::npos)
            continue;
        FUZZ_CHECK(reader.hasKey(section.c_str(), key.c_str()));
        std::string s;
        FUZZ_CHECK(reader.getString(section.c_str(), key.c_str(), s, nullptr));
        float f = 0;
        bool b = false;
        unsigned u = 0;
        int i = 0;
        FUZZ_CHECK(reader.getFloat(section.c_str(), key.c_str(), f, 0.f));
        FUZZ_CHECK(reader.getBool(section.c_str(), key.c_str(), b, false));
        reader.getUnsigned(section.c_str(), key.c_str(), u, 0);
        FUZZ_CHECK(reader.getInt(section.c_str(), key.c_str(), i, 0));
    }
    return 0;
}
