// TCP port scan of one host: the request record, the merged port list, the per-port status and
// counters, the pacing of progress events, the events themselves and the scan task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "core/json.hpp"
#include "net/host.hpp"
#include "net/socket.hpp"

namespace qf::scan {

inline constexpr std::size_t kMaxPortRanges = 1024;
inline constexpr int kMaxParallel = 64;
inline constexpr std::chrono::milliseconds kMinProbeTimeout{200};
inline constexpr std::chrono::milliseconds kMaxProbeTimeout{5000};
// Scans of more ports than this report only open ports one by one.
inline constexpr std::size_t kFullReportLimit = 1024;
inline constexpr std::chrono::milliseconds kProgressInterval{250};

struct PortScanRequest {
  Uuid id{};
  std::string host;                 // validated host text
  std::vector<std::uint16_t> ports;  // distinct, ascending
  int parallel = kMaxParallel;
  std::chrono::milliseconds timeout{0};
};

// Reads {"id", "host", "ports": [[from, to], ...], "parallel"?, "timeoutMs"}; anything else is
// "invalid_request".
Result<PortScanRequest> parse_port_scan_request(const Json& body);

// A timeout in whole milliseconds within the probe limits, else "invalid_request".
Result<std::chrono::milliseconds> probe_timeout(std::int64_t ms);

enum class PortStatus { open, closed, filtered, unreachable, denied, error };
std::string_view port_status_text(PortStatus status);

// The status of a finished connect attempt: connected, the deadline, or the system error.
PortStatus port_status(net::IoStatus status, int os_error);

struct PortCounters {
  std::uint32_t done = 0, open = 0, closed = 0, filtered = 0, other = 0;
  void add(PortStatus status);
};

// Spaces progress events: due at most once per interval, counted from the start and then from
// the previous progress event.
class ProgressPacer {
 public:
  explicit ProgressPacer(SteadyTime start, std::chrono::milliseconds interval = kProgressInterval)
      : last_(start), interval_(interval) {}
  bool due(SteadyTime now);

 private:
  SteadyTime last_;
  std::chrono::milliseconds interval_;
};

// Whole milliseconds between two instants.
std::int64_t elapsed_ms(SteadyTime from, SteadyTime to);

// Events of a port scan, members in wire order.
OrderedJson port_start_event(const IpAddress& address, std::size_t total);
OrderedJson port_event(std::uint16_t port, PortStatus status, std::int64_t elapsed);
OrderedJson port_progress_event(const PortCounters& counters);
OrderedJson port_end_event(const PortCounters& counters, std::int64_t elapsed, bool stopped);
OrderedJson error_event(const ApiError& error);

// Receives each event as produced; false when nobody listens any more (the task then ends quietly).
using EventSink = std::function<bool(const OrderedJson&)>;

// Runs the scan of `address` until every port is done, the token fires (then "end" with stopped
// true) or a policy check fails with a code other than "target_denied" (then "error"). Blocks
// the calling thread; the connects themselves are non-blocking, at most `parallel` at once.
void run_port_scan(const PortScanRequest& request, const IpAddress& address, const net::TargetCheck& check,
                   const CancelToken& cancel, const EventSink& emit);

}  // namespace qf::scan
