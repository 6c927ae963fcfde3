// The manager's allocator settings, made before main runs.
//
// A "get" of a long job list builds and frees some tens of MiB in small
// pieces. With the allocator's defaults the heap's top went back to the
// system after every answer and was faulted in again by the next one, which
// cost more than the answer itself (a 10 000-job list: about 1.2 s against
// 0.16 s on a loaded host). The manager keeps up to 256 MiB of freed heap
// top, and takes only blocks of 64 MiB or more straight from the system.
#include <malloc.h>

namespace {

struct AllocatorSettings {
    AllocatorSettings()
    {
        ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
        ::mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    }
};

const AllocatorSettings g_settings;

}  // namespace
