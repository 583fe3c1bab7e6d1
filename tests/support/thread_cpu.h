// The processor time the calling thread has used. Tests that bound how long some work takes
// count this rather than the clock on the wall: on a loaded machine a thread waits for a core
// for longer than its work takes (a parse of 8 s of processor time took 46 s on the wall
// beside a full test run), and work that grows with the square of its input stays far beyond
// any bound all the same.
#pragma once

#include <time.h>

#include <chrono>

namespace tamblor_test {

inline std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tamblor_test
