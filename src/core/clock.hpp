// Time as an input: every time rule takes a Clock so tests move time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qf {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wall() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& instance();
};

// A clock that moves only when told to; thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts at steady time 1000 h and wall time 2026-01-01T00:00:00Z.
  ManualClock() = default;
  SteadyTime now() const override { return SteadyTime(std::chrono::nanoseconds(offset_.load()) + kSteadyStart); }
  WallTime wall() const override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(offset_.load()) +
                                                                   kWallStart));
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  static constexpr std::chrono::nanoseconds kSteadyStart = std::chrono::hours(1000);
  // 2026-01-01T00:00:00Z
  static constexpr std::chrono::nanoseconds kWallStart = std::chrono::seconds(1767225600);
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace qf
