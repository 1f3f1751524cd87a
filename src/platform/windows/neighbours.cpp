// Hardware addresses on Windows. Asking for an address (prompt_resolution) starts one short
// worker that calls SendARP, which sends a fresh ARP request and waits for its answer. Where
// SendARP answers ERROR_NOT_SUPPORTED (some systems, and Wine, do not implement it) the address
// is handed to one watcher thread instead: the system is made to resolve it (a zero-length UDP
// datagram to the discard port), and the watcher reads the neighbour table (GetIpNetTable2) for
// every address it was given, each for as long as its caller waits (at most three seconds); a
// reachable entry is the answer. One reader for all addresses keeps the cost of a sweep to one
// reading at a time, 25 ms apart: a reading asks the system about every row of the table (about
// 170 ms for 250 rows under Wine), and hundreds of concurrent readers starved the system's
// network service (under Wine they never returned, and later ICMP echoes hung with them).
// The table cannot tell a fresh answer from an earlier one that the system still holds as
// reachable (tens of seconds), and Windows offers no way to have an entry checked again without
// administrator rights: under this fallback a host that has just left can still be reported.
//
// The answers are kept for a minute; reading the table lists them as reachable entries confirmed
// when the answer came, so `answered_mac` counts only answers to a question asked by the sweep.
#include "platform/neighbours.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/windows/text.hpp"

namespace qf::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kKeepAnswers = std::chrono::seconds(60);
constexpr auto kLongestWatch = std::chrono::milliseconds(3000);
constexpr auto kTablePoll = std::chrono::milliseconds(25);

struct Answer {
  MacAddress mac;
  SteadyClock::time_point at;
};

// The answers of every sweep of the process, by IPv4 address. Never destroyed, as workers may
// outlive the sweep that started them.
struct Answers {
  std::mutex mu;
  std::map<std::uint32_t, Answer> by_address;

  void record(std::uint32_t address, const MacAddress& mac, SteadyClock::time_point at = SteadyClock::now()) {
    std::lock_guard lock(mu);
    std::erase_if(by_address, [&](const auto& a) { return at - a.second.at > kKeepAnswers; });
    by_address[address] = {mac, at};
  }
};
Answers& answers() {
  static auto* all = new Answers;
  return *all;
}

std::uint32_t key_of(const IpAddress& address) {
  std::uint32_t key;
  std::memcpy(&key, address.bytes.data(), 4);
  return key;
}

bool usable(const std::uint8_t* bytes, std::size_t length) {
  return length == 6 && std::any_of(bytes, bytes + 6, [](std::uint8_t b) { return b != 0; });
}

// An address the watcher looks for, from when it was asked until its deadline.
struct Watch {
  SteadyClock::time_point asked, until;
};
using Watches = std::map<std::uint32_t, Watch>;

// The reachable hardware addresses the neighbour table holds for the watched addresses.
std::map<std::uint32_t, MacAddress> reachable_in_table(const Watches& keys) {
  std::map<std::uint32_t, MacAddress> out;
  MIB_IPNET_TABLE2* table = nullptr;
  if (GetIpNetTable2(AF_INET, &table) != NO_ERROR || !table) return out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    std::uint32_t key;
    std::memcpy(&key, &row.Address.Ipv4.sin_addr, 4);
    if (!keys.contains(key) || row.State != NlnsReachable) continue;
    if (!usable(row.PhysicalAddress, row.PhysicalAddressLength)) continue;
    MacAddress mac;
    std::copy(row.PhysicalAddress, row.PhysicalAddress + 6, mac.begin());
    out.insert_or_assign(key, mac);
  }
  FreeMibTable(table);
  return out;
}

// Makes the system resolve an on-link address: a zero-length datagram to the discard port.
void send_nudge(const IpAddress& address) {
  windows::ensure_winsock();
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s != INVALID_SOCKET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    std::memcpy(&to.sin_addr, address.bytes.data(), 4);
    ::sendto(s, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::closesocket(s);
  }
}

// The addresses whose answer is looked for in the neighbour table, each from when it was asked
// until its deadline, read by one thread that sleeps while there are none. A reading shows the
// table as it was when the reading started, so an entry counts only from a reading that started
// after its question, and an address is dropped after a reading that started after its deadline.
// Never destroyed, like the answers.
class TableWatcher {
 public:
  void watch(std::uint32_t key, SteadyClock::time_point asked, SteadyClock::time_point until) {
    std::lock_guard lock(mu_);
    auto [it, added] = pending_.try_emplace(key, Watch{asked, until});
    if (!added) it->second = {std::max(it->second.asked, asked), std::max(it->second.until, until)};
    if (!running_) {
      try {
        std::thread([this] { run(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        pending_.clear();  // no thread: the addresses are simply not resolved
        return;
      }
    }
    wake_.notify_one();
  }

  SteadyClock::time_point known_until() {
    const auto now = SteadyClock::now();
    std::lock_guard lock(mu_);
    return pending_.empty() ? now : last_reading_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !pending_.empty(); });
      const auto keys = pending_;
      lock.unlock();
      const auto started = SteadyClock::now();
      auto found = reachable_in_table(keys);
      std::erase_if(found, [&](const auto& f) { return keys.at(f.first).asked > started; });
      for (const auto& [key, mac] : found) answers().record(key, mac, started);
      lock.lock();
      last_reading_ = started;
      for (const auto& [key, mac] : found) pending_.erase(key);
      std::erase_if(pending_, [&](const auto& p) { return p.second.until <= started; });
      if (pending_.empty()) continue;
      lock.unlock();
      std::this_thread::sleep_for(kTablePoll);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  Watches pending_;
  SteadyClock::time_point last_reading_{};
  bool running_ = false;
};
TableWatcher& table_watcher() {
  static auto* watcher = new TableWatcher;
  return *watcher;
}

// Whether SendARP answered ERROR_NOT_SUPPORTED once: it will not start working later.
std::atomic<bool> send_arp_unsupported{false};

void watch_table(const IpAddress& address, std::chrono::milliseconds wait) {
  send_nudge(address);
  const auto now = SteadyClock::now();
  table_watcher().watch(key_of(address), now, now + std::min(wait, kLongestWatch));
}

void resolve(IpAddress address, std::chrono::milliseconds wait) {
  const std::uint32_t key = key_of(address);
  ULONG buffer[2] = {};
  ULONG length = sizeof buffer;  // 8 bytes
  const DWORD rc = SendARP(key, 0, buffer, &length);
  if (rc == NO_ERROR) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    if (!usable(bytes, length)) return;
    MacAddress mac;
    std::copy(bytes, bytes + 6, mac.begin());
    answers().record(key, mac);
    return;
  }
  if (rc != ERROR_NOT_SUPPORTED) return;
  send_arp_unsupported = true;
  watch_table(address, wait);
}

}  // namespace

Result<NeighbourTable> NeighbourTable::open() { return NeighbourTable(net::UniqueFd()); }

Result<std::vector<NeighbourEntry>> NeighbourTable::read() {
  const auto now = SteadyClock::now();
  std::vector<NeighbourEntry> entries;
  std::lock_guard lock(answers().mu);
  for (const auto& [key, answer] : answers().by_address) {
    NeighbourEntry entry;
    std::memcpy(entry.address.bytes.data(), &key, 4);
    entry.state = nud::reachable;
    entry.link_address.assign(answer.mac.begin(), answer.mac.end());
    entry.confirmed_age = std::chrono::duration_cast<std::chrono::milliseconds>(now - answer.at);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Entries read here are answers, never held from earlier; there is nothing to check again.
void NeighbourTable::recheck(const NeighbourEntry&) {}

void prompt_resolution(const IpAddress& address, std::chrono::milliseconds wait) {
  if (address.v6) return;
  if (send_arp_unsupported) {
    watch_table(address, wait);
    return;
  }
  try {
    std::thread(resolve, address, wait).detach();
  } catch (const std::system_error&) {
    // No thread: the address is simply not resolved.
  }
}

SteadyClock::time_point answers_known_until() { return table_watcher().known_until(); }

}  // namespace qf::platform
