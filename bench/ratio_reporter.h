// A console reporter that also keeps the mean time per iteration of every benchmark, so that a
// benchmark program can print how one measurement compares with its baseline.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Console output as usual, plus the mean time per iteration of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Repetitions are averaged; with only aggregates reported, their mean stands for them.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if (r.run_type != Run::RT_Iteration && !mean) continue;
      auto& [sum, n] = times_[r.run_name.function_name];
      sum += r.GetAdjustedRealTime();
      n++;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const std::string& a, const std::string& b) {
    if (!times_.count(a) || !times_.count(b)) return;
    std::printf("%-44s %.2fx\n", what, mean(a) / mean(b));
  }

 private:
  double mean(const std::string& name) { return times_[name].first / times_[name].second; }
  std::map<std::string, std::pair<double, int>> times_;
};

// One line of the closing summary: mean time of benchmark a over that of benchmark b.
struct benchRatio {
  const char* what;
  const char* a;
  const char* b;
};

// The whole main of a benchmark program: runs the benchmarks that the command line selects,
// then prints the ratios.
inline int runBenchmarksWithRatios(int argc, char** argv,
                                   std::initializer_list<benchRatio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const auto& r : ratios) reporter.PrintRatio(r.what, r.a, r.b);
  benchmark::Shutdown();
  return 0;
}
