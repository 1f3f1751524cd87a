// The one object shared by request handlers, the maintenance task and the shell: run settings,
// pairing code, sessions with their operations, parked streams and the concurrency pools.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "state/capability.hpp"

namespace qf::vault {
class VaultStore;
}
namespace qf::websocket {
class CommandQueue;
}

namespace qf {

inline constexpr std::string_view kAgentVersion = "0.4.0";

// Concurrency pools; each slot is held for the whole operation.
enum class Pool {
  http_requests,    // 16
  dns_lookups,      // 8
  tcp_connects,     // 4
  tls_inspections,  // 4
  whois_lookups,    // 4
  asn_lookups,      // 4
  stream_sessions,  // 16, SSE and WebSocket together
  scans,            // 4, port and network scans together
};
inline constexpr std::size_t kPoolCount = 8;
int pool_size(Pool pool);

// A held pool slot; released when dropped.
class SlotGuard {
 public:
  SlotGuard() = default;
  explicit SlotGuard(std::atomic<int>* counter) : counter_(counter) {}
  SlotGuard(SlotGuard&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
  SlotGuard& operator=(SlotGuard&& o) noexcept {
    if (this != &o) {
      release();
      counter_ = std::exchange(o.counter_, nullptr);
    }
    return *this;
  }
  ~SlotGuard() { release(); }
  void release() {
    if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
    counter_ = nullptr;
  }

 private:
  std::atomic<int>* counter_ = nullptr;
};

// A text cell written by one side and read by others; readers can wait for a change.
class PublishedText {
 public:
  void publish(std::string text);
  std::string current() const;
  std::uint64_t version() const;
  // Waits until the version differs from `seen` or the timeout passes; returns the version.
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
  std::uint64_t version_ = 0;
};

// An ICMP trace kept in its session; the trace module defines the real thing.
class TraceEntry {
 public:
  virtual ~TraceEntry() = default;
  virtual bool finished() const = 0;
  // Asks the trace to stop; called when its session ends.
  virtual void release() = 0;
};

// An opened response parked for a later claim; dropping it closes it.
struct PendingStream {
  std::shared_ptr<void> response;
  SteadyTime stored_at{};
};

using SessionKey = Digest;  // SHA-256 of the bearer token text

struct Session {
  std::string origin;
  SteadyTime expires_at{};
  CapabilitySet capabilities;
  std::map<Uuid, CancelToken> operations;
  std::map<Uuid, SteadyTime> cancel_marks;
  std::map<Uuid, std::shared_ptr<TraceEntry>> traces;
  std::vector<Uuid> trace_order;  // ids in order of registration
};

struct PairResult {
  std::string token;  // 43 characters; returned once, never stored
  CapabilitySet capabilities;
  WallTime expires_at;
};

struct BearerResult {
  SessionKey key;
  std::string origin;
  CapabilitySet capabilities;
};

class AgentState;

// Registration of a running operation; removes it from its session when dropped.
class OperationGuard {
 public:
  OperationGuard() = default;
  OperationGuard(OperationGuard&& o) noexcept
      : state_(std::exchange(o.state_, nullptr)), key_(o.key_), id_(o.id_), token_(std::move(o.token_)) {}
  OperationGuard& operator=(OperationGuard&& o) noexcept;
  ~OperationGuard();

 private:
  friend class AgentState;
  OperationGuard(AgentState* state, SessionKey key, Uuid id, CancelToken token)
      : state_(state), key_(key), id_(id), token_(std::move(token)) {}
  AgentState* state_ = nullptr;
  SessionKey key_{};
  Uuid id_{};
  std::optional<CancelToken> token_;
};

// Admission of an MTU search; decrements the running count when dropped.
class MtuGuard {
 public:
  MtuGuard() = default;
  MtuGuard(MtuGuard&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  MtuGuard& operator=(MtuGuard&&) = delete;
  ~MtuGuard();

 private:
  friend class AgentState;
  explicit MtuGuard(AgentState* state) : state_(state) {}
  AgentState* state_ = nullptr;
};

class AgentState {
 public:
  struct Settings {
    std::uint16_t port = 48732;
    std::set<std::string, std::less<>> allowed_origins;
    bool allow_private = false;
    std::optional<std::filesystem::path> vault_dir;
    // Fills its buffer from the system's secure random source; false when the draw failed.
    std::function<bool(std::span<std::uint8_t>)> random = random_bytes;
  };

  // Creates the first pairing code. `clock` and `pool` must outlive the state.
  AgentState(Settings settings, const Clock& clock, BlockingPool& pool,
             std::shared_ptr<vault::VaultStore> vault = nullptr);
  ~AgentState();
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // --- run settings (immutable) ---
  std::uint16_t port() const { return port_; }
  const std::string& expected_host() const { return expected_host_; }
  bool origin_allowed(std::string_view origin) const { return allowed_origins_.contains(origin); }
  bool vault_available() const { return vault_dir_.has_value(); }
  const std::optional<std::filesystem::path>& vault_dir() const { return vault_dir_; }

  const Clock& clock() const { return clock_; }
  BlockingPool& blocking_pool() { return pool_; }
  vault::VaultStore& vault() { return *vault_; }

  // --- private-network switch ---
  bool allow_private() const { return allow_private_.load(std::memory_order_seq_cst); }
  void set_allow_private(bool on) { allow_private_.store(on, std::memory_order_seq_cst); }
  // The target policy with the agent's port and the current switch.
  Result<void> check_target(const IpAddress& address, std::uint16_t port) const;

  // --- pools ---
  Result<SlotGuard> try_acquire_slot(Pool pool);
  // At most two ICMP operations (unfinished traces plus MTU searches) at once.
  Result<MtuGuard> try_start_mtu_search();
  // Admits a trace and inserts it into its session in one step: "busy" when two ICMP operations
  // run, "unauthorized" without the session, "cancelled" (cancelling `cancel`) when a cancel for
  // `id` arrived first, "invalid_request" (cancelling `cancel`) for an id already traced or
  // running as another operation, "busy" when the session keeps kMaxTraces traces and none is
  // finished (else the oldest finished one is evicted). `cancel` is registered as the operation
  // `id`, so cancelling the operation stops the trace.
  Result<void> try_start_trace(const SessionKey& key, const Uuid& id, std::shared_ptr<TraceEntry> trace,
                               const CancelToken& cancel);

  // --- pairing ---
  const PublishedText& pairing_updates() const { return pairing_updates_; }
  // Pairs a page: validates the code (rate limit, expiry, constant-time compare), spends it,
  // and creates a session for `origin` with `capabilities`.
  Result<PairResult> pair(std::string_view code, const CapabilitySet& capabilities, const std::string& origin);
  void rotate_pairing_code();

  // --- sessions ---
  // Checks an Authorization header value for a route needing `required` (or no capability).
  Result<BearerResult> check_bearer(std::string_view authorization, std::string_view origin,
                                    std::optional<Capability> required);
  Result<OperationGuard> register_operation(const SessionKey& key, const Uuid& id, CancelToken handle);
  Result<void> cancel_operation(const SessionKey& key, const Uuid& id);
  Result<std::shared_ptr<TraceEntry>> find_trace(const SessionKey& key, const Uuid& id);
  // Takes back a registered trace that could not start.
  void remove_trace(const SessionKey& key, const Uuid& id);
  void revoke_session(const SessionKey& key);
  void revoke_all();
  std::size_t session_count() const;

  // --- parked streams ---
  void put_pending_stream(const SessionKey& key, const Uuid& id, std::shared_ptr<void> response);
  Result<PendingStream> take_pending_stream(const SessionKey& key, const Uuid& id);

  // --- WebSocket sessions ---
  // The command queue of an open WebSocket session, reachable only from the paired session that
  // opened it. Removal takes out only the queue given, not a later session under the same id.
  using WsCommands = std::shared_ptr<websocket::CommandQueue>;
  void put_ws_session(const SessionKey& key, const Uuid& id, WsCommands commands);
  WsCommands find_ws_session(const SessionKey& key, const Uuid& id);
  void remove_ws_session(const SessionKey& key, const Uuid& id, const WsCommands& commands);

  // One maintenance tick: rotate an expired code, drop expired sessions and parked streams.
  void maintenance_tick();

  static constexpr std::chrono::seconds kCodeLifetime{300};
  static constexpr std::chrono::seconds kFailureWindow{60};
  static constexpr std::size_t kMaxFailures = 10;
  static constexpr std::chrono::seconds kSessionLifetime{28800};
  static constexpr std::size_t kMaxSessions = 32;
  static constexpr std::chrono::seconds kCancelMarkLifetime{300};
  static constexpr std::size_t kMaxCancelMarks = 256;
  static constexpr std::chrono::seconds kPendingLifetime{30};
  static constexpr std::size_t kMaxPending = 8;
  static constexpr int kMaxTokenDraws = 8;
  static constexpr std::size_t kMaxTraces = 8;  // kept per session

 private:
  friend class OperationGuard;
  friend class MtuGuard;
  struct PairingRecord {
    std::array<std::uint8_t, 16> code{};
    bool usable = false;  // false after a failed draw, until a later rotation draws a code
    SteadyTime expires_at{};
    std::deque<SteadyTime> failures;
  };
  using PendingKey = std::pair<SessionKey, Uuid>;

  void rotate_locked(SteadyTime now);
  // Removes a session, collecting its operations and traces to end outside the lock.
  void end_session_locked(std::map<SessionKey, Session>::iterator it, std::vector<std::shared_ptr<TraceEntry>>& traces,
                          std::vector<CancelToken>& tokens);
  void remove_expired_sessions_locked(SteadyTime now, std::vector<std::shared_ptr<TraceEntry>>& traces,
                                      std::vector<CancelToken>& tokens);
  void drop_pending_of(const SessionKey& key);
  // Moves the parked streams stored 30 s ago or earlier into `dropped` (closed by the caller
  // after unlocking).
  void drop_expired_pending_locked(SteadyTime now, std::vector<PendingStream>& dropped);
  std::size_t running_icmp_locked() const;
  void unregister_operation(const SessionKey& key, const Uuid& id, const CancelToken& token);

  const std::uint16_t port_;
  const std::string expected_host_;
  const std::set<std::string, std::less<>> allowed_origins_;
  const std::optional<std::filesystem::path> vault_dir_;
  const std::function<bool(std::span<std::uint8_t>)> random_;
  const Clock& clock_;
  BlockingPool& pool_;
  std::shared_ptr<vault::VaultStore> vault_;
  std::atomic<bool> allow_private_;

  std::array<std::atomic<int>, kPoolCount> pools_{};

  std::mutex pairing_mu_;
  PairingRecord pairing_;
  PublishedText pairing_updates_;

  mutable std::mutex sessions_mu_;
  std::map<SessionKey, Session> sessions_;

  std::mutex mtu_mu_;
  std::size_t mtu_searches_running_ = 0;

  std::mutex pending_mu_;
  std::map<PendingKey, PendingStream> pending_;

  std::mutex ws_mu_;
  std::map<PendingKey, WsCommands> ws_sessions_;
};

}  // namespace qf
