// The replay runner of a fuzz target in the ordinary build: every file named
// on the command line, and every file inside each folder named there, goes
// once through LLVMFuzzerTestOneInput, in name order. A failed check or a
// sanitizer report ends the run with the input's name on standard error.
// A run that finds no input at all fails, so a lost corpus does not pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        fs::path p(argv[i]);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            for (const auto& entry : fs::directory_iterator(p, ec))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
        } else if (fs::is_regular_file(p, ec)) {
            inputs.push_back(p);
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 2;
    }
    for (const fs::path& p : inputs) {
        std::ifstream in(p, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replay %s (%zu bytes)\n", p.c_str(), bytes.size());
        // A copy of exactly the input's size, so that a read past its end is
        // caught by the address sanitizer as it is under libFuzzer.
        std::vector<uint8_t> data(bytes.begin(), bytes.end());
        static uint8_t none = 0;
        uint8_t* ptr = data.empty() ? &none : data.data();
        LLVMFuzzerTestOneInput(ptr, data.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
