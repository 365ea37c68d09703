#include "platform/memory/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace memory {

namespace {
constexpr size_t kMoved = 1 << 20;
}

Trimmer::Trimmer(size_t threshold) : threshold_(threshold) {}

bool Trimmer::Check() {
#ifdef __GLIBC__
    if (threshold_ == 0) return false;
    const size_t resident = Resident();
    const size_t moved =
        resident > resident_after_trim_ ? resident - resident_after_trim_ : resident_after_trim_ - resident;
    if (moved < kMoved) return false;
    // Free bytes in the arenas' bins and top chunks. Pages given back by an earlier trim still count as free,
    // which is why the resident memory decides whether anything may have changed since.
    if (mallinfo2().fordblks < threshold_) return false;
    GiveBack();
    resident_after_trim_ = Resident();
    return true;
#else
    return false;
#endif
}

void GiveBack() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

size_t Resident() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const bool read = std::fscanf(statm, "%lu %lu", &size, &resident) == 2;
    std::fclose(statm);
    return read ? static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace memory
