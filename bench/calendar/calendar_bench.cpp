// Memory and time of a large calendar import:
//   build/default/bench/calendar/calendar_bench            every scenario, each in a child
//   build/default/bench/calendar/calendar_bench --run=NAME one, in this process
// The calendar is one file with RFC 5545's series of every 20 minutes from 9:00 to 16:40
// (since 1997, in America/New_York), with a title, a note and a location as exports carry
// them, read over a range that holds exactly 100,000 of its occurrences.
//   text    the import as the command runs it: on a thread of its own, the answer written as
//           its JSON text
//   tree    the same answer made as records, then a JSON tree, then its text (the earlier way,
//           for comparison)
//   ranges  30-day imports of that series from 2030 to 2100 (the time of a range does not
//           depend on the series' age)
// Each prints the memory after set-up (the baseline), the peak over it as a multiple of the
// answer's size, the resident memory once the answer is gone (and what of it the allocator
// keeps free for the reading thread, up to the 64 MiB the application lets it keep), the
// same after a second import on that thread, and the time per 10,000 events.
// The bench sets the allocator's thresholds as the application does at start.
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/memory_release.h"
#include "core/app.h"
#include "integrations/apple/calendar.h"
#include "integrations/apple/calendar_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace apple_calendar;

double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return 0;
}

fs::path make_calendar() {
  char name[] = "/tmp/calendar-bench-XXXXXX";
  const fs::path root = ::mkdtemp(name);
  std::ofstream out(root / "work.ics", std::ios::binary);
  out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tamblor bench//EN\r\nX-WR-CALNAME;VALUE=TEXT:Work\r\n"
         "BEGIN:VEVENT\r\nUID:2f6c1d7e-5b4a-4c39-9e21-7d0f8a6b3c52@calendar.example.com\r\n"
         "DTSTART;TZID=America/New_York:19970902T090000\r\nDTEND;TZID=America/New_York:19970902T091500\r\n"
         "RRULE:FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16\r\n"
         "SUMMARY:Support desk rota\r\nLOCATION:Building 4\\, room 210\r\n"
         "DESCRIPTION:Whoever is on the rota answers the support line and the chat queue.\\nHand\r\n"
         " over open cases in the log.\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return root;
}

// 24 occurrences a day from 2020-01-01: 4,166 whole days and 16 more make 100,000.
const AppleCalendarImportParams HUNDRED_THOUSAND{"2020-01-01T00:00:00-05:00", "2031-05-29T14:10:00-04:00", {}, {}};
constexpr std::size_t EVENTS = 100'000;

std::size_t count_events(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("\"externalId\""); at != std::string::npos; at = text.find("\"externalId\"", at + 1))
    ++n;
  return n;
}

int run(const std::string& name) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  const fs::path root = make_calendar();
  if (name == "ranges") {
    std::printf("%-7s", "ranges");
    for (int year : {2030, 2055, 2080, 2099}) {
      FileCalendarStore store(root);
      const std::string start = std::to_string(year) + "-12-01T00:00:00-05:00";
      const auto t0 = Clock::now();
      auto text = import_apple_calendar_text({start, {}, 30, {}}, store);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!text) {
        std::printf(" %d: %s\n", year, text.error().c_str());
        return 1;
      }
      std::printf(" %d: %zu events %.1f ms;", year, count_events(*text), ms);
    }
    std::printf("\n");
    fs::remove_all(root);
    return 0;
  }
  const double baseline = status_mib("VmHWM:");
  std::string answer;
  std::string error;
  double seconds = 0, peak = 0, with_answer = 0, after_first = 0;
  // On a thread of its own, as the command's import runs on a worker of the blocking pool;
  // twice, as the same worker runs the next import.
  std::thread([&] {
    for (int round = 0; round < 2 && error.empty(); ++round) {
      const auto t0 = Clock::now();
      FileCalendarStore store(root);
      if (name == "text") {
        auto text = import_apple_calendar_text(HUNDRED_THOUSAND, store, 256);
        if (text) answer = std::move(*text);
        else error = text.error();
      } else {
        auto records = import_apple_calendar_sync(HUNDRED_THOUSAND, store);
        if (records) answer = to_json(*records).dump();
        else error = records.error();
      }
      if (round == 0) {
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        peak = status_mib("VmHWM:") - baseline;
        with_answer = status_mib("VmRSS:");
      }
      if (round == 1 || !error.empty()) break;
      std::string().swap(answer);
      after_first = status_mib("VmRSS:");
    }
  }).join();
  if (!error.empty()) {
    std::printf("%s: %s\n", name.c_str(), error.c_str());
    return 1;
  }
  const std::size_t events = count_events(answer);
  const double answer_mib = answer.size() / 1048576.0;
  const std::size_t answer_bytes = answer.size();
  std::string().swap(answer);
  const double after = status_mib("VmRSS:");
  const auto heap = mallinfo2();
  // As the command notes its answer: once imports go quiet, the free memory goes back.
  base::memory::note_large_work(answer_bytes);
  const auto released = base::memory::releases();
  for (int i = 0; i < 100 && base::memory::releases() == released; ++i)
    std::this_thread::sleep_for(base::memory::QUIET / 20);
  const double after_release = status_mib("VmRSS:");
  std::printf("%-7s events=%zu answer_MB=%.1f baseline_MiB=%.1f peak_over_baseline_MiB=%.1f (%.2fx the answer) "
              "rss_with_answer_MiB=%.1f rss_after_MiB=%.1f (in use %.1f MiB, kept free by the allocator %.1f MiB) "
              "rss_after_a_second_import_MiB=%.1f rss_after_the_release_MiB=%.1f seconds=%.2f ms_per_10000=%.0f\n",
              name.c_str(), events, answer_mib * 1.048576, baseline, peak, peak / answer_mib, with_answer, after_first,
              heap.uordblks / 1048576.0, heap.fordblks / 1048576.0, after, after_release, seconds,
              seconds * 1000 * 10'000 / static_cast<double>(events));
  fs::remove_all(root);
  return events == EVENTS ? 0 : 1;
}

int run_all(const char* self) {
  int failures = 0;
  for (const char* name : {"text", "tree", "ranges"}) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string arg = std::string("--run=") + name;
      execl(self, self, arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("%s failed\n", name);
      ++failures;
    }
  }
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::tune_allocator();  // as the application does at start
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--run=", 0) == 0) return run(arg.substr(6));
  }
  return run_all("/proc/self/exe");
}
