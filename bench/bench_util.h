// What the benchmarks share: the thread's CPU time, and the median of a
// set of measured runs.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The thread's own processor time: the share of one core that the measured
// work takes, whatever else the machine runs meanwhile.
inline double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Pins the thread to the CPU that BENCH_CPU names, else to the one it runs
// on now; the CPU, or -1 when the pinning was refused.
inline int pin_one_cpu() {
    const char* want = std::getenv("BENCH_CPU");
    const int cpu = want ? std::atoi(want) : sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

// A new folder below the temporary directory that no other run shares,
// however many run at once; empty when none could be made.
inline std::filesystem::path own_temp_dir(const std::string& name) {
    const std::string base = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
    std::vector<char> dir(base.begin(), base.end());
    dir.push_back(0);
    if (!mkdtemp(dir.data())) return {};
    return std::filesystem::path(dir.data());
}
