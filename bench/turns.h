// What the benchmarks share to set a path beside its floor: CPU clocks over
// every thread or one, and the median of per-repetition ratios with their
// spread. A path and its floor run in turns (floor, path, floor, path, ...)
// so that the machine's drift moves both alike; each repetition gives one
// ratio, and the median of those is the figure, never a ratio of medians.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline double Seconds(const timespec& ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User and system time of every thread of this process, ended ones too.
inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return Seconds(ts);
}

inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return Seconds(ts);
}

// User and system time of every thread of another process, from its
// /proc/<pid>/stat (fields 14 and 15, in clock ticks); -1 when unreadable.
inline double ProcessCpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: count from its end.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  // After ") " come field 3 (the state) to field 13, then utime and stime.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Seconds(ts);
}

// The peak resident size so far and the current one, in KiB.
inline long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Binds this thread, and every thread it starts after, to the core it runs
// on; returns that core, or -1 when it cannot. On a virtual machine the
// cores run at different speeds from moment to moment (the host's other
// load, and a core that was idle is slow to pick up), so a floor on one
// thread and a path on others would be timed on different cores; on one
// core both sides meet the same one. Only for a path that needs no more
// than one core's worth of work at a time.
inline int PinToOneCore() {
  const int core = sched_getcpu();
  if (core < 0) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0 ? core : -1;
}

// The cores this process may run on (as `taskset` gave them), in order:
// benchmarks pin within these, never by absolute number.
inline std::vector<int> AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> v;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) v.push_back(c);
    }
  }
  return v;
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

// "0.87 (0.85-0.90)": the median and, in brackets, the least and the most.
inline std::string Show(const Spread& s, const char* format = "%.2f") {
  char m[32], lo[32], hi[32];
  std::snprintf(m, sizeof m, format, s.median);
  std::snprintf(lo, sizeof lo, format, s.min);
  std::snprintf(hi, sizeof hi, format, s.max);
  return std::string(m) + " (" + lo + "-" + hi + ")";
}

}  // namespace bench
