#pragma once
// Console output of a benchmark program followed by its closing ratios, each computed from the
// medians of the repetitions (a mean swings with one disturbed repetition). Works with and without
// --benchmark_report_aggregates_only: the median aggregate is used where there is one, else the
// median of the individual runs that were reported.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qor_bench {

/// One closing line: numerator's median time over denominator's, or the inverse when `inverse`
/// (a throughput ratio: how many times the denominator's speed the numerator reaches).
struct Ratio {
  std::string label;
  std::string numerator;  // benchmark name as registered, with its arguments ("BM_X/64")
  std::string denominator;
  bool inverse = false;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: the table is also read from logs and pipes.
  explicit RatioReporter(std::vector<Ratio> ratios)
      : benchmark::ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
        ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      std::string key = r.run_name.function_name;
      if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
      // Times are kept in nanoseconds whatever unit the benchmark prints in.
      const double ns = r.GetAdjustedRealTime() * nanoseconds_per(r.time_unit);
      if (r.run_type == Run::RT_Iteration)
        runs_[key].push_back(ns);
      else if (r.aggregate_name == "median" && r.aggregate_unit == benchmark::kTime)
        medians_[key] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& q : ratios_) {
      const double a = median_of(q.numerator), b = median_of(q.denominator);
      if (a <= 0 || b <= 0) continue;
      std::printf("%s: %.2fx (median %s %.0f ns, %s %.0f ns)\n", q.label.c_str(), q.inverse ? b / a : a / b,
                  q.numerator.c_str(), a, q.denominator.c_str(), b);
    }
    std::fflush(stdout);
  }

 private:
  static double nanoseconds_per(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }

  // 0 when the benchmark did not run (filtered out, or it failed).
  double median_of(const std::string& key) const {
    if (auto m = medians_.find(key); m != medians_.end()) return m->second;
    auto it = runs_.find(key);
    if (it == runs_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, std::vector<double>> runs_;
  std::map<std::string, double> medians_;
};

/// The benchmark main of this folder: ten repetitions of every benchmark, run in random
/// interleaved order (so a change of the machine's load falls on both sides of a ratio alike),
/// unless the command line says otherwise; then the closing ratios.
inline int run_main(int argc, char** argv, std::vector<Ratio> ratios) {
  std::vector<char*> args(argv, argv + argc);
  static char kRepetitions[] = "--benchmark_repetitions=10";
  static char kInterleaving[] = "--benchmark_enable_random_interleaving=true";
  const auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; ++i)
      if (std::string_view(argv[i]).substr(0, flag.size()) == flag) return true;
    return false;
  };
  if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, kRepetitions);
  if (!given("--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, kInterleaving);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qor_bench
