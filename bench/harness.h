// The measuring loop every benchmark figure uses. Cases (the work a figure
// measures and its references) run in rounds; in round r they start with
// case r mod n and go on in their order, so that each case runs early and
// late in a round as often as the others and a change in the machine's load
// falls on all of them alike. Round 0 is a warm-up and is not kept. Around
// each case's turn the harness reads the wall clock, the process's and the
// thread's CPU time (user and system), its minor page faults, its count of read and write
// system calls and the thread's context switches; nothing
// else happens between those readings but the case's own work.
//
// The result is one JSON object per figure on stdout, with every kept round's
// raw readings; bench/report.py takes the medians, ratios and spreads.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace usbdaq::bench {

inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// This thread's own CPU time: what the client itself spent, whether or not
// the machine's load kept it off a CPU for part of the wall time.
inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct SystemCalls {
    double reads = 0;
    double writes = 0;
};

// This thread's context switches so far: voluntary ones (it slept: in
// poll(), in a read that waited) and involuntary ones (it was preempted).
// A client that spins makes no voluntary switch while it waits.
struct Switches {
    double voluntary = 0;
    double involuntary = 0;
};
inline Switches contextSwitches() {
    rusage usage{};
#ifdef RUSAGE_THREAD
    getrusage(RUSAGE_THREAD, &usage);
#else
    getrusage(RUSAGE_SELF, &usage);
#endif
    return {static_cast<double>(usage.ru_nvcsw), static_cast<double>(usage.ru_nivcsw)};
}

// Page faults that found the page in memory: a fresh buffer's first touch.
inline double minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

// This process's read and write system calls so far (Linux keeps the counts
// in /proc/self/io; elsewhere they stay 0).
inline SystemCalls systemCalls() {
    SystemCalls calls;
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") calls.reads = value;
        if (key == "syscw:") calls.writes = value;
    }
    return calls;
}

struct Case {
    std::string name;
    // One turn of the case. It may return a figure of its own for the round
    // (the median of single transactions it timed, say), or NaN.
    std::function<double()> run;
};

struct Readings {
    std::vector<double> wall, cpu, threadCpu, reads, writes, faults, voluntary, involuntary, own;
};

// Runs the cases for `rounds` kept rounds after one warm-up round and prints
// {"figure": ..., "items": ..., "rounds": ..., "cases": {name: readings}}.
// `items` is how many transactions or samples one turn handles, so that the
// report can give figures per item.
inline void measure(const std::string& figure, double items, int rounds, const std::vector<Case>& cases,
                    const std::string& extra = "") {
    std::vector<Readings> kept(cases.size());
    const std::size_t n = cases.size();
    // What reading the counts itself adds to them, found by reading them
    // twice with nothing between.
    const SystemCalls first = systemCalls();
    const SystemCalls second = systemCalls();
    const double ownReads = second.reads - first.reads;
    const double ownWrites = second.writes - first.writes;
    for (int round = 0; round <= rounds; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t c = (static_cast<std::size_t>(round) + k) % n;
            const SystemCalls callsBefore = systemCalls();
            const double faultsBefore = minorFaults();
            const Switches switchesBefore = contextSwitches();
            const double cpuBefore = cpuSeconds();
            const double threadBefore = threadCpuSeconds();
            const double wallBefore = wallSeconds();
            const double own = cases[c].run();
            const double wallAfter = wallSeconds();
            const double threadAfter = threadCpuSeconds();
            const double cpuAfter = cpuSeconds();
            const Switches switchesAfter = contextSwitches();
            const double faultsAfter = minorFaults();
            const SystemCalls callsAfter = systemCalls();
            if (round == 0) continue;
            Readings& r = kept[c];
            r.wall.push_back(wallAfter - wallBefore);
            r.cpu.push_back(cpuAfter - cpuBefore);
            r.threadCpu.push_back(threadAfter - threadBefore);
            r.reads.push_back(callsAfter.reads - callsBefore.reads - ownReads);
            r.writes.push_back(callsAfter.writes - callsBefore.writes - ownWrites);
            r.faults.push_back(faultsAfter - faultsBefore);
            r.voluntary.push_back(switchesAfter.voluntary - switchesBefore.voluntary);
            r.involuntary.push_back(switchesAfter.involuntary - switchesBefore.involuntary);
            r.own.push_back(own);
        }
    }
    auto list = [](const std::vector<double>& values) {
        std::string out = "[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            char number[32];
            if (std::isnan(values[i])) {
                std::snprintf(number, sizeof number, "null");
            } else {
                std::snprintf(number, sizeof number, "%.9g", values[i]);
            }
            out += (i ? ", " : "") + std::string(number);
        }
        return out + "]";
    };
    std::string out = "{\"figure\": \"" + figure + "\", \"items\": " + std::to_string(items) +
                      ", \"rounds\": " + std::to_string(rounds) + extra + ", \"cases\": {";
    for (std::size_t c = 0; c < n; ++c) {
        const Readings& r = kept[c];
        out += (c ? ", \"" : "\"") + cases[c].name + "\": {\"wall_s\": " + list(r.wall) +
               ", \"cpu_s\": " + list(r.cpu) + ", \"thread_cpu_s\": " + list(r.threadCpu) + ", \"reads\": " + list(r.reads) +
               ", \"writes\": " + list(r.writes) + ", \"faults\": " + list(r.faults) +
               ", \"voluntary_switches\": " + list(r.voluntary) +
               ", \"involuntary_switches\": " + list(r.involuntary) + ", \"own\": " + list(r.own) + "}";
    }
    std::printf("%s}}\n", out.c_str());
    std::fflush(stdout);
}

}  // namespace usbdaq::bench
