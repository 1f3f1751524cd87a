#include <algorithm>
#include <chrono>
#include <deque>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "state/state.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

class StateTest : public ::testing::Test {
 protected:
  AgentState::Settings settings() {
    AgentState::Settings s;
    s.port = 48732;
    s.allowed_origins = {"http://127.0.0.1:4321"};
    return s;
  }
  std::string code() { return state.pairing_updates().current(); }
  CapabilitySet caps(std::initializer_list<Capability> list) {
    CapabilitySet set;
    for (auto c : list) set.set(static_cast<std::size_t>(c));
    return set;
  }
  PairResult pair_ok(Capability c = Capability::http_request) {
    auto r = state.pair(code(), caps({c}), "http://127.0.0.1:4321");
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(PairResult{});
  }
  SessionKey key_of(const std::string& token) { return sha256(token); }

  ManualClock clock;
  BlockingPool pool{2};
  AgentState state{settings(), clock, pool};
  const Uuid id{1, 2, 3};
};

TEST_F(StateTest, CodeExpiresAfterFiveMinutesAndRotatesOnTheTick) {
  const std::string first = code();
  EXPECT_EQ(first.size(), 32u);
  clock.advance(299s);
  state.maintenance_tick();
  EXPECT_EQ(code(), first);
  clock.advance(1s);
  state.maintenance_tick();
  EXPECT_NE(code(), first);
}

TEST_F(StateTest, PairingAnExpiredCodeRotatesIt) {
  const std::string first = code();
  clock.advance(300s);
  auto r = state.pair(first, caps({Capability::dns_lookup}), "o");
  EXPECT_EQ(r.error().code, ErrorCode::pairing_expired);
  EXPECT_NE(code(), first);
}

TEST_F(StateTest, RateLimitCountsFailuresOfTheLastMinute) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(state.pair("00000000000000000000000000000000", caps({Capability::dns_lookup}), "o").error().code,
              ErrorCode::pairing_invalid);
    clock.advance(1s);
  }
  EXPECT_EQ(state.pair(code(), caps({Capability::dns_lookup}), "o").error().code, ErrorCode::pairing_rate_limited);
  // The first failure is 60 whole seconds old after 50 more seconds: one attempt is allowed again.
  clock.advance(50s);
  EXPECT_EQ(state.pair("zz", caps({Capability::dns_lookup}), "o").error().code, ErrorCode::pairing_invalid);
  EXPECT_EQ(state.pair(code(), caps({Capability::dns_lookup}), "o").error().code, ErrorCode::pairing_rate_limited);
  // A rotation forgets the failures.
  state.rotate_pairing_code();
  EXPECT_TRUE(state.pair(code(), caps({Capability::dns_lookup}), "o"));
}

TEST_F(StateTest, SuccessSpendsTheCodeAndTokensAreWellFormed) {
  const std::string used = code();
  auto paired = pair_ok();
  EXPECT_EQ(paired.token.size(), 43u);
  EXPECT_EQ(paired.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(paired.expires_at, clock.wall() + 8h);
  EXPECT_NE(code(), used);
  EXPECT_EQ(state.pair(used, caps({Capability::dns_lookup}), "o").error().code, ErrorCode::pairing_invalid);
}

TEST_F(StateTest, ThirtyTwoSessionsAtMostUntilOneExpires) {
  for (int i = 0; i < 32; ++i) pair_ok();
  const std::string c = code();
  EXPECT_EQ(state.pair(c, caps({Capability::dns_lookup}), "o").error().code, ErrorCode::busy);
  EXPECT_NE(code(), c);  // spent anyway
  clock.advance(8h);
  state.rotate_pairing_code();  // the pairing itself removes the expired sessions
  EXPECT_TRUE(state.pair(code(), caps({Capability::dns_lookup}), "o"));
  EXPECT_EQ(state.session_count(), 1u);
}

TEST_F(StateTest, BearerCheck) {
  auto paired = pair_ok(Capability::dns_lookup);
  const std::string header = "Bearer " + paired.token;
  const std::string origin = "http://127.0.0.1:4321";
  EXPECT_TRUE(state.check_bearer(header, origin, Capability::dns_lookup));
  EXPECT_TRUE(state.check_bearer(header, origin, std::nullopt));
  EXPECT_EQ(state.check_bearer(header, origin, Capability::tcp_connect).error().code, ErrorCode::forbidden);
  EXPECT_EQ(state.check_bearer(header, "https://other", Capability::dns_lookup).error().code, ErrorCode::forbidden);
  for (std::string bad : {"bearer " + paired.token, "Bearer  " + paired.token.substr(1), "Bearer " + paired.token + "x",
                          "Bearer " + paired.token.substr(0, 42) + " ", "Bearer " + std::string(43, 'A')})
    EXPECT_EQ(state.check_bearer(bad, origin, std::nullopt).error().code, ErrorCode::unauthorized) << bad;
  // Eight hours later the token is refused and its session removed.
  clock.advance(8h);
  EXPECT_EQ(state.check_bearer(header, origin, std::nullopt).error().code, ErrorCode::unauthorized);
  EXPECT_EQ(state.session_count(), 0u);
}

TEST_F(StateTest, OperationsRegisterOnceAndCancelWhileRunning) {
  auto key = key_of(pair_ok().token);
  CancelToken running;
  auto guard = state.register_operation(key, id, running);
  ASSERT_TRUE(guard);
  CancelToken second;
  EXPECT_EQ(state.register_operation(key, id, second).error().code, ErrorCode::invalid_request);
  EXPECT_TRUE(second.cancelled());  // a refused registration leaves its work cancelled
  EXPECT_TRUE(state.cancel_operation(key, id));
  EXPECT_TRUE(running.cancelled());
  *guard = OperationGuard();  // ends the operation
  EXPECT_TRUE(state.register_operation(key, id, CancelToken()));
  EXPECT_EQ(state.register_operation(SessionKey{}, id, CancelToken()).error().code, ErrorCode::unauthorized);
  EXPECT_EQ(state.cancel_operation(SessionKey{}, id).error().code, ErrorCode::unauthorized);
}

TEST_F(StateTest, EarlyCancelMarksLastFiveMinutes) {
  auto key = key_of(pair_ok().token);
  ASSERT_TRUE(state.cancel_operation(key, id));
  CancelToken t;
  EXPECT_EQ(state.register_operation(key, id, t).error().code, ErrorCode::cancelled);
  EXPECT_TRUE(t.cancelled());
  // A mark is used once.
  EXPECT_TRUE(state.register_operation(key, id, CancelToken()));

  const Uuid other{9};
  ASSERT_TRUE(state.cancel_operation(key, other));
  clock.advance(300s);
  EXPECT_TRUE(state.register_operation(key, other, CancelToken()));
}

TEST_F(StateTest, The257thMarkEvictsTheOldest) {
  auto key = key_of(pair_ok().token);
  for (std::uint8_t i = 0; i < 255; ++i) {
    ASSERT_TRUE(state.cancel_operation(key, Uuid{i, 1}));
    clock.advance(1ms);
  }
  ASSERT_TRUE(state.cancel_operation(key, Uuid{255, 1}));
  clock.advance(1ms);
  ASSERT_TRUE(state.cancel_operation(key, Uuid{0, 2}));  // the 257th
  EXPECT_TRUE(state.register_operation(key, Uuid{0, 1}, CancelToken()));  // evicted
  EXPECT_EQ(state.register_operation(key, Uuid{1, 1}, CancelToken()).error().code, ErrorCode::cancelled);
  EXPECT_EQ(state.register_operation(key, Uuid{0, 2}, CancelToken()).error().code, ErrorCode::cancelled);
}

TEST_F(StateTest, EndingASessionCancelsItsOperations) {
  auto a = key_of(pair_ok().token);
  CancelToken op;
  auto guard = state.register_operation(a, id, op);
  state.revoke_session(a);
  EXPECT_TRUE(op.cancelled());
  guard = fail(ErrorCode::busy);  // dropping the guard after the session is gone is harmless

  auto b = key_of(pair_ok().token);
  CancelToken op2;
  auto guard2 = state.register_operation(b, id, op2);
  clock.advance(8h);
  state.maintenance_tick();
  EXPECT_TRUE(op2.cancelled());
  EXPECT_EQ(state.session_count(), 0u);
}

TEST_F(StateTest, PoolsRefuseWhenFullAndFreeOnRelease) {
  std::vector<SlotGuard> held;
  for (int i = 0; i < 16; ++i) held.push_back(*state.try_acquire_slot(Pool::stream_sessions));
  EXPECT_EQ(state.try_acquire_slot(Pool::stream_sessions).error().code, ErrorCode::busy);
  EXPECT_TRUE(state.try_acquire_slot(Pool::http_requests));  // pools are independent
  held.pop_back();
  EXPECT_TRUE(state.try_acquire_slot(Pool::stream_sessions));
  for (auto [pool, size] : {std::pair{Pool::dns_lookups, 8}, {Pool::tcp_connects, 4}, {Pool::scans, 4}})
    EXPECT_EQ(pool_size(pool), size);
}

struct FakeTrace : TraceEntry {
  bool done = false;
  bool released = false;
  bool finished() const override { return done; }
  void release() override { released = true; }
};

TEST_F(StateTest, AtMostTwoIcmpOperations) {
  auto key = key_of(pair_ok().token);
  auto t1 = std::make_shared<FakeTrace>();
  ASSERT_TRUE(state.try_start_trace(key, Uuid{1}, t1, CancelToken()));
  auto mtu = state.try_start_mtu_search();
  ASSERT_TRUE(mtu);
  EXPECT_EQ(state.try_start_trace(key, Uuid{2}, std::make_shared<FakeTrace>(), CancelToken()).error().code, ErrorCode::busy);
  EXPECT_EQ(state.try_start_mtu_search().error().code, ErrorCode::busy);
  t1->done = true;  // a finished trace no longer counts
  EXPECT_TRUE(state.try_start_trace(key, Uuid{2}, std::make_shared<FakeTrace>(), CancelToken()));
  EXPECT_TRUE(state.find_trace(key, Uuid{1}));
  EXPECT_EQ(state.find_trace(key, Uuid{7}).error().code, ErrorCode::not_found);
  state.revoke_session(key);
  EXPECT_TRUE(t1->released);
}

TEST_F(StateTest, TraceRegistrationKeepsEightTracesAndHonoursEarlyCancels) {
  auto key = key_of(pair_ok().token);
  std::vector<std::shared_ptr<FakeTrace>> traces;
  for (std::uint8_t i = 1; i <= 8; ++i) {
    traces.push_back(std::make_shared<FakeTrace>());
    traces.back()->done = true;  // finished traces do not count against the two running
    ASSERT_TRUE(state.try_start_trace(key, Uuid{i}, traces.back(), CancelToken()));
  }
  EXPECT_EQ(state.try_start_trace(key, Uuid{3}, std::make_shared<FakeTrace>(), CancelToken()).error().code,
            ErrorCode::invalid_request);
  for (auto& t : traces) t->done = false;
  traces[0]->done = traces[1]->done = traces[2]->done = traces[3]->done = traces[4]->done = traces[5]->done = true;
  traces[7]->done = true;
  // The ninth evicts the oldest finished trace (id 1); the running ones stay.
  CancelToken ninth;
  ASSERT_TRUE(state.try_start_trace(key, Uuid{9}, std::make_shared<FakeTrace>(), ninth));
  EXPECT_EQ(state.find_trace(key, Uuid{1}).error().code, ErrorCode::not_found);
  EXPECT_TRUE(state.find_trace(key, Uuid{2}));
  // Cancelling the operation reaches the trace's token.
  ASSERT_TRUE(state.cancel_operation(key, Uuid{9}));
  EXPECT_TRUE(ninth.cancelled());
  // A cancel that arrives first refuses the start and cancels its token.
  ASSERT_TRUE(state.cancel_operation(key, Uuid{20}));
  CancelToken early;
  traces[6]->done = true;
  EXPECT_EQ(state.try_start_trace(key, Uuid{20}, std::make_shared<FakeTrace>(), early).error().code,
            ErrorCode::cancelled);
  EXPECT_TRUE(early.cancelled());
}

TEST_F(StateTest, ATraceCannotTakeTheIdOfARunningOperation) {
  auto key = key_of(pair_ok().token);
  CancelToken scan;
  auto guard = state.register_operation(key, id, scan);
  ASSERT_TRUE(guard);
  CancelToken trace;
  EXPECT_EQ(state.try_start_trace(key, id, std::make_shared<FakeTrace>(), trace).error().code,
            ErrorCode::invalid_request);
  EXPECT_TRUE(trace.cancelled());  // the refused trace never runs
  EXPECT_EQ(state.find_trace(key, id).error().code, ErrorCode::not_found);
  // The running operation keeps its registration: a cancel still reaches it.
  ASSERT_TRUE(state.cancel_operation(key, id));
  EXPECT_TRUE(scan.cancelled());
}

TEST_F(StateTest, PendingStreamsExpireAndTheNinthEvictsTheOldest) {
  auto key = key_of(pair_ok().token);
  std::weak_ptr<void> first;
  for (std::uint8_t i = 0; i < 9; ++i) {
    auto response = std::make_shared<int>(i);
    if (i == 0) first = response;
    state.put_pending_stream(key, Uuid{i}, response);
    clock.advance(1s);
  }
  EXPECT_TRUE(first.expired());  // closed when evicted
  EXPECT_EQ(state.take_pending_stream(key, Uuid{0}).error().code, ErrorCode::not_found);
  EXPECT_TRUE(state.take_pending_stream(key, Uuid{1}));
  EXPECT_EQ(state.take_pending_stream(key, Uuid{1}).error().code, ErrorCode::not_found);  // taken once
  clock.advance(23s);  // Uuid{2} was stored 30 s ago
  EXPECT_EQ(state.take_pending_stream(key, Uuid{2}).error().code, ErrorCode::not_found);
  EXPECT_TRUE(state.take_pending_stream(key, Uuid{8}));
  state.revoke_session(key);
  EXPECT_EQ(state.take_pending_stream(key, Uuid{7}).error().code, ErrorCode::not_found);
}

// A random source with scripted outcomes: each draw takes the next one (true when none is left).
struct ScriptedRandom {
  std::deque<bool> outcomes;
  bool repeat = false;  // successful draws all give the same bytes
  std::uint8_t next = 1;
  bool draw(std::span<std::uint8_t> out) {
    bool ok = outcomes.empty() || outcomes.front();
    if (!outcomes.empty()) outcomes.pop_front();
    std::ranges::fill(out, !ok ? 0xAA : repeat ? 7 : next++);  // a failed draw leaves junk behind
    return ok;
  }
};

TEST(StateRandomTest, FailedDrawsFailClosed) {
  ManualClock clock;
  BlockingPool pool{1};
  ScriptedRandom source{.outcomes = {false, false, false}};
  AgentState::Settings settings;
  settings.random = [&source](std::span<std::uint8_t> out) { return source.draw(out); };
  AgentState state{std::move(settings), clock, pool};
  const CapabilitySet caps{1};
  auto code = [&] { return state.pairing_updates().current(); };

  // The first draw failed: no code is shown or usable. A pairing attempt answers as for an
  // expired code, whatever it guesses, and its own new draws fail too.
  EXPECT_EQ(code(), "");
  for (const auto& guess : {std::string(32, 'a'), std::string(32, '0')})
    EXPECT_EQ(state.pair(guess, caps, "o").error().code, ErrorCode::pairing_expired);
  EXPECT_EQ(code(), "");

  // The next tick draws a code. Pairing with it spends it; a failed token draw then answers
  // busy and creates no session.
  state.maintenance_tick();
  std::string shown = code();
  ASSERT_EQ(shown.size(), 32u);
  source.outcomes = {true, false};
  EXPECT_EQ(state.pair(shown, caps, "o").error().code, ErrorCode::busy);
  EXPECT_EQ(state.session_count(), 0u);
  EXPECT_NE(code(), shown);

  // A source that keeps repeating itself gives one token, then busy instead of drawing for ever.
  source.repeat = true;
  EXPECT_TRUE(state.pair(code(), caps, "o"));
  EXPECT_EQ(state.pair(code(), caps, "o").error().code, ErrorCode::busy);
  EXPECT_EQ(state.session_count(), 1u);
}

TEST_F(StateTest, TargetCheckFollowsTheSwitch) {
  auto local = *IpAddress::parse("127.0.0.1");
  EXPECT_EQ(state.check_target(local, 80).error().code, ErrorCode::private_network_denied);
  state.set_allow_private(true);
  EXPECT_TRUE(state.check_target(local, 80));
  EXPECT_EQ(state.check_target(local, 48732).error().code, ErrorCode::target_denied);
}

}  // namespace
}  // namespace qf
