#pragma once
// Console output of a benchmark program followed by its closing ratios, each computed from the
// medians of the repetitions (a mean swings with one disturbed repetition), with a 95% interval of
// that ratio by bootstrap: both sides' repetitions resampled with replacement, the ratio of the
// resampled medians taken each time, and its 2.5th and 97.5th percentiles printed. Works with and
// without --benchmark_report_aggregates_only: the median aggregate is used where there is one, else
// the median of the individual runs that were reported (the interval needs the individual runs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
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
      std::string interval = "no interval";
      if (auto i = bootstrap(q)) interval = format_interval(*i);
      std::printf("%s: %.2fx [%s] (median %s %.0f ns, %s %.0f ns)\n", q.label.c_str(), q.inverse ? b / a : a / b,
                  interval.c_str(), q.numerator.c_str(), a, q.denominator.c_str(), b);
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

  static std::string format_interval(std::pair<double, double> i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "95%% %.2f-%.2f", i.first, i.second);
    return buf;
  }

  static double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  // The 95% bootstrap interval of the ratio of medians; none without at least two repetitions on
  // each side. The seed is fixed, so the same repetitions always give the same interval.
  std::optional<std::pair<double, double>> bootstrap(const Ratio& q) const {
    const auto a = runs_.find(q.numerator), b = runs_.find(q.denominator);
    if (a == runs_.end() || b == runs_.end() || a->second.size() < 2 || b->second.size() < 2) return std::nullopt;
    constexpr int kResamples = 10000;
    std::mt19937_64 rng(20261227);
    std::vector<double> ratios, ra(a->second.size()), rb(b->second.size());
    ratios.reserve(kResamples);
    const auto resample = [&rng](const std::vector<double>& from, std::vector<double>& to) {
      std::uniform_int_distribution<std::size_t> pick(0, from.size() - 1);
      for (double& x : to) x = from[pick(rng)];
      return median(to);
    };
    for (int i = 0; i < kResamples; ++i) {
      const double ma = resample(a->second, ra), mb = resample(b->second, rb);
      if (ma > 0 && mb > 0) ratios.push_back(q.inverse ? mb / ma : ma / mb);
    }
    if (ratios.empty()) return std::nullopt;
    std::sort(ratios.begin(), ratios.end());
    const auto at = [&ratios](double p) {
      return ratios[std::min(ratios.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ratios.size())))];
    };
    return std::pair(at(0.025), at(0.975));
  }

  // 0 when the benchmark did not run (filtered out, or it failed).
  double median_of(const std::string& key) const {
    if (auto m = medians_.find(key); m != medians_.end()) return m->second;
    auto it = runs_.find(key);
    if (it == runs_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    return median(v);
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
