#pragma once
// Memory the C library keeps after a burst. What a thread frees stays in its malloc arena for the next
// allocation there, so after many connections came and went, or a very large reply, the process holds tens
// of megabytes it no longer uses. A Trimmer gives such memory back to the system, and keeps the arenas
// themselves: each event loop goes on allocating from its own without contention.

#include <cstddef>

namespace memory {

class Trimmer {
  public:
    // threshold: free bytes the arenas must hold before Check() trims; 0: never.
    explicit Trimmer(size_t threshold);

    // Gives the free pages of every arena back to the system when the arenas hold at least the threshold
    // in free bytes and resident memory has moved by a megabyte or more since the last trim (an idle
    // process is left alone). Walks the arenas, each under its lock: call it off the event loops, every
    // few seconds, from one thread at a time. True when it trimmed.
    bool Check();

  private:
    size_t threshold_;
    size_t resident_after_trim_ = 0;
};

// Gives the free pages of every arena back to the system at once (nothing where the C library has no such call).
void GiveBack();

// Resident memory of the process in bytes; 0 when unknown.
size_t Resident();

}  // namespace memory
