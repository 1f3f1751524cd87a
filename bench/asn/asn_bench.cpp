// The cost of the embedded AS table: its first use (opening it with its build-time index and one
// lookup) and the resident memory that adds, anonymous and file-backed apart, next to a plain
// memcpy of the same bytes (what reading the table through once costs), and the cost of one
// lookup afterwards, once the pages the lookups touch are resident.
//
// Both first touches start cold: the copy runs in a forked child before the parent parses, so
// neither finds the other's pages already mapped.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "asn/embedded.hpp"
#include "asn/lookup.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident memory in KiB from /proc/self/status ("VmRSS", "RssAnon", "RssFile").
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

struct Touch {
  double ms;
  long rss_before_kib;
  long rss_after_kib;
};

// First copy of the table into fresh memory, measured in a child so the parent stays cold.
Touch cold_copy_in_child() {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    const auto table = qf::asn::embedded_table_bytes();
    Touch t{};
    t.rss_before_kib = status_kib("VmRSS");
    const auto start = Clock::now();
    auto* copy = static_cast<std::uint8_t*>(std::malloc(table.size()));
    std::memcpy(copy, table.data(), table.size());
    t.ms = ms_since(start);
    t.rss_after_kib = status_kib("VmRSS");
    volatile std::uint8_t sink = copy[table.size() / 2];
    (void)sink;
    if (write(fds[1], &t, sizeof t) != sizeof t) _exit(1);
    _exit(0);
  }
  Touch t{};
  close(fds[1]);
  if (read(fds[0], &t, sizeof t) != sizeof t) std::exit(1);
  waitpid(pid, nullptr, 0);
  return t;
}

// Copy of the table with both sides already resident: memory bandwidth only.
double warm_copy_ms() {
  const auto table = qf::asn::embedded_table_bytes();
  std::vector<std::uint8_t> copy(table.size());
  std::memcpy(copy.data(), table.data(), table.size());
  const auto start = Clock::now();
  std::memcpy(copy.data(), table.data(), table.size());
  const double ms = ms_since(start);
  volatile std::uint8_t sink = copy[copy.size() / 2];
  (void)sink;
  return ms;
}

template <class F>
double ns_per_call(std::size_t calls, F&& f) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(calls);
}

}  // namespace

int main() {
  using namespace qf::asn;
  const auto bytes = embedded_table_bytes();
  const Touch copy = cold_copy_in_child();

  Touch parse{};
  parse.rss_before_kib = status_kib("VmRSS");
  const long anon_before = status_kib("RssAnon"), file_before = status_kib("RssFile");
  auto start = Clock::now();
  auto loaded = embedded_table();
  const std::size_t first_hit = loaded ? (*loaded)->find_v4(0x01000001).has_value() +
                                             (*loaded)->name(13335).has_value()
                                       : 0;
  parse.ms = ms_since(start);
  parse.rss_after_kib = status_kib("VmRSS");
  const long anon_growth = status_kib("RssAnon") - anon_before, file_growth = status_kib("RssFile") - file_before;
  if (!loaded) {
    std::puts("the embedded table is unusable");
    return 1;
  }
  const AsnTable& table = **loaded;
  const double warm_ms = warm_copy_ms();

  // Lookups of random addresses: the table search alone, then the whole request.
  constexpr std::size_t kCalls = 1'000'000;
  std::mt19937_64 rng(7);
  std::vector<std::uint32_t> v4(kCalls);
  std::vector<Uint128> v6(kCalls);
  for (auto& a : v4) a = static_cast<std::uint32_t>(rng());
  for (auto& a : v6) a = Uint128{0x2000 | (rng() & 0x0FFF)} << 112 | Uint128{rng() & 0xFFFFFFFFFFFFull} << 64;
  std::size_t hits = first_hit;
  // One untimed pass first: the timed ones find the pages they touch resident.
  for (std::size_t i = 0; i < kCalls; ++i) {
    if (auto r = table.find_v4(v4[i])) hits += table.name(r->asn).has_value();
    if (auto r = table.find_v6(v6[i])) hits += table.name(r->asn).has_value();
  }
  const double v4_ns = ns_per_call(kCalls, [&](std::size_t i) {
    if (auto r = table.find_v4(v4[i])) hits += table.name(r->asn).has_value();
  });
  const double v6_ns = ns_per_call(kCalls, [&](std::size_t i) {
    if (auto r = table.find_v6(v6[i])) hits += table.name(r->asn).has_value();
  });
  constexpr std::size_t kRequests = 200'000;
  std::vector<qf::Json> bodies;
  bodies.reserve(kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    const std::uint32_t a = v4[i];
    bodies.push_back(qf::Json{{"query", std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
                                            std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255)}});
  }
  const double request_ns = ns_per_call(kRequests, [&](std::size_t i) { hits += lookup_json(bodies[i], table)->size(); });
  bodies.clear();
  bodies.shrink_to_fit();
  const long rss_end = status_kib("VmRSS"), anon_end = status_kib("RssAnon"), file_end = status_kib("RssFile");

  const double table_mib = static_cast<double>(bytes.size()) / (1 << 20);
  std::printf("table: %zu bytes (%.1f MiB), %zu names, %zu IPv4 and %zu IPv6 records\n", bytes.size(), table_mib,
              table.name_count(), table.v4_count(), table.v6_count());
  std::printf("\n%-34s %10s %14s\n", "first touch", "time ms", "RSS growth MiB");
  std::printf("%-34s %10.2f %14.1f\n", "memcpy to fresh memory (cold)", copy.ms,
              (copy.rss_after_kib - copy.rss_before_kib) / 1024.0);
  std::printf("%-34s %10.2f %14.1f   (anon %+.1f, file-backed %+.1f)\n", "open + first lookup (cold)", parse.ms,
              (parse.rss_after_kib - parse.rss_before_kib) / 1024.0, anon_growth / 1024.0, file_growth / 1024.0);
  std::printf("%-34s %10.2f\n", "memcpy, both sides resident", warm_ms);
  std::printf("ratio first lookup / cold memcpy: %.3f\n", parse.ms / copy.ms);
  std::printf("RSS before / after the first lookup: %.1f / %.1f MiB; after all lookups: %.1f MiB "
              "(anon %.1f, file-backed %.1f; the lookup inputs are anonymous)\n",
              parse.rss_before_kib / 1024.0, parse.rss_after_kib / 1024.0, rss_end / 1024.0, anon_end / 1024.0, file_end / 1024.0);
  std::printf("\n%-34s %10s\n", "one lookup (random addresses)", "ns");
  std::printf("%-34s %10.0f   (%.3f of the 2 us goal)\n", "IPv4 search + name", v4_ns, v4_ns / 2000);
  std::printf("%-34s %10.0f   (%.3f of the 2 us goal)\n", "IPv6 search + name", v6_ns, v6_ns / 2000);
  std::printf("%-34s %10.0f   (%.3f of the 2 us goal)\n", "request JSON to answer JSON", request_ns,
              request_ns / 2000);
  return hits == 0;
}
