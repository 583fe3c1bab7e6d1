// Gives the allocator's free memory back to the system once a burst of large work is over.
//
// While large buffers come and go one after another, the allocator keeps what was freed, so
// the next buffer reuses memory already faulted in (see core::tune_allocator). After a burst
// (64 large answers at once, thousands of calls with byte views) that memory would stay with
// the idle process for good. Work that moves large buffers notes their size here; once at least
// RELEASE_AFTER_BYTES were noted and nothing more for QUIET, a thread of its own returns the
// free pages of every arena to the system (malloc_trim), never the main thread. Under the
// sanitizers, which bring their own allocator, the release is counted but not made.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace base::memory {

inline constexpr std::size_t RELEASE_AFTER_BYTES = 16u << 20;
inline constexpr std::chrono::milliseconds QUIET{1000};

// Cheap from any thread, the main thread included: a short lock, never a wait.
void note_large_work(std::size_t bytes);

// How many releases have run since the process started.
std::uint64_t releases();

// Whether a release gives memory back (false under the sanitizers).
bool releases_to_system();

}  // namespace base::memory
