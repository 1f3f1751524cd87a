#include "state/state.hpp"

#include <algorithm>

#include "policy/target_policy.hpp"

namespace qf {
namespace {

constexpr std::array<int, kPoolCount> kPoolSizes = {16, 8, 4, 4, 4, 4, 16, 4};

bool is_token_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

int pool_size(Pool pool) { return kPoolSizes[static_cast<std::size_t>(pool)]; }

// ---------------------------------------------------------------------------------------------
// PublishedText

void PublishedText::publish(std::string text) {
  {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    ++version_;
  }
  cv_.notify_all();
}

std::string PublishedText::current() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::uint64_t PublishedText::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::uint64_t PublishedText::wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return version_ != seen; });
  return version_;
}

// ---------------------------------------------------------------------------------------------
// Guards

OperationGuard& OperationGuard::operator=(OperationGuard&& o) noexcept {
  if (this != &o) {
    if (state_ && token_) state_->unregister_operation(key_, id_, *token_);
    state_ = std::exchange(o.state_, nullptr);
    key_ = o.key_;
    id_ = o.id_;
    token_ = std::move(o.token_);
  }
  return *this;
}

OperationGuard::~OperationGuard() {
  if (state_ && token_) state_->unregister_operation(key_, id_, *token_);
}

MtuGuard::~MtuGuard() {
  if (!state_) return;
  std::lock_guard lock(state_->mtu_mu_);
  if (state_->mtu_searches_running_ > 0) --state_->mtu_searches_running_;
}

// ---------------------------------------------------------------------------------------------
// AgentState

AgentState::AgentState(Settings settings, const Clock& clock, BlockingPool& pool,
                       std::shared_ptr<vault::VaultStore> vault)
    : port_(settings.port),
      expected_host_("127.0.0.1:" + std::to_string(settings.port)),
      allowed_origins_(std::move(settings.allowed_origins)),
      vault_dir_(std::move(settings.vault_dir)),
      random_(std::move(settings.random)),
      clock_(clock),
      pool_(pool),
      vault_(std::move(vault)),
      allow_private_(settings.allow_private) {
  rotate_pairing_code();
}

AgentState::~AgentState() { revoke_all(); }

Result<void> AgentState::check_target(const IpAddress& address, std::uint16_t port) const {
  return policy::classify_target(address, port, port_, allow_private());
}

Result<SlotGuard> AgentState::try_acquire_slot(Pool pool) {
  auto& counter = pools_[static_cast<std::size_t>(pool)];
  int limit = pool_size(pool);
  int current = counter.load(std::memory_order_acquire);
  do {
    if (current >= limit) return fail(ErrorCode::busy);
  } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
  return SlotGuard(&counter);
}

std::size_t AgentState::running_icmp_locked() const {
  std::size_t running = 0;
  for (const auto& [key, session] : sessions_)
    for (const auto& [id, trace] : session.traces)
      if (!trace->finished()) ++running;
  return running;
}

Result<MtuGuard> AgentState::try_start_mtu_search() {
  std::lock_guard sessions_lock(sessions_mu_);
  std::lock_guard mtu_lock(mtu_mu_);
  if (running_icmp_locked() + mtu_searches_running_ >= 2) return fail(ErrorCode::busy);
  ++mtu_searches_running_;
  return MtuGuard(this);
}

Result<void> AgentState::try_start_trace(const SessionKey& key, const Uuid& id, std::shared_ptr<TraceEntry> trace,
                                         const CancelToken& cancel) {
  std::shared_ptr<TraceEntry> evicted;  // dropped after the lock
  std::lock_guard sessions_lock(sessions_mu_);
  {
    std::lock_guard mtu_lock(mtu_mu_);
    if (running_icmp_locked() + mtu_searches_running_ >= 2) return fail(ErrorCode::busy);
  }
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return fail(ErrorCode::unauthorized);
  auto& session = it->second;
  const SteadyTime now = clock_.now();
  std::erase_if(session.cancel_marks, [&](const auto& m) { return now - m.second >= kCancelMarkLifetime; });
  if (session.cancel_marks.erase(id)) {
    cancel.cancel();
    return fail(ErrorCode::cancelled);
  }
  // An id already traced, or running as any other operation, is refused: the running one keeps
  // its registration, so a cancel still reaches it.
  if (session.traces.contains(id) || session.operations.contains(id)) {
    cancel.cancel();
    return fail(ErrorCode::invalid_request);
  }
  while (session.traces.size() >= kMaxTraces) {
    auto oldest = std::ranges::find_if(session.trace_order, [&](const Uuid& t) { return session.traces[t]->finished(); });
    if (oldest == session.trace_order.end()) return fail(ErrorCode::busy);
    evicted = std::move(session.traces[*oldest]);
    session.traces.erase(*oldest);
    session.operations.erase(*oldest);
    session.trace_order.erase(oldest);
  }
  session.traces.emplace(id, std::move(trace));
  session.trace_order.push_back(id);
  session.operations.emplace(id, cancel);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Pairing

void AgentState::rotate_locked(SteadyTime now) {
  pairing_.failures.clear();
  if (!random_(pairing_.code)) {
    // Fail closed: no code until a later rotation draws one. The record counts as expired, so
    // each tick tries again and a pairing attempt meanwhile answers as for an expired code.
    pairing_.code.fill(0);
    pairing_.expires_at = now;
    if (std::exchange(pairing_.usable, false)) pairing_updates_.publish({});
    return;
  }
  pairing_.usable = true;
  pairing_.expires_at = now + kCodeLifetime;
  pairing_updates_.publish(hex_lower(pairing_.code));
}

void AgentState::rotate_pairing_code() {
  std::lock_guard lock(pairing_mu_);
  rotate_locked(clock_.now());
}

Result<PairResult> AgentState::pair(std::string_view code, const CapabilitySet& capabilities,
                                    const std::string& origin) {
  {
    std::lock_guard lock(pairing_mu_);
    const SteadyTime now = clock_.now();
    auto& failures = pairing_.failures;
    while (!failures.empty() &&
           std::chrono::floor<std::chrono::seconds>(now - failures.front()) >= kFailureWindow)
      failures.pop_front();
    if (failures.size() >= kMaxFailures) return fail(ErrorCode::pairing_rate_limited);
    if (now >= pairing_.expires_at || !pairing_.usable) {
      rotate_locked(now);
      return fail(ErrorCode::pairing_expired);
    }
    std::array<std::uint8_t, 16> given{};
    if (!hex_decode(code, given)) {
      failures.push_back(now);
      return fail(ErrorCode::pairing_invalid);
    }
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) diff |= given[i] ^ pairing_.code[i];
    if (diff != 0) {
      failures.push_back(now);
      return fail(ErrorCode::pairing_invalid);
    }
    rotate_locked(now);  // a code pairs one session only
  }

  std::vector<std::shared_ptr<TraceEntry>> ended_traces;
  std::vector<CancelToken> ended_ops;
  PairResult result;
  bool busy = false;
  {
    std::lock_guard lock(sessions_mu_);
    const SteadyTime now = clock_.now();
    remove_expired_sessions_locked(now, ended_traces, ended_ops);
    std::optional<SessionKey> key;
    // A failed draw, or a source that keeps repeating itself, gives no token: "busy".
    for (int draw = 0; !key && draw < kMaxTokenDraws && sessions_.size() < kMaxSessions; ++draw) {
      std::array<std::uint8_t, 32> raw{};
      if (!random_(raw)) break;
      result.token = base64url_encode(raw);
      if (auto digest = sha256(result.token); !sessions_.contains(digest)) key = digest;
    }
    if (!key) {
      busy = true;
      result.token.clear();
    } else {
      Session session;
      session.origin = origin;
      session.expires_at = now + kSessionLifetime;
      session.capabilities = capabilities;
      sessions_.emplace(*key, std::move(session));
      result.capabilities = capabilities;
      result.expires_at = clock_.wall() + kSessionLifetime;
    }
  }
  for (auto& t : ended_ops) t.cancel();
  for (auto& t : ended_traces) t->release();
  if (busy) return fail(ErrorCode::busy);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Sessions

void AgentState::end_session_locked(std::map<SessionKey, Session>::iterator it,
                                    std::vector<std::shared_ptr<TraceEntry>>& traces,
                                    std::vector<CancelToken>& tokens) {
  for (auto& [id, token] : it->second.operations) tokens.push_back(token);
  for (auto& [id, trace] : it->second.traces) traces.push_back(trace);
  sessions_.erase(it);
}

void AgentState::remove_expired_sessions_locked(SteadyTime now, std::vector<std::shared_ptr<TraceEntry>>& traces,
                                                std::vector<CancelToken>& tokens) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (it->second.expires_at <= now) end_session_locked(it, traces, tokens);
    it = next;
  }
}

Result<BearerResult> AgentState::check_bearer(std::string_view authorization, std::string_view origin,
                                              std::optional<Capability> required) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() != kScheme.size() + 43 || !authorization.starts_with(kScheme))
    return fail(ErrorCode::unauthorized);
  std::string_view token = authorization.substr(kScheme.size());
  if (std::ranges::any_of(token, is_token_space)) return fail(ErrorCode::unauthorized);
  const SessionKey key = sha256(token);

  std::vector<std::shared_ptr<TraceEntry>> ended_traces;
  std::vector<CancelToken> ended_ops;
  Result<BearerResult> result = fail(ErrorCode::unauthorized);
  bool expired = false;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      if (clock_.now() >= it->second.expires_at) {
        end_session_locked(it, ended_traces, ended_ops);
        expired = true;
      } else if (it->second.origin != origin) {
        result = fail(ErrorCode::forbidden);
      } else if (required && !has(it->second.capabilities, *required)) {
        result = fail(ErrorCode::forbidden);
      } else {
        result = BearerResult{key, it->second.origin, it->second.capabilities};
      }
    }
  }
  for (auto& t : ended_ops) t.cancel();
  for (auto& t : ended_traces) t->release();
  if (expired) drop_pending_of(key);
  return result;
}

Result<OperationGuard> AgentState::register_operation(const SessionKey& key, const Uuid& id, CancelToken handle) {
  Result<OperationGuard> out = fail(ErrorCode::unauthorized);
  bool cancel_now = true;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      auto& session = it->second;
      const SteadyTime now = clock_.now();
      std::erase_if(session.cancel_marks, [&](const auto& m) { return now - m.second >= kCancelMarkLifetime; });
      if (session.cancel_marks.erase(id)) {
        out = fail(ErrorCode::cancelled);
      } else if (session.operations.contains(id)) {
        out = fail(ErrorCode::invalid_request);
      } else {
        session.operations.emplace(id, handle);
        out = OperationGuard(this, key, id, handle);
        cancel_now = false;
      }
    }
  }
  if (cancel_now) handle.cancel();  // a refused registration leaves its work cancelled
  return out;
}

void AgentState::unregister_operation(const SessionKey& key, const Uuid& id, const CancelToken& token) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  auto op = it->second.operations.find(id);
  if (op != it->second.operations.end() && op->second == token) it->second.operations.erase(op);
}

Result<void> AgentState::cancel_operation(const SessionKey& key, const Uuid& id) {
  std::optional<CancelToken> running;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return fail(ErrorCode::unauthorized);
    auto& session = it->second;
    if (auto op = session.operations.find(id); op != session.operations.end()) {
      running = op->second;
    } else {
      const SteadyTime now = clock_.now();
      std::erase_if(session.cancel_marks, [&](const auto& m) { return now - m.second >= kCancelMarkLifetime; });
      if (!session.cancel_marks.contains(id) && session.cancel_marks.size() >= kMaxCancelMarks) {
        auto oldest = std::ranges::min_element(session.cancel_marks, {}, [](const auto& m) { return m.second; });
        session.cancel_marks.erase(oldest);
      }
      session.cancel_marks[id] = now;
    }
  }
  if (running) running->cancel();
  return {};
}

Result<std::shared_ptr<TraceEntry>> AgentState::find_trace(const SessionKey& key, const Uuid& id) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return fail(ErrorCode::unauthorized);
  auto trace = it->second.traces.find(id);
  if (trace == it->second.traces.end()) return fail(ErrorCode::not_found);
  return trace->second;
}

void AgentState::remove_trace(const SessionKey& key, const Uuid& id) {
  std::shared_ptr<TraceEntry> removed;  // dropped after the lock
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  auto& session = it->second;
  if (auto trace = session.traces.find(id); trace != session.traces.end()) {
    removed = std::move(trace->second);
    session.traces.erase(trace);
    session.operations.erase(id);
    std::erase(session.trace_order, id);
  }
}

void AgentState::revoke_session(const SessionKey& key) {
  std::vector<std::shared_ptr<TraceEntry>> ended_traces;
  std::vector<CancelToken> ended_ops;
  {
    std::lock_guard lock(sessions_mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) end_session_locked(it, ended_traces, ended_ops);
  }
  for (auto& t : ended_ops) t.cancel();
  for (auto& t : ended_traces) t->release();
  drop_pending_of(key);
}

void AgentState::revoke_all() {
  std::vector<std::shared_ptr<TraceEntry>> ended_traces;
  std::vector<CancelToken> ended_ops;
  {
    std::lock_guard lock(sessions_mu_);
    while (!sessions_.empty()) end_session_locked(sessions_.begin(), ended_traces, ended_ops);
  }
  for (auto& t : ended_ops) t.cancel();
  for (auto& t : ended_traces) t->release();
  std::map<PendingKey, PendingStream> dropped;
  {
    std::lock_guard lock(pending_mu_);
    dropped.swap(pending_);
  }
}

std::size_t AgentState::session_count() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

// ---------------------------------------------------------------------------------------------
// Parked streams

void AgentState::drop_pending_of(const SessionKey& key) {
  std::vector<PendingStream> dropped;  // closed outside the lock
  std::lock_guard lock(pending_mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first.first == key) {
      dropped.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void AgentState::drop_expired_pending_locked(SteadyTime now, std::vector<PendingStream>& dropped) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.stored_at >= kPendingLifetime) {
      dropped.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void AgentState::put_pending_stream(const SessionKey& key, const Uuid& id, std::shared_ptr<void> response) {
  std::vector<PendingStream> dropped;
  std::lock_guard lock(pending_mu_);
  const SteadyTime now = clock_.now();
  drop_expired_pending_locked(now, dropped);
  while (pending_.size() >= kMaxPending) {
    auto oldest = std::ranges::min_element(pending_, {}, [](const auto& e) { return e.second.stored_at; });
    dropped.push_back(std::move(oldest->second));
    pending_.erase(oldest);
  }
  if (auto existing = pending_.find({key, id}); existing != pending_.end()) {
    dropped.push_back(std::move(existing->second));
    pending_.erase(existing);
  }
  pending_.emplace(PendingKey{key, id}, PendingStream{std::move(response), now});
}

Result<PendingStream> AgentState::take_pending_stream(const SessionKey& key, const Uuid& id) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find({key, id});
  if (it == pending_.end()) return fail(ErrorCode::not_found);
  PendingStream entry = std::move(it->second);
  pending_.erase(it);
  if (clock_.now() - entry.stored_at >= kPendingLifetime) return fail(ErrorCode::not_found);
  return entry;
}

// ---------------------------------------------------------------------------------------------
// Maintenance

void AgentState::maintenance_tick() {
  {
    std::lock_guard lock(pairing_mu_);
    const SteadyTime now = clock_.now();
    if (now >= pairing_.expires_at) rotate_locked(now);
  }
  std::vector<std::shared_ptr<TraceEntry>> ended_traces;
  std::vector<CancelToken> ended_ops;
  std::vector<SessionKey> ended_keys;
  {
    std::lock_guard lock(sessions_mu_);
    const SteadyTime now = clock_.now();
    for (const auto& [key, s] : sessions_)
      if (s.expires_at <= now) ended_keys.push_back(key);
    remove_expired_sessions_locked(now, ended_traces, ended_ops);
  }
  for (auto& t : ended_ops) t.cancel();
  for (auto& t : ended_traces) t->release();
  for (const auto& key : ended_keys) drop_pending_of(key);
  std::vector<PendingStream> dropped;
  {
    std::lock_guard lock(pending_mu_);
    drop_expired_pending_locked(clock_.now(), dropped);
  }
}

void AgentState::put_ws_session(const SessionKey& key, const Uuid& id, WsCommands commands) {
  std::lock_guard lock(ws_mu_);
  ws_sessions_[{key, id}] = std::move(commands);
}

AgentState::WsCommands AgentState::find_ws_session(const SessionKey& key, const Uuid& id) {
  std::lock_guard lock(ws_mu_);
  auto it = ws_sessions_.find({key, id});
  return it == ws_sessions_.end() ? nullptr : it->second;
}

void AgentState::remove_ws_session(const SessionKey& key, const Uuid& id, const WsCommands& commands) {
  std::lock_guard lock(ws_mu_);
  if (auto it = ws_sessions_.find({key, id}); it != ws_sessions_.end() && it->second == commands) ws_sessions_.erase(it);
}

}  // namespace qf
