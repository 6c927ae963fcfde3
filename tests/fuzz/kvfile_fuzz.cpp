// The sectioned key-value file reader: any file content through the reads
// the install configuration makes (paths, path lists, language) and through
// typed reads, section search and line reading under names taken from the
// input. Values are terminated inside the caller's buffer, a value list
// ends, and line reading stops at the end of the file.
//
// Input: the first line holds a section name and a key, separated by '=';
// the rest is the file.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "g_time.h"
#include "nr_file.h"

namespace {

void CheckValue(const char* value, size_t size)
{
    FUZZ_CHECK(strnlen(value, size) < size);
    FUZZ_CHECK(std::strpbrk(value, "\r\n") == nullptr);
}

void TypedReads(nrFileVPairs& f, const char* section, const char* key)
{
    unsigned int u = 0;
    int i = 0;
    bool b = false;
    short s = 0;
    float x = 0;
    tag_GTIME t{};
    char small[8];
    char big[256];
    f.ReadPair(section, key, &u);
    f.ReadPair(section, key, &i);
    f.ReadPair(section, key, &b);
    f.ReadPair(section, key, &s);
    f.ReadPair(section, key, &x);
    f.ReadPair(section, key, &t);
    f.ReadPairHex(section, key, &u);
    std::memset(small, 'x', sizeof small);
    if (f.ReadPair(section, key, small, sizeof small))
        CheckValue(small, sizeof small);
    std::memset(big, 'x', sizeof big);
    if (f.ReadPair(section, key, big, sizeof big))
        CheckValue(big, sizeof big);
    if (char* v = f.LocateValue(section, key))
        FUZZ_CHECK(std::strlen(v) < 1024);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qvfuzz::Quiet();
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* eol = static_cast<const char*>(std::memchr(bytes, '\n', size));
    size_t headLength = eol ? static_cast<size_t>(eol - bytes) : size;
    std::string head(bytes, headLength);
    head = head.substr(0, strnlen(head.c_str(), head.size()));
    std::string section = head.substr(0, head.find('='));
    std::string key = head.find('=') == std::string::npos ? "" : head.substr(head.find('=') + 1);
    size_t bodyStart = eol ? headLength + 1 : size;

    static const std::string path = qvfuzz::Scratch() + "/input.conf";
    FUZZ_CHECK(qvfuzz::WriteBytes(path, data + bodyStart, size - bodyStart));

    nrFileVPairs f;
    FUZZ_CHECK(f.OpenRead(path.c_str()));

    // As the install configuration is read.
    char value[256];
    for (const char* k : {"RootPath", "NetworkPath", "JobPath", "TempPath"})
        if (f.ReadPair("SystemPath", k, value, sizeof value))
            CheckValue(value, sizeof value);
    for (const char* list : {"PluginPaths", "[ApplicationPaths]"}) {
        if (!f.LocateSection(list))
            continue;
        int n = 0;
        while (const char* v = f.LocateValue(list, list[0] == '[' ? "AppPath" : "PlugPath", false)) {
            FUZZ_CHECK(std::strlen(v) < 1024);
            FUZZ_CHECK(++n <= static_cast<int>(size) + 1);
        }
    }
    if (f.ReadPair("Language", "LanguageValue", value, sizeof value))
        CheckValue(value, sizeof value);

    // Under the names of the input.
    TypedReads(f, section.c_str(), key.c_str());
    TypedReads(f, nullptr, key.c_str());
    TypedReads(f, section.c_str(), nullptr);
    if (f.LocateSection(section.c_str())) {
        while (char* v = f.LocateValue(section.c_str(), key.c_str(), false))
            FUZZ_CHECK(std::strlen(v) < 1024);
    }

    // Every line, into a small buffer and into the object's own.
    f.Reset();
    char line[5];
    size_t lines = 0;
    while (char* got = f.GetLine(line, sizeof line)) {
        FUZZ_CHECK(got == line);
        FUZZ_CHECK(strnlen(line, sizeof line) < sizeof line);
        FUZZ_CHECK(++lines <= size + 1);
    }
    f.Reset();
    lines = 0;
    while (char* got = f.GetLine()) {
        FUZZ_CHECK(std::strlen(got) < 1024);
        FUZZ_CHECK(++lines <= size + 1);
    }
    f.Close();
    return 0;
}
