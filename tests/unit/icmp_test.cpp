#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "icmp/mtu.hpp"
#include "icmp/names.hpp"
#include "icmp/request.hpp"
#include "icmp/stats.hpp"
#include "icmp/trace.hpp"

namespace qf::icmp {
namespace {

using namespace std::chrono_literals;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

constexpr std::uint8_t kReply = 0, kExpired = 1, kUnreachable = 4, kTimeout = 8;

TEST(HopStats, WelfordJitterAndRows) {
  // Round trips 10, 20, (timeout), 40 ms from the destination.
  HopStats hop;
  const IpAddress target = ip("10.0.0.9");
  EXPECT_TRUE(apply_probe(hop, target, kReply, 10, target, true));   // new address: look it up
  EXPECT_FALSE(apply_probe(hop, target, kReply, 20, target, true));  // same address: no lookup
  EXPECT_FALSE(apply_probe(hop, std::nullopt, kTimeout, 0, target, true));
  EXPECT_FALSE(apply_probe(hop, target, kReply, 40, target, false));
  EXPECT_EQ(hop.sent, 4u);
  EXPECT_EQ(hop.received, 3u);
  EXPECT_TRUE(hop.reached);
  // jitter: 0, then (|20 - 10| - 0) / 2 = 5, then 5 + (|40 - 20| - 5) / 3 = 10
  EXPECT_DOUBLE_EQ(hop.jitter, 10.0);
  const OrderedJson row = hop_row(3, hop);
  EXPECT_EQ(row.dump(),
            R"({"hop":3,"address":"10.0.0.9","name":null,"sent":4,"received":3,"lossPercent":25,"lastMs":40,)"
            R"("bestMs":10,"avgMs":23,"worstMs":40,"stdevMs":15.3,"jitterMs":10.0,"status":"echo_reply"})");

  // One answer: deviation and jitter unknown, the average is the answer; a timeout shows its
  // status and keeps the address.
  HopStats single;
  apply_probe(single, ip("10.0.0.1"), kExpired, 7, target, false);
  apply_probe(single, std::nullopt, kTimeout, 0, target, false);
  EXPECT_EQ(hop_row(1, single).dump(),
            R"({"hop":1,"address":"10.0.0.1","name":null,"sent":2,"received":1,"lossPercent":50,"lastMs":7,)"
            R"("bestMs":7,"avgMs":7,"worstMs":7,"stdevMs":null,"jitterMs":null,"status":"timeout"})");
  // A new address drops the old name.
  single.name = "r1.example";
  apply_probe(single, ip("10.0.0.2"), kExpired, 7, target, false);
  EXPECT_FALSE(single.name);
}

TEST(HopStats, LossRoundingAndSaturation) {
  struct Case {
    std::uint32_t sent, received, loss;
  };
  for (const auto& c : {Case{0, 0, 0}, Case{3, 2, 34}, Case{3, 3, 0}, Case{3, 0, 100}, Case{7, 1, 86},
                        Case{UINT32_MAX, UINT32_MAX - 1, 1}})
    EXPECT_EQ(loss_percent(c.sent, c.received), c.loss) << c.sent << "/" << c.received;

  HopStats hop;
  hop.sent = hop.received = UINT32_MAX;
  hop.rtt_sum = UINT64_MAX - 1;
  hop.last = 5;
  apply_probe(hop, std::nullopt, kExpired, 9, ip("10.0.0.9"), false);
  EXPECT_EQ(hop.sent, UINT32_MAX);
  EXPECT_EQ(hop.received, UINT32_MAX);
  EXPECT_EQ(hop.rtt_sum, UINT64_MAX);

  // Halves round away from zero; non-finite values are not shown.
  HopStats shown;
  shown.received = 2;
  shown.m2 = 0.0225 * 1;  // sqrt = 0.15 → 0.2 (within double precision of a half)
  shown.jitter = 0.25;
  EXPECT_EQ(shown_jitter(shown), 0.3);
  shown.jitter = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(shown_jitter(shown));
  shown.m2 = -1;
  EXPECT_FALSE(shown_stdev(shown));
}

TEST(HopStats, PathLength) {
  const IpAddress target = ip("10.0.3.3");
  const auto hops_of = [&](std::vector<std::optional<const char*>> replies) {
    std::vector<HopStats> hops(replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i)
      if (replies[i])
        apply_probe(hops[i], **replies[i] ? std::optional(ip(*replies[i])) : std::nullopt,
                    **replies[i] && ip(*replies[i]) == target ? kReply : kUnreachable, 1, target, false);
    return hops;
  };
  struct Case {
    std::vector<std::optional<const char*>> replies;  // nullopt: not probed yet; "": timeout
    std::uint32_t length;
  };
  const std::vector<Case> cases = {
      {{"10.0.1.1", "10.0.2.1", "10.0.3.3", "10.0.3.3", std::nullopt}, 3},     // the echo reply
      {{"10.0.1.1", "10.0.2.1", "10.0.2.1", "10.0.2.1", "10.0.2.1"}, 2},        // the last router repeats
      {{"10.0.1.1", "10.0.2.1", "10.0.2.1", std::nullopt, "10.0.2.1"}, 5},      // a gap stops the run
      {{"10.0.1.1", "10.0.2.1", "", "", ""}, 5},                                // timeouts hold no address
      {{"10.0.1.1", "0.0.0.0", "0.0.0.0"}, 3},                                  // the unspecified address
      {{"10.0.1.1"}, 1},
      {{std::nullopt, std::nullopt}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(path_length(hops_of(c.replies)), c.length);

  // Rows stop at the path length and drop trailing unprobed hops.
  auto hops = hops_of({"10.0.1.1", std::nullopt, "10.0.2.1", std::nullopt, std::nullopt});
  EXPECT_EQ(shown_rows(hops, 5), 3u);
  EXPECT_EQ(shown_rows(hops, 2), 1u);
}

TEST(HopNames, KnownNamesRunningAndWaitingLookups) {
  HopNames names;
  const IpAddress a = ip("10.0.0.1"), b = ip("10.0.0.2"), c = ip("10.0.0.3"), d = ip("10.0.0.4");
  EXPECT_TRUE(names.ask(0, a));
  EXPECT_TRUE(names.ask(1, b));
  EXPECT_EQ(names.next()->address, a);
  EXPECT_EQ(names.next()->address, b);
  // Two run: the next waits, and a newer address of its hop takes its place.
  EXPECT_FALSE(names.ask(2, c));
  EXPECT_FALSE(names.ask(2, d));
  EXPECT_EQ(names.waiting(), 1u);
  EXPECT_FALSE(names.next());
  names.done(a, "a.example");
  EXPECT_EQ(*names.known(a), "a.example");
  const auto job = names.next();
  EXPECT_EQ(job->hop, 2u);
  EXPECT_EQ(job->address, d);
  // An address already being looked up is not looked up twice; its answer (none) is learnt too.
  names.done(d, std::nullopt);
  EXPECT_TRUE(names.ask(3, b));
  EXPECT_FALSE(names.next());
  EXPECT_EQ(names.waiting(), 0u);
  names.done(b, std::nullopt);
  ASSERT_NE(names.known(b), nullptr);
  EXPECT_FALSE(*names.known(b));
  EXPECT_EQ(names.known(c), nullptr);
  EXPECT_EQ(names.running(), 0u);

  // The oldest names make room.
  for (std::size_t i = 0; i < kKnownNames; ++i)
    names.done(IpAddress::v4_from(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)), "x");
  EXPECT_EQ(names.known(a), nullptr);
  EXPECT_NE(names.known(IpAddress::v4_from(10, 1, 0, 0)), nullptr);

  // A stopped trace starts nothing more.
  names.ask(4, c);
  names.stop();
  EXPECT_FALSE(names.ask(5, c));
  EXPECT_FALSE(names.next());
}

// A client with many addresses to look up, counting its lookups.
struct ManyNames : NameClient {
  std::mutex mu;
  HopNames names;
  std::size_t answered = 0;
  std::optional<NameJob> next_lookup() override {
    std::lock_guard lock(mu);
    return names.next();
  }
  void lookup_done(const NameJob& job, std::optional<std::string> name) override {
    std::lock_guard lock(mu);
    names.done(job.address, std::move(name));
    ++answered;
  }
};

TEST(NameLookups, BoundedPerClientAndInAll) {
  // A resolver that answers only when the test lets it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::size_t running = 0, most = 0;
  NameLookups lookups(3, [&](const IpAddress&) -> std::optional<std::string> {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
    return "name";
  });
  constexpr std::size_t kClients = 3, kHops = 20;
  std::vector<std::shared_ptr<ManyNames>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_shared<ManyNames>());
    for (std::size_t hop = 0; hop < kHops; ++hop) {
      bool start;
      {
        std::lock_guard lock(clients.back()->mu);
        start = clients.back()->names.ask(
            hop, IpAddress::v4_from(10, 0, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(hop)));
      }
      if (start) lookups.wake(clients.back());
    }
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running == 3; }));
  }
  std::this_thread::sleep_for(50ms);  // room for a lookup beyond the bounds to show
  EXPECT_EQ(lookups.threads(), 3u);
  for (auto& client : clients) {
    std::lock_guard lock(client->mu);
    EXPECT_LE(client->names.running(), kLookupsPerTrace);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, 3u);
    open = true;
  }
  cv.notify_all();
  // Every lookup runs in the end, and the threads end with the work.
  for (int i = 0; i < 500 && lookups.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lookups.threads(), 0u);
  for (auto& client : clients) {
    std::lock_guard lock(client->mu);
    EXPECT_EQ(client->answered, kHops);
  }
}

// A path whose MTU is `mtu` (0: no answers at all) for the search, counting probes.
struct FakePath {
  std::uint32_t mtu;
  std::uint32_t overhead;
  std::vector<std::uint32_t> sent;
  std::function<Fit(std::uint32_t)> unanswered;  // overrides the answer when it returns no_answer
  Fit operator()(std::uint32_t payload) {
    sent.push_back(payload);
    if (unanswered && unanswered(payload) == Fit::no_answer) return Fit::no_answer;
    if (mtu == 0) return Fit::no_answer;
    return payload + overhead <= mtu ? Fit::fits : Fit::too_big;
  }
};

TEST(MtuSearch, FindsBoundsAndGivesUp) {
  using Status = MtuOutcome::Status;
  struct Case {
    bool v6;
    std::uint32_t mtu;
    Status status;
    std::optional<std::uint32_t> found;
    std::size_t max_probes;
  };
  const Case cases[] = {
      {false, 1500, Status::found, 1500, 1},  {false, 1400, Status::found, 1400, 16},
      {false, 576, Status::found, 576, 16},   {false, 69, Status::found, 69, 16},
      {false, 60, Status::below_minimum, {}, 2}, {false, 0, Status::inconclusive, {}, 4},
      {true, 1500, Status::found, 1500, 1},   {true, 1400, Status::found, 1400, 16},
      {true, 1281, Status::found, 1281, 16},  {true, 1200, Status::below_minimum, {}, 2},
  };
  for (const auto& c : cases) {
    FakePath path{c.mtu, c.v6 ? 48u : 28u, {}, {}};
    const auto outcome = search_mtu(c.v6, std::ref(path), CancelToken());
    ASSERT_TRUE(outcome) << c.mtu;
    EXPECT_EQ(outcome->status, c.status) << c.mtu;
    EXPECT_EQ(outcome->mtu, c.found) << c.mtu;
    if (c.found) {
      EXPECT_EQ(*outcome->payload_bytes, *c.found - (c.v6 ? 48 : 28));
    }
    EXPECT_EQ(outcome->at_ceiling, c.found == 1500u);
    EXPECT_EQ(outcome->minimum_mtu, c.status == Status::below_minimum ? std::optional(c.v6 ? 1280u : 68u)
                                                                      : std::nullopt);
    EXPECT_LE(path.sent.size(), c.max_probes) << c.mtu;
  }

  // A lost answer in the halving is asked again once; two in a row give up.
  FakePath flaky{1400, 28, {}, {}};
  int losses = 0;
  flaky.unanswered = [&](std::uint32_t payload) { return payload == 756 && losses++ < 1 ? Fit::no_answer : Fit::fits; };
  EXPECT_EQ(search_mtu(false, std::ref(flaky), CancelToken())->mtu, 1400u);
  FakePath lost{1400, 28, {}, {}};
  lost.unanswered = [](std::uint32_t payload) { return payload == 756 ? Fit::no_answer : Fit::fits; };
  EXPECT_EQ(search_mtu(false, std::ref(lost), CancelToken())->status, Status::inconclusive);
  EXPECT_EQ(lost.sent, (std::vector<std::uint32_t>{1472, 40, 756, 756}));

  // Every halving probe lost once: the budget of 16 ends the search undecided.
  FakePath noisy{1400, 28, {}, {}};
  std::map<std::uint32_t, int> seen;
  noisy.unanswered = [&](std::uint32_t payload) {
    return payload != 1472 && payload != 40 && seen[payload]++ == 0 ? Fit::no_answer : Fit::fits;
  };
  EXPECT_EQ(search_mtu(false, std::ref(noisy), CancelToken())->status, Status::inconclusive);
  EXPECT_EQ(noisy.sent.size(), 16u);

  // The largest unanswered twice, the smallest passes: nothing can be said.
  FakePath silent_large{1500, 28, {}, {}};
  silent_large.unanswered = [](std::uint32_t payload) { return payload == 1472 ? Fit::no_answer : Fit::fits; };
  EXPECT_EQ(search_mtu(false, std::ref(silent_large), CancelToken())->status, Status::inconclusive);
  EXPECT_EQ(silent_large.sent, (std::vector<std::uint32_t>{1472, 1472, 40}));

  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(search_mtu(false, std::ref(silent_large), cancelled).error().code, ErrorCode::cancelled);
  EXPECT_EQ(search_mtu(false, [](std::uint32_t) { return Fit::cancelled; }, CancelToken()).error().code,
            ErrorCode::cancelled);
}

TEST(TraceRequest, Ranges) {
  const Json base = {{"id", "8C9F3E2A-1B4D-4E5F-A6B7-C8D9E0F1A2B3"},
                     {"target", "  example.test "},
                     {"intervalMs", 200},
                     {"payloadBytes", 0},
                     {"maxHops", 64},
                     {"timeoutMs", 30000},
                     {"resolveNames", false}};
  const auto ok = parse_trace_start(base);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->target, "example.test");
  EXPECT_FALSE(ok->source);
  struct Case {
    const char* member;
    Json value;
  };
  const Case bad[] = {
      {"intervalMs", 199}, {"intervalMs", 60001}, {"timeoutMs", 99},     {"timeoutMs", 30001},
      {"payloadBytes", 1473}, {"maxHops", 0},     {"maxHops", 65},       {"maxHops", 1.5},
      {"maxHops", -1},     {"target", "a b"},     {"target", "a/b"},     {"target", "a@b"},
      {"target", ""},      {"id", "not-a-uuid"},  {"resolveNames", 1},   {"extra", 1},
      {"sourceAddress", "10.0.0.1"},  // without an interface
      {"sourceAddress", std::string(65, '1')},
  };
  for (const auto& c : bad) {
    Json body = base;
    body[c.member] = c.value;
    if (std::string(c.member) == "sourceAddress" && c.value.get<std::string>().size() > 20)
      body["sourceInterface"] = "eth0";
    EXPECT_FALSE(parse_trace_start(body)) << c.member << " " << c.value.dump();
  }
  Json missing = base;
  missing.erase("resolveNames");
  EXPECT_FALSE(parse_trace_start(missing));
  Json empty_pair = base;
  empty_pair["sourceAddress"] = "";
  empty_pair["sourceInterface"] = "";
  EXPECT_FALSE(parse_trace_start(empty_pair)->source);
  Json limits = base;
  limits["intervalMs"] = 60000, limits["timeoutMs"] = 100, limits["payloadBytes"] = 1472, limits["maxHops"] = 1;
  EXPECT_TRUE(parse_trace_start(limits));
}

TEST(TraceRequest, SourceMatching) {
  std::vector<platform::InterfaceAddress> interfaces(2);
  interfaces[0].name = "eth0", interfaces[0].address = ip("10.0.0.2");
  interfaces[1].name = "eth0", interfaces[1].address = ip("fe80::2"), interfaces[1].scope_id = 3;
  EXPECT_EQ(match_source({"fe80::2", "eth0"}, true, interfaces)->address.scope_id, 3u);
  EXPECT_EQ(match_source({"10.0.0.2", "eth0"}, false, interfaces)->interface, "eth0");
  EXPECT_EQ(match_source({"10.0.0.2", "eth0"}, true, interfaces).error().code, ErrorCode::source_unavailable);
  EXPECT_EQ(match_source({"10.0.0.2", "eth1"}, false, interfaces).error().code, ErrorCode::source_unavailable);
  EXPECT_EQ(match_source({"10.0.0.2x", "eth0"}, false, interfaces).error().code, ErrorCode::invalid_request);
}

TEST(Trace, StopsItsThreadsPromptlyWhenCancelled) {
  // Traces the loopback address with a long probe interval: every hop answers at once, then
  // sleeps; the cancel must end every thread well within one sleep slice plus a probe.
  TraceConfig config;
  config.target = ip("127.0.0.1");
  config.target_input = "127.0.0.1";
  config.interval = 60s;
  config.timeout = 1s;
  config.max_hops = 4;
  auto trace = std::make_shared<TraceSession>(config, CancelToken());
  ASSERT_TRUE(trace->start());
  // Hop threads start together: wait until the first hop's answer has settled the path length.
  auto settled = [](const Json& s) {
    return !s["hops"].empty() && !s["hops"][0]["status"].is_null() &&
           (s["hops"].size() == 1 || s["hops"][0]["status"] == "general_failure");
  };
  for (int i = 0; i < 200 && !settled(trace->snapshot()); ++i) std::this_thread::sleep_for(5ms);
  const auto snapshot = trace->snapshot();
  if (snapshot["hops"].empty() || snapshot["hops"][0]["status"] == "general_failure")
    GTEST_SKIP() << "this user may open no ICMP socket";
  // The loopback address answers the first hop, so the path is one hop long.
  EXPECT_EQ(snapshot["hops"].size(), 1u);
  EXPECT_EQ(snapshot["hops"][0]["status"], "echo_reply");
  const auto started = std::chrono::steady_clock::now();
  trace->release();
  EXPECT_TRUE(wait_for_trace_threads(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_TRUE(trace->finished());
  EXPECT_EQ(trace->snapshot()["state"], "idle");
}

}  // namespace
}  // namespace qf::icmp
