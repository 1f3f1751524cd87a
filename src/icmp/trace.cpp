#include "icmp/trace.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "platform/icmp_probe.hpp"
#include "platform/thread.hpp"

namespace qf::icmp {
namespace {

constexpr std::chrono::milliseconds kSleepSlice{50};
constexpr std::size_t kHopStack = 256 * 1024;

// Live trace threads of the process, for an orderly exit.
std::mutex live_mu;
std::condition_variable live_cv;
std::size_t live_threads = 0;

// Starts a thread running `body`, counted among the live trace threads; joinable unless
// `detached`. Nullopt when it cannot be created.
std::optional<platform::ThreadHandle> spawn(std::string name, std::size_t stack, bool detached,
                                            std::function<void()> body) {
  {
    std::lock_guard lock(live_mu);
    ++live_threads;
  }
  auto thread = platform::start_thread(std::move(name), stack, detached, [body = std::move(body)]() mutable {
    std::exchange(body, nullptr)();  // its captures are released before the thread counts as gone
    {
      std::lock_guard lock(live_mu);
      --live_threads;
    }
    live_cv.notify_all();
  });
  if (!thread) {
    std::lock_guard lock(live_mu);
    --live_threads;
  }
  return thread;
}

bool same_address(const std::optional<IpAddress>& a, const IpAddress& b) {
  return a && a->v6 == b.v6 && a->bytes == b.bytes;
}

}  // namespace

TraceSession::TraceSession(TraceConfig config, CancelToken cancel)
    : config_(std::move(config)),
      cancel_(std::move(cancel)),
      path_length_(config_.max_hops),
      hops_(config_.max_hops) {}

bool TraceSession::finished() const {
  std::lock_guard lock(mu_);
  return state_ == State::idle;
}

void TraceSession::release() { cancel_.cancel(); }

TraceSession::State TraceSession::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void TraceSession::mark_stopping() {
  std::lock_guard lock(mu_);
  if (state_ == State::tracing) state_ = State::stopping;
}

bool TraceSession::start() {
  return spawn("icmp-trace", 0, true, [self = shared_from_this()] { self->coordinate(); }).has_value();
}

void TraceSession::coordinate() {
  std::vector<platform::ThreadHandle> threads;
  threads.reserve(config_.max_hops);
  for (std::uint32_t hop = 1; hop <= config_.max_hops; ++hop) {
    auto thread = spawn("icmp-hop-" + std::to_string(hop), kHopStack, false, [this, hop] { run_hop(hop); });
    if (!thread) break;
    threads.push_back(*thread);
  }
  for (platform::ThreadHandle thread : threads) platform::join_thread(thread);
  cancel_.cancel();
  std::lock_guard lock(mu_);
  names_.stop();
  state_ = State::idle;
}

void TraceSession::run_hop(std::uint32_t hop_number) {
  const std::size_t index = hop_number - 1;
  if (config_.source && config_.source->address.v6 != config_.target.v6) {
    cancel_.cancel();
    return;
  }
  auto socket = platform::IcmpSocket::open(config_.target.v6,
                                           config_.source ? std::optional(config_.source->address) : std::nullopt);
  if (!socket) return;
  const platform::ProbeRequest request{config_.target, config_.payload_bytes,
                                       static_cast<int>(std::min<std::uint32_t>(hop_number, 255)), true,
                                       config_.timeout};
  while (!cancel_.cancelled()) {
    {
      std::lock_guard lock(mu_);
      if (index >= path_length_) return;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto result = socket->probe(request, cancel_);
    if (!result) return;
    bool wake_lookups = false;
    {
      std::lock_guard lock(mu_);
      auto& hop = hops_[index];
      if (apply_probe(hop, result->address, static_cast<std::uint8_t>(result->status), result->rtt_ms,
                      config_.target, config_.resolve_names) &&
          result->address) {
        if (const auto* name = names_.known(*result->address))
          hop.name = *name;
        else
          wake_lookups = names_.ask(index, *result->address);
      }
      path_length_ = path_length(hops_);
    }
    if (wake_lookups) NameLookups::shared().wake(weak_from_this());
    const auto next = started + config_.interval;
    for (auto now = std::chrono::steady_clock::now(); now < next && !cancel_.cancelled();
         now = std::chrono::steady_clock::now())
      cancel_.wait_for(std::min<std::chrono::nanoseconds>(next - now, kSleepSlice));
  }
}

std::optional<NameJob> TraceSession::next_lookup() {
  std::lock_guard lock(mu_);
  return names_.next();
}

void TraceSession::lookup_done(const NameJob& job, std::optional<std::string> name) {
  std::lock_guard lock(mu_);
  for (auto& hop : hops_)  // only hops that still hold the address take its name
    if (same_address(hop.address, job.address)) hop.name = name;
  names_.done(job.address, std::move(name));
}

OrderedJson TraceSession::snapshot() const {
  State state;
  std::vector<HopStats> rows;
  {
    std::lock_guard lock(mu_);
    state = state_;
    rows.assign(hops_.begin(), hops_.begin() + static_cast<std::ptrdiff_t>(shown_rows(hops_, path_length_)));
  }
  static constexpr const char* kState[] = {"tracing", "stopping", "idle"};
  OrderedJson body;
  body["id"] = format_uuid(config_.id);
  body["state"] = kState[static_cast<int>(state)];
  body["target"] = config_.target.to_string();
  body["targetInput"] = config_.target_input;
  body["sourceAddress"] = config_.source ? OrderedJson(config_.source->address.to_string()) : OrderedJson(nullptr);
  body["sourceInterface"] = config_.source ? OrderedJson(config_.source->interface) : OrderedJson(nullptr);
  OrderedJson hops = OrderedJson::array();
  for (std::size_t i = 0; i < rows.size(); ++i) hops.push_back(hop_row(static_cast<std::uint32_t>(i + 1), rows[i]));
  body["hops"] = std::move(hops);
  return body;
}

bool wait_for_trace_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(live_mu);
  return live_cv.wait_for(lock, timeout, [] { return live_threads == 0; });
}

}  // namespace qf::icmp
