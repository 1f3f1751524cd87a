// Strict JSON reader against nlohmann::json::parse on 2 MiB texts of hostile shapes.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace {

constexpr std::size_t kSize = 2 * 1024 * 1024;

// Repeats `item` (joined by commas) between `open` and `close` until the text is about kSize.
std::string fill(const std::string& open, const std::function<std::string(std::size_t)>& item,
                 const std::string& close) {
  std::string text = open;
  for (std::size_t i = 0; text.size() + close.size() < kSize - 64; ++i) {
    if (i) text += ',';
    text += item(i);
  }
  return text + close;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Best of a few runs, and the heap in use right after the parse (before the value is freed).
template <class Parse>
std::pair<double, double> measure(Parse parse) {
  double best = 1e9, heap_mib = 0;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto value = parse();
    best = std::min(best, ms_since(start));
    heap_mib = static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
  }
  return {best, heap_mib};
}

}  // namespace

int main() {
  const std::vector<std::pair<const char*, std::string>> shapes = {
      {"array of {}", fill("[", [](std::size_t) { return "{}"; }, "]")},
      {"array of []", fill("[", [](std::size_t) { return "[]"; }, "]")},
      {"object of {} members", fill("{", [](std::size_t i) { return "\"" + std::to_string(i) + "\":{}"; }, "}")},
      {"array of numbers", fill("[", [](std::size_t i) { return std::to_string(i % 10); }, "]")},
      {"array of floats", fill("[", [](std::size_t) { return "1.5e3"; }, "]")},
      {"array of short strings", fill("[", [](std::size_t) { return "\"\""; }, "]")},
      {"one long string", "\"" + std::string(kSize - 2, 'a') + "\""},
      {"escaped string", "\"" + [] { std::string s; while (s.size() < kSize - 8) s += "\\u00e9\\n"; return s; }() + "\""},
      {"nesting 512 deep, repeated",
       fill("[", [](std::size_t) { return std::string(511, '[') + std::string(511, ']'); }, "]")},
  };
  std::printf("%-28s %10s %12s %12s %14s\n", "2 MiB text", "strict ms", "strict MiB", "nlohmann ms", "nlohmann MiB");
  for (const auto& [name, text] : shapes) {
    malloc_trim(0);
    auto [strict_ms, strict_mib] = measure([&] {
      auto parsed = qf::parse_json_strict(text);
      if (!parsed) std::printf("  (strict reader refused %s)\n", name);
      return parsed;
    });
    auto [plain_ms, plain_mib] = measure([&] { return nlohmann::json::parse(text, nullptr, false); });
    std::printf("%-28s %10.1f %12.1f %12.1f %14.1f\n", name, strict_ms, strict_mib, plain_ms, plain_mib);
  }
  std::string verbatim = "{\"name\":\"doc\",\"baseRevision\":0,\"data\":" +
                         fill("[", [](std::size_t) { return "{}"; }, "]") + "}";
  auto [v_ms, v_mib] = measure([&] { return qf::parse_json_strict(verbatim, "data"); });
  std::printf("%-28s %10.1f %12.1f\n", "array of {} kept verbatim", v_ms, v_mib);
}
