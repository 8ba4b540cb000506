// What the benchmarks share: the thread's CPU time, and the median of a
// set of measured runs.
#pragma once

#include <time.h>

#include <algorithm>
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
