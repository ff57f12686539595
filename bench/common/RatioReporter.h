#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Keeps each benchmark's time per iteration for a ratio between two of them: CPU time, since
// the machine may be shared; the median when repetitions are asked for.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> cpu;
    std::map<std::string, double> real;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && r.repetitions <= 1) {
                cpu[name] = r.cpu_accumulated_time / double(r.iterations);
                real[name] = r.real_accumulated_time / double(r.iterations);
            } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                cpu[name] = r.GetAdjustedCPUTime();
                real[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints "ratio LABEL: cpu (CPU time), real (real time)" when both benchmarks ran.
    void printRatio(const std::string &numerator, const std::string &denominator, const char *label)
    {
        const auto ratio = [&](std::map<std::string, double> &t) {
            const double n = t[numerator];
            const double d = t[denominator];
            return n > 0 && d > 0 ? n / d : 0.0;
        };
        if (ratio(cpu) > 0)
            std::printf("ratio %s: %.3f (CPU time), %.3f (real time)\n", label, ratio(cpu),
                        ratio(real));
    }
};
