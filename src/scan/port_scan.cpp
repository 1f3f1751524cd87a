#include "scan/port_scan.hpp"

#include <bitset>
#include <memory>

#include "scan/connect_set.hpp"

namespace qf::scan {
namespace {

// A JSON integer as int64, or nullopt for any other value (floats included).
std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The ranges merged into distinct ascending ports; nullopt when any range is malformed.
std::optional<std::vector<std::uint16_t>> merge_ranges(const Json& ranges) {
  if (!ranges.is_array() || ranges.empty() || ranges.size() > kMaxPortRanges) return std::nullopt;
  auto wanted = std::make_unique<std::bitset<65536>>();
  for (const Json& range : ranges) {
    if (!range.is_array() || range.size() != 2) return std::nullopt;
    const auto from = integer_of(range[0]);
    const auto to = integer_of(range[1]);
    if (!from || !to || *from < 1 || *from > *to || *to > 65535) return std::nullopt;
    for (auto p = *from; p <= *to; ++p) wanted->set(static_cast<std::size_t>(p));
  }
  std::vector<std::uint16_t> ports;
  ports.reserve(wanted->count());
  for (std::size_t p = 1; p < 65536; ++p)
    if (wanted->test(p)) ports.push_back(static_cast<std::uint16_t>(p));
  return ports;
}

}  // namespace

Result<std::chrono::milliseconds> probe_timeout(std::int64_t ms) {
  if (ms < kMinProbeTimeout.count() || ms > kMaxProbeTimeout.count()) return fail(ErrorCode::invalid_request);
  return std::chrono::milliseconds(ms);
}

Result<PortScanRequest> parse_port_scan_request(const Json& body) {
  ObjectReader reader(body);
  const auto id_text = reader.required<std::string>("id");
  const auto host = reader.required<std::string>("host");
  const Json* ranges = reader.required_any("ports");
  const auto parallel = reader.optional<std::int64_t>("parallel", kMaxParallel);
  const auto timeout_ms = reader.required<std::int64_t>("timeoutMs");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());

  PortScanRequest request;
  const auto id = parse_uuid(id_text);
  if (!id) return fail(ErrorCode::invalid_request);
  request.id = *id;
  auto ports = merge_ranges(*ranges);
  if (!ports) return fail(ErrorCode::invalid_request);
  request.ports = std::move(*ports);
  if (parallel < 1 || parallel > kMaxParallel) return fail(ErrorCode::invalid_request);
  request.parallel = static_cast<int>(parallel);
  auto valid_host = net::validate_host(host);
  if (!valid_host) return std::unexpected(valid_host.error());
  request.host = std::move(*valid_host);
  auto timeout = probe_timeout(timeout_ms);
  if (!timeout) return std::unexpected(timeout.error());
  request.timeout = *timeout;
  return request;
}

std::string_view port_status_text(PortStatus status) {
  switch (status) {
    case PortStatus::open: return "open";
    case PortStatus::closed: return "closed";
    case PortStatus::filtered: return "filtered";
    case PortStatus::unreachable: return "unreachable";
    case PortStatus::denied: return "denied";
    case PortStatus::error: return "error";
  }
  return "error";
}

PortStatus port_status(net::IoStatus status, int os_error) {
  switch (status) {
    case net::IoStatus::done: return PortStatus::open;
    case net::IoStatus::deadline: return PortStatus::filtered;
    case net::IoStatus::cancelled: return PortStatus::error;
    case net::IoStatus::failed: break;
  }
  const auto kind = net::classify_connect_error(os_error);
  if (!kind) return PortStatus::error;
  switch (*kind) {
    case net::ConnectStatus::refused: return PortStatus::closed;
    case net::ConnectStatus::timeout: return PortStatus::filtered;
    case net::ConnectStatus::unreachable: return PortStatus::unreachable;
    case net::ConnectStatus::open: return PortStatus::open;
  }
  return PortStatus::error;
}

void PortCounters::add(PortStatus status) {
  ++done;
  switch (status) {
    case PortStatus::open: ++open; break;
    case PortStatus::closed: ++closed; break;
    case PortStatus::filtered: ++filtered; break;
    default: ++other; break;
  }
}

bool ProgressPacer::due(SteadyTime now) {
  if (now - last_ < interval_) return false;
  last_ = now;
  return true;
}

std::int64_t elapsed_ms(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

OrderedJson port_start_event(const IpAddress& address, std::size_t total) {
  return OrderedJson{{"type", "start"}, {"address", address.to_string()}, {"total", total}};
}

OrderedJson port_event(std::uint16_t port, PortStatus status, std::int64_t elapsed) {
  return OrderedJson{{"type", "port"}, {"port", port}, {"status", port_status_text(status)}, {"elapsedMs", elapsed}};
}

OrderedJson port_progress_event(const PortCounters& c) {
  return OrderedJson{{"type", "progress"}, {"done", c.done}, {"open", c.open},
                     {"closed", c.closed}, {"filtered", c.filtered}, {"other", c.other}};
}

OrderedJson port_end_event(const PortCounters& c, std::int64_t elapsed, bool stopped) {
  return OrderedJson{{"type", "end"},         {"done", c.done},   {"open", c.open},
                     {"closed", c.closed},    {"filtered", c.filtered}, {"other", c.other},
                     {"elapsedMs", elapsed},  {"stopped", stopped}};
}

OrderedJson error_event(const ApiError& error) { return OrderedJson{{"type", "error"}, {"code", error.text()}}; }

void run_port_scan(const PortScanRequest& request, const IpAddress& address, const net::TargetCheck& check,
                   const CancelToken& cancel, const EventSink& emit) {
  const SteadyTime start = std::chrono::steady_clock::now();
  const std::size_t total = request.ports.size();
  const bool every_port = total <= kFullReportLimit;
  if (!emit(port_start_event(address, total))) return;

  PortCounters counters;
  ProgressPacer pacer(start);
  // Records one finished port; false when the listener has gone.
  auto complete = [&](std::uint16_t port, PortStatus status, std::int64_t elapsed) {
    counters.add(status);
    if ((every_port || status == PortStatus::open) && !emit(port_event(port, status, elapsed))) return false;
    if (pacer.due(std::chrono::steady_clock::now()) && !emit(port_progress_event(counters))) return false;
    return true;
  };

  net::CancelWaker waker(cancel);
  ConnectSet connects(waker);
  std::vector<ConnectSet::Outcome> ended;
  std::size_t next = 0;
  bool stopped = false;
  for (;;) {
    if (cancel.cancelled()) {
      stopped = true;
      break;
    }
    while (connects.pending() < static_cast<std::size_t>(request.parallel) && next < total) {
      const std::uint16_t port = request.ports[next++];
      if (auto allowed = check(address, port); !allowed) {
        if (allowed.error().code != ErrorCode::target_denied) {
          emit(error_event(allowed.error()));
          return;
        }
        if (!complete(port, PortStatus::denied, 0)) return;
        continue;
      }
      const SteadyTime now = std::chrono::steady_clock::now();
      connects.start(address, port, now + request.timeout, port);
    }
    if (connects.pending() == 0) break;
    ended.clear();
    if (!connects.wait(ended)) continue;  // cancelled: noticed at the top of the loop
    for (const auto& outcome : ended) {
      if (!complete(static_cast<std::uint16_t>(outcome.tag), port_status(outcome.status, outcome.error),
                    elapsed_ms(outcome.started, outcome.finished)))
        return;
    }
  }
  connects.abandon();
  emit(port_end_event(counters, elapsed_ms(start, std::chrono::steady_clock::now()), stopped));
}

}  // namespace qf::scan
