// The zip extractor: any bytes as a zip archive, listed entry by entry and
// extracted with and without folders, one entry by name, with a stop flag,
// and through the job archive unpacker. Entry descriptions carry terminated
// names, and nothing is ever written outside the target folder or as a
// link.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "g_zip.h"
#include "nr_vek.h"

namespace {

constexpr unsigned long long kMostBytes = 256ull << 20;

void CheckInfo(const tag_GZIPFILEINFO& info)
{
    FUZZ_CHECK(strnlen(info.name, sizeof info.name) < sizeof info.name);
    FUZZ_CHECK(info.reserved[0] == 0 && info.reserved[1] == 0 && info.reserved[2] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qvfuzz::Quiet();
    static qvfuzz::Sandbox box("zip");
    box.Reset();
    const std::string archive = box.Top() + "/in.zip";
    FUZZ_CHECK(qvfuzz::WriteBytes(archive, data, size));

    std::string firstName;
    {
        g_UnZip zip;
        if (!zip.Open(archive.c_str(), box.Out().c_str())) {
            FUZZ_CHECK(zip.FileCount() == 0);
            FUZZ_CHECK(zip.Extract(false, nullptr) == 0);
        } else {
            int count = zip.FileCount();
            FUZZ_CHECK(count >= 0);
            for (int i = 0; i < count && i < 256; ++i) {
                tag_GZIPFILEINFO info;
                if (!zip.GetFileInfo(i, &info))
                    continue;
                CheckInfo(info);
                if (firstName.empty())
                    firstName = info.name;
            }
            tag_GZIPFILEINFO none;
            FUZZ_CHECK(!zip.GetFileInfo(count, &none));
            FUZZ_CHECK(!zip.GetFileInfo(-1, &none));
        }
    }
    // Everything, folders kept.
    {
        g_UnZip zip;
        if (zip.Open(archive.c_str(), box.Out().c_str())) {
            int done = zip.Extract(false, nullptr);
            FUZZ_CHECK(done >= 0);
            FUZZ_CHECK(std::strlen(zip.LastError()) < 4096);
        }
    }
    FUZZ_CHECK(box.Contained(1));
    FUZZ_CHECK(box.Sane(kMostBytes));

    // Stopped before the first piece of data: no file keeps any byte.
    qvfuzz::EmptyFolder(box.Out());
    {
        g_UnZipEx zip;
        int stop = 1;
        if (zip.Open(archive.c_str(), box.Out().c_str()))
            FUZZ_CHECK(zip.Extract(false, nullptr, &stop) >= 0);
    }
    FUZZ_CHECK(box.Contained(1));
    FUZZ_CHECK(box.Sane(0));

    // Flattened, and one entry by its name.
    qvfuzz::EmptyFolder(box.Out());
    {
        g_UnZipEx zip;
        if (zip.Open(archive.c_str(), box.Out().c_str())) {
            FUZZ_CHECK(zip.Extract(true, nullptr) >= 0);
            if (!firstName.empty())
                (void)zip.ExtractFile(firstName.c_str(), true, nullptr);
        }
    }
    FUZZ_CHECK(box.Contained(1));
    FUZZ_CHECK(box.Sane(kMostBytes));

    // The job archive unpacker takes a ".zip" file this way.
    qvfuzz::EmptyFolder(box.Out());
    (void)nrUnVek(archive.c_str(), box.Out().c_str());
    FUZZ_CHECK(std::strlen(nrVekLastError()) < 4096);
    FUZZ_CHECK(box.Contained(1));
    FUZZ_CHECK(box.Sane(kMostBytes));
    return 0;
}
