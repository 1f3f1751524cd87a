#include "scan/network_scan.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/utf8.hpp"
#include "platform/icmp_probe.hpp"
#include "platform/neighbours.hpp"
#include "platform/reverse_name.hpp"
#include "scan/connect_set.hpp"

namespace qf::scan {
namespace {

std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Answers of the blocking probes, handed back to the sweep thread.
class Mailbox {
 public:
  struct Message {
    std::size_t host = 0;
    bool echo = true;  // else a reverse name
    std::optional<std::uint32_t> rtt_ms;
    std::optional<std::string> name;
  };

  net::NativeSocket fd() const { return event_.handle(); }

  void post(Message message) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
    event_.signal();
  }

  std::vector<Message> take() {
    std::lock_guard lock(mu_);
    event_.drain();
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
  net::Wakeup event_;
};

struct HostProbe {
  // probing: echo and connects running; neighbour: waiting for the neighbour table; resolved:
  // the probes are done; naming: the reverse lookup runs; complete: ready to report.
  enum class Phase { probing, neighbour, resolved, naming, complete };
  HostFinding finding;
  SteadyTime started{};
  bool echo_done = false;
  std::size_t connects_left = 0;
  Phase phase = Phase::probing;
};

constexpr std::chrono::milliseconds kNeighbourPoll{10};
// How long past its timeout a host waits for answers that arrived in time but have not been
// taken in yet (platform::answers_known_until).
constexpr std::chrono::milliseconds kLongestTableLag{1500};

}  // namespace

bool Ipv4Network::contains(std::uint32_t address) const { return (address & mask_of(prefix)) == base; }

bool Ipv4Network::covers(const Ipv4Network& inner) const { return inner.prefix >= prefix && contains(inner.base); }

std::string Ipv4Network::to_string() const { return ipv4_address(base).to_string() + "/" + std::to_string(prefix); }

std::uint32_t ipv4_value(const IpAddress& a) {
  return std::uint32_t{a.bytes[0]} << 24 | std::uint32_t{a.bytes[1]} << 16 | std::uint32_t{a.bytes[2]} << 8 |
         a.bytes[3];
}

IpAddress ipv4_address(std::uint32_t v) {
  return IpAddress::v4_from(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
}

Result<Ipv4Network> parse_ipv4_network(std::string_view text) {
  text = trim_whitespace(text);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail(ErrorCode::invalid_request);
  const auto address = IpAddress::parse(text.substr(0, slash));
  if (!address || address->v6) return fail(ErrorCode::invalid_request);
  std::string_view digits = text.substr(slash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return fail(ErrorCode::invalid_request);
  int prefix = 0;
  for (char c : digits) {
    prefix = prefix * 10 + (c - '0');
    if (prefix > 255) return fail(ErrorCode::invalid_request);
  }
  if (prefix > 32) return fail(ErrorCode::invalid_request);
  if (prefix < kMinSweepPrefix) return fail(ErrorCode::network_too_large);
  return Ipv4Network{ipv4_value(*address) & mask_of(prefix), prefix};
}

std::vector<std::uint32_t> host_addresses(const Ipv4Network& network) {
  const std::uint64_t size = std::uint64_t{1} << (32 - network.prefix);
  std::vector<std::uint32_t> hosts;
  if (network.prefix >= 31) {
    for (std::uint64_t i = 0; i < size; ++i) hosts.push_back(network.base + static_cast<std::uint32_t>(i));
  } else {
    for (std::uint64_t i = 1; i + 1 < size; ++i) hosts.push_back(network.base + static_cast<std::uint32_t>(i));
  }
  return hosts;
}

Result<NetworkScanRequest> parse_network_scan_request(const Json& body) {
  ObjectReader reader(body);
  const auto id_text = reader.required<std::string>("id");
  const auto network_text = reader.required<std::string>("network");
  const Json* ports = reader.required_any("ports");
  const auto timeout_ms = reader.required<std::int64_t>("timeoutMs");
  const auto resolve_names = reader.required<bool>("resolveNames");
  if (ports && !ports->is_array()) reader.set_error();
  if (ports && ports->is_array())
    for (const Json& port : *ports)
      if (!port.is_number_integer()) reader.set_error();
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());

  NetworkScanRequest request;
  const auto id = parse_uuid(id_text);
  if (!id) return fail(ErrorCode::invalid_request);
  request.id = *id;
  auto network = parse_ipv4_network(network_text);
  if (!network) return std::unexpected(network.error());
  request.network = *network;
  if (ports->size() > kMaxSweepPorts) return fail(ErrorCode::invalid_request);
  for (const Json& port : *ports) {
    const auto value = port.is_number_unsigned() ? port.get<std::uint64_t>() : 0;
    if (value == 0 || value > 65535) return fail(ErrorCode::invalid_request);
    request.ports.push_back(static_cast<std::uint16_t>(value));
  }
  std::sort(request.ports.begin(), request.ports.end());
  request.ports.erase(std::unique(request.ports.begin(), request.ports.end()), request.ports.end());
  auto timeout = probe_timeout(timeout_ms);
  if (!timeout) return std::unexpected(timeout.error());
  request.timeout = *timeout;
  request.resolve_names = resolve_names;
  return request;
}

Ipv4Network LocalNetwork::network() const { return Ipv4Network{ipv4_value(address) & mask_of(prefix), prefix}; }

std::vector<LocalNetwork> local_networks(std::span<const platform::InterfaceAddress> interfaces) {
  std::vector<LocalNetwork> out;
  for (const auto& entry : interfaces) {
    if (entry.address.v6 || entry.address.bytes[0] == 127 || entry.prefix_length > 32) continue;
    out.push_back(LocalNetwork{entry.name, entry.address, entry.prefix_length});
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalNetwork& a, const LocalNetwork& b) {
    if (a.interface != b.interface) return a.interface < b.interface;
    return a.address.to_string() < b.address.to_string();
  });
  return out;
}

OrderedJson to_json(std::span<const LocalNetwork> networks) {
  OrderedJson list = OrderedJson::array();
  for (const auto& n : networks)
    list.push_back(OrderedJson{{"interface", n.interface},
                               {"address", n.address.to_string()},
                               {"network", n.network().to_string()},
                               {"prefix", n.prefix}});
  return OrderedJson{{"networks", std::move(list)}};
}

OrderedJson sweep_start_event(const Ipv4Network& network, std::size_t total) {
  return OrderedJson{{"type", "start"}, {"network", network.to_string()}, {"total", total}};
}

OrderedJson host_event(const HostFinding& host) {
  OrderedJson event{{"type", "host"}, {"address", host.address.to_string()}};
  if (host.name) event["name"] = *host.name;
  if (host.mac) event["mac"] = *host.mac;
  if (host.rtt_ms) event["rttMs"] = *host.rtt_ms;
  event["openPorts"] = host.open_ports;
  OrderedJson via = OrderedJson::array();
  if (host.rtt_ms) via.push_back("icmp");
  if (host.tcp) via.push_back("tcp");
  if (host.mac) via.push_back("arp");
  event["via"] = std::move(via);
  event["thisComputer"] = host.this_computer;
  return event;
}

OrderedJson sweep_progress_event(std::uint32_t done, std::uint32_t found) {
  return OrderedJson{{"type", "progress"}, {"done", done}, {"found", found}};
}

OrderedJson sweep_end_event(std::uint32_t done, std::uint32_t found, std::int64_t elapsed, bool stopped) {
  return OrderedJson{{"type", "end"}, {"done", done}, {"found", found}, {"elapsedMs", elapsed}, {"stopped", stopped}};
}

SweepProbes system_probes() {
  SweepProbes probes;
  probes.echo = [](const IpAddress& address, std::chrono::milliseconds timeout,
                   const CancelToken& cancel) -> std::optional<std::uint32_t> {
    auto socket = platform::IcmpSocket::open(false);
    if (!socket) return std::nullopt;
    platform::ProbeRequest request;
    request.destination = address;
    request.payload_bytes = 32;
    request.ttl = 64;
    request.dont_fragment = false;
    request.timeout = timeout;
    const auto result = socket->probe(request, cancel);
    if (!result || result->status != platform::IcmpStatus::echo_reply) return std::nullopt;
    if (result->address && !(*result->address == address)) return std::nullopt;
    return result->rtt_ms;
  };
  probes.reverse_name = platform::reverse_name;
  return probes;
}

void run_network_sweep(const NetworkScanRequest& request, std::span<const IpAddress> own_addresses,
                       const net::TargetCheck& check, const SweepProbes& probes, BlockingPool& pool,
                       const CancelToken& cancel, const EventSink& emit) {
  const SteadyTime start = std::chrono::steady_clock::now();
  const std::vector<std::uint32_t> hosts = host_addresses(request.network);
  if (!emit(sweep_start_event(request.network, hosts.size()))) return;

  // Probes still running on the pool stop when the sweep ends, however it ends.
  const CancelToken jobs = cancel.child();
  struct StopJobs {
    const CancelToken& token;
    ~StopJobs() { token.cancel(); }
  } stop_jobs{jobs};
  auto mailbox = std::make_shared<Mailbox>();
  net::CancelWaker waker(cancel);
  ConnectSet connects(waker);
  connects.watch(mailbox->fd());
  auto table = platform::NeighbourTable::open();
  // The latest reading of the neighbour table; an entry held from an earlier answer is checked
  // again when its host is asked, so only an answer to this sweep counts.
  std::map<std::uint32_t, platform::NeighbourEntry> neighbours;
  const auto read_neighbours = [&] {
    neighbours.clear();
    if (!table) return;
    if (auto entries = table->read())
      for (auto& entry : *entries) neighbours.insert_or_assign(ipv4_value(entry.address), std::move(entry));
  };
  read_neighbours();

  std::map<std::size_t, HostProbe> flying;
  std::uint32_t done = 0, found = 0;
  ProgressPacer pacer(start);
  std::size_t next = 0;
  SteadyTime next_table_read{};

  // Moves a host on as far as it can go; false when the listener has gone.
  auto settle = [&](std::size_t index) {
    HostProbe& host = flying.at(index);
    if (host.phase == HostProbe::Phase::probing && host.echo_done && host.connects_left == 0)
      host.phase = host.finding.this_computer ? HostProbe::Phase::resolved : HostProbe::Phase::neighbour;
    if (host.phase == HostProbe::Phase::resolved) {
      host.phase = HostProbe::Phase::complete;
      if (host.finding.found() && request.resolve_names) {
        const IpAddress address = host.finding.address;
        const bool queued = pool.submit([mailbox, index, address, lookup = probes.reverse_name, jobs] {
          mailbox->post({index, false, std::nullopt, jobs.cancelled() ? std::nullopt : lookup(address)});
        });
        if (queued) host.phase = HostProbe::Phase::naming;
      }
    }
    if (host.phase != HostProbe::Phase::complete) return true;
    ++done;
    bool listening = true;
    if (host.finding.found()) {
      ++found;
      listening = emit(host_event(host.finding));
    }
    flying.erase(index);
    if (listening && pacer.due(std::chrono::steady_clock::now())) listening = emit(sweep_progress_event(done, found));
    return listening;
  };

  std::vector<ConnectSet::Outcome> ended;
  bool stopped = false;
  for (;;) {
    if (cancel.cancelled()) {
      stopped = true;
      break;
    }
    while (flying.size() < kHostsInFlight && next < hosts.size()) {
      const std::size_t index = next++;
      const IpAddress address = ipv4_address(hosts[index]);
      if (auto allowed = check(address, 0); !allowed) {
        if (allowed.error().code != ErrorCode::target_denied) {
          jobs.cancel();
          emit(error_event(allowed.error()));
          return;
        }
        ++done;
        if (pacer.due(std::chrono::steady_clock::now()) && !emit(sweep_progress_event(done, found))) return;
        continue;
      }
      HostProbe& host = flying[index];
      host.started = std::chrono::steady_clock::now();
      host.finding.address = address;
      host.finding.this_computer =
          std::find(own_addresses.begin(), own_addresses.end(), address) != own_addresses.end();
      const auto timeout = request.timeout;
      host.echo_done = !pool.submit([mailbox, index, address, timeout, echo = probes.echo, jobs] {
        mailbox->post({index, true, echo(address, timeout, jobs), std::nullopt});
      });
      if (!host.finding.this_computer) {
        // (an entry in the reading means the table opened)
        if (auto held = neighbours.find(hosts[index]);
            held != neighbours.end() && platform::held_from_earlier(held->second))
          table->recheck(held->second);
        platform::prompt_resolution(address, timeout);
      }
      for (std::uint16_t port : request.ports)
        connects.start(address, port, host.started + timeout, std::uint64_t{index} << 16 | port);
      host.connects_left = request.ports.size();
      if (!settle(index)) return;
    }
    if (flying.empty() && next == hosts.size()) break;

    const bool reading_table =
        std::any_of(flying.begin(), flying.end(), [](const auto& f) { return f.second.phase == HostProbe::Phase::neighbour; });
    ended.clear();
    if (!connects.wait(ended, reading_table ? std::optional(next_table_read) : std::nullopt)) continue;

    std::vector<std::size_t> touched;
    for (const auto& outcome : ended) {
      const std::size_t index = outcome.tag >> 16;
      auto it = flying.find(index);
      if (it == flying.end()) continue;
      HostFinding& finding = it->second.finding;
      const PortStatus status = port_status(outcome.status, outcome.error);
      if (status == PortStatus::open) finding.open_ports.push_back(static_cast<std::uint16_t>(outcome.tag & 0xffff));
      if (status == PortStatus::open || status == PortStatus::closed) finding.tcp = true;
      --it->second.connects_left;
      touched.push_back(index);
    }
    for (auto& message : mailbox->take()) {
      auto it = flying.find(message.host);
      if (it == flying.end()) continue;
      if (message.echo) {
        it->second.finding.rtt_ms = message.rtt_ms;
        it->second.echo_done = true;
      } else {
        it->second.finding.name = std::move(message.name);
        it->second.phase = HostProbe::Phase::complete;
      }
      touched.push_back(message.host);
    }
    for (std::size_t index : touched) {
      if (!flying.contains(index)) continue;
      std::sort(flying.at(index).finding.open_ports.begin(), flying.at(index).finding.open_ports.end());
      if (!settle(index)) return;
    }

    // The neighbour table, read once for every host waiting on it.
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now < next_table_read) continue;
    std::vector<std::size_t> waiting;
    for (const auto& [index, host] : flying)
      if (host.phase == HostProbe::Phase::neighbour) waiting.push_back(index);
    if (waiting.empty()) continue;
    next_table_read = now + kNeighbourPoll;
    read_neighbours();
    const SteadyTime read_at = std::chrono::steady_clock::now();
    for (std::size_t index : waiting) {
      HostProbe& host = flying.at(index);
      std::optional<platform::MacAddress> mac;
      if (auto it = neighbours.find(ipv4_value(host.finding.address)); it != neighbours.end())
        mac = platform::answered_mac(
            it->second, std::chrono::duration_cast<std::chrono::milliseconds>(read_at - host.started));
      const SteadyTime deadline = host.started + request.timeout;
      if (mac)
        host.finding.mac = platform::format_mac(*mac);
      else if (now < deadline || (platform::answers_known_until() < deadline && now < deadline + kLongestTableLag))
        continue;
      host.phase = HostProbe::Phase::resolved;
      if (!settle(index)) return;
    }
  }
  connects.abandon();
  emit(sweep_end_event(done, found, elapsed_ms(start, std::chrono::steady_clock::now()), stopped));
}

}  // namespace qf::scan
