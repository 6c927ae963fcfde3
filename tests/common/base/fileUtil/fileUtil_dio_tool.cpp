// Child program of the direct-transfer tests: the chunk size and the
// switch-off variables are read once per process.
//   fileUtil_dio_tool write PATH SIZE     writeFile of SIZE patterned bytes, prints the result
//   fileUtil_dio_tool readfile PATH N     readFile N times, prints each result and count
//   fileUtil_dio_tool chunk               prints the chunk size in use
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fileUtil/CoDirectIO.h"
#include "memory/CoBuffer.h"

using namespace Vennic;

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 4) {
        std::string data(std::strtoull(argv[3], nullptr, 10), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        int rc = CoDirectIO::writeFile(argv[2], data.data(), data.size());
        std::printf("result %d\n", rc);
        return rc == 0 ? 0 : 1;
    }
    if (mode == "readfile" && argc == 4) {
        int n = std::atoi(argv[3]);
        CoBuffer buffer;
        for (int i = 0; i < n; ++i) {
            uint64_t count = 0;
            int rc = CoDirectIO::readFile(argv[2], buffer, count);
            std::printf("result %d count %llu\n", rc, static_cast<unsigned long long>(count));
        }
        return 0;
    }
    if (mode == "chunk") {
        std::printf("%llu\n", static_cast<unsigned long long>(CoDirectIO::getChunkSize()));
        return 0;
    }
    std::fprintf(stderr, "usage: fileUtil_dio_tool write|readfile|chunk ...\n");
    return 2;
}
