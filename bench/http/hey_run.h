#pragma once
// One paced run of Debian's hey against one address and the figures it
// prints: one connection per request (-disable-keepalive, as the server
// closes every connection after its answer), `workers` workers each paced to
// `rate_per_worker` requests/s (-q), for 10 s.

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include "Platform/process_runner.h"

namespace Vantorix::bench {

struct HeyFigures {
  bool ran = false;
  double requests_per_second = 0;
  double p50_ms = -1;
  double p99_ms = -1;
  long long ok = 0;     // 200 answers
  long long other = 0;  // any other status
  bool errors = false;  // hey's error distribution is not empty
  std::string output;
};

inline HeyFigures RunHey(const std::string& url, int workers = 4, int rate_per_worker = 50) {
  HeyFigures figures;
  vantorix::platform::ProcessRunOptions options;
  options.time_limit = std::chrono::seconds(60);
  options.merge_stderr = true;
  const auto result =
      vantorix::platform::RunProcess({"hey", "-z", "10s", "-c", std::to_string(workers), "-q",
                                      std::to_string(rate_per_worker), "-t", "5", "-disable-keepalive", url},
                                     options);
  figures.output = result.output;
  if (!result.exited || result.exit_code != 0) return figures;
  figures.ran = true;
  std::smatch match;
  const std::string& out = result.output;
  if (std::regex_search(out, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    figures.requests_per_second = std::stod(match[1]);
  }
  if (std::regex_search(out, match, std::regex(R"(50% in ([0-9.]+) secs)")))
    figures.p50_ms = std::stod(match[1]) * 1000;
  if (std::regex_search(out, match, std::regex(R"(99% in ([0-9.]+) secs)")))
    figures.p99_ms = std::stod(match[1]) * 1000;
  const std::regex status(R"(\[(\d+)\]\s+(\d+) responses)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), status); it != std::sregex_iterator(); ++it) {
    ((*it)[1] == "200" ? figures.ok : figures.other) += std::stoll((*it)[2]);
  }
  figures.errors = out.find("Error distribution:") != std::string::npos;
  return figures;
}

inline void Print(const char* route, const HeyFigures& f) {
  std::printf("%s: %.1f requests/s, p50 %.2f ms, p99 %.2f ms, %lld answered 200, %lld other, errors: %s\n", route,
              f.requests_per_second, f.p50_ms, f.p99_ms, f.ok, f.other, f.errors ? "yes" : "none");
}

}  // namespace Vantorix::bench
