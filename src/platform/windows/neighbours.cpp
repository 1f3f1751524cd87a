// Hardware addresses on Windows. Asking for an address (prompt_resolution) starts one short
// worker that calls SendARP, which sends a fresh ARP request and waits for its answer. Where
// SendARP answers ERROR_NOT_SUPPORTED (some systems, and Wine, do not implement it) the worker
// makes the system resolve the address (a zero-length UDP datagram to the discard port) and
// watches the neighbour table (GetIpNetTable2) for as long as the caller waits (at most three
// seconds); a reachable entry is the answer. The table cannot tell a fresh answer from an earlier one that the system still holds
// as reachable (tens of seconds), and Windows offers no way to have an entry checked again without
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

  void record(std::uint32_t address, const MacAddress& mac) {
    const auto now = SteadyClock::now();
    std::lock_guard lock(mu);
    std::erase_if(by_address, [&](const auto& a) { return now - a.second.at > kKeepAnswers; });
    by_address[address] = {mac, now};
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

// The reachable hardware address the neighbour table holds for an address, if any.
std::optional<MacAddress> reachable_in_table(std::uint32_t key) {
  MIB_IPNET_TABLE2* table = nullptr;
  if (GetIpNetTable2(AF_INET, &table) != NO_ERROR || !table) return std::nullopt;
  std::optional<MacAddress> out;
  for (ULONG i = 0; i < table->NumEntries && !out; ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    std::uint32_t row_key;
    std::memcpy(&row_key, &row.Address.Ipv4.sin_addr, 4);
    if (row_key != key || row.State != NlnsReachable) continue;
    if (!usable(row.PhysicalAddress, row.PhysicalAddressLength)) continue;
    MacAddress mac;
    std::copy(row.PhysicalAddress, row.PhysicalAddress + 6, mac.begin());
    out = mac;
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
  // The fallback: a resolution, then the table.
  send_nudge(address);
  const auto until = SteadyClock::now() + std::min(wait, kLongestWatch);
  for (;;) {
    if (auto mac = reachable_in_table(key)) {
      answers().record(key, *mac);
      return;
    }
    if (SteadyClock::now() >= until) return;
    std::this_thread::sleep_for(kTablePoll);
  }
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
  try {
    std::thread(resolve, address, wait).detach();
  } catch (const std::system_error&) {
    // No thread: the address is simply not resolved.
  }
}

}  // namespace qf::platform
