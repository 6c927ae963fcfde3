// Prints the first test port this process was given, then keeps its block
// for the number of milliseconds given as the argument (default 0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "test_support.h"

int main(int argc, char** argv) {
    std::printf("%d\n", qvtest::TestPort(0));
    std::fflush(stdout);
    const long hold = argc > 1 ? std::atol(argv[1]) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    return 0;
}
