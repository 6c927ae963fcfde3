// The ".vek" job archive extractor: any bytes as an archive of either form
// (zlib or gzip entries), unpacked whole and with a stop flag. Nothing is
// written outside the target folder or as a link, what is written never
// exceeds what the archive's table records, and a failure says why.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "nr_vek.h"

namespace {

// What the entry table lets an unpacking write, as far as the input holds
// the table (the layout is in nr_vek.h): a stored entry's stored bytes, a
// compressed entry's uncompressed size.
unsigned long long RecordedBytes(const uint8_t* data, size_t size)
{
    auto u32 = [&](size_t at) -> uint32_t {
        return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
               static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
    };
    if (size < 72)
        return 0;
    unsigned long long total = 0;
    for (size_t at = 72; at + 144 <= size; at += 144)
        total += u32(at + 128) == 0 ? u32(at + 132) : u32(at + 136);
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qvfuzz::Quiet();
    static qvfuzz::Sandbox box("vek");
    box.Reset();
    const std::string archive = box.Top() + "/in.vek";
    FUZZ_CHECK(qvfuzz::WriteBytes(archive, data, size));
    const unsigned long long recorded = RecordedBytes(data, size);

    bool ok = nrUnVek(archive.c_str(), box.Out().c_str());
    if (!ok)
        FUZZ_CHECK(std::strlen(nrVekLastError()) > 0);
    else
        FUZZ_CHECK(qvfuzz::EntryCount(box.Out()) > 0);
    FUZZ_CHECK(box.Contained(1));
    FUZZ_CHECK(box.Sane(recorded));

    qvfuzz::EmptyFolder(box.Out());
    int stop = 1;
    bool stopped = nrUnVekEx(archive.c_str(), box.Out().c_str(), &stop);
    // Stopped after the first file at the latest.
    FUZZ_CHECK(qvfuzz::EntryCount(box.Out()) <= 1);
    (void)stopped;
    FUZZ_CHECK(box.Contained(1));
    FUZZ_CHECK(box.Sane(recorded));
    return 0;
}
