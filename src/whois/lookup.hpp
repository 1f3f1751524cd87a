// One WHOIS exchange (RFC 3912) with a server the page names: connect to port 43, send one
// query line, read the answer until the server closes, within one time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "core/json.hpp"
#include "net/host.hpp"

namespace qf::whois {

inline constexpr std::uint16_t kWhoisPort = 43;
inline constexpr std::chrono::milliseconds kMinTimeout{200};
inline constexpr std::chrono::milliseconds kMaxTimeout{10'000};
inline constexpr std::size_t kMaxQueryLength = 255;  // characters, after trimming

struct WhoisLookupRequest {
  std::string query;   // trimmed
  std::string server;  // validated host text
  std::chrono::milliseconds timeout{0};
};

// Trims the query and checks it: 1 to 255 characters, no "://", no control characters (a line
// end would let the page send a second command), not shaped like a numeric range.
Result<std::string> validate_query(std::string_view query);

// Reads {"query": string, "server": string, "timeoutMs": 200..10000}; anything else is
// "invalid_request".
Result<WhoisLookupRequest> parse_whois_lookup_request(const Json& body);

// Collects the answer: at most 65,536 bytes, read 4,096 at a time; once full, one more byte
// tells whether the server had more to say.
class AnswerBuffer {
 public:
  static constexpr std::size_t kLimit = 65'536;
  static constexpr std::size_t kReadSize = 4'096;

  // How many bytes the next read may bring.
  std::size_t next_read_size() const { return bytes_.size() == kLimit ? 1 : kReadSize; }
  // Takes one read's bytes (empty: the end of the stream). False when reading stops.
  bool take(std::span<const std::uint8_t> read);

  bool truncated() const { return truncated_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  bool truncated_ = false;
};

enum class WhoisStatus { ok, timeout, refused, unreachable };

struct WhoisResult {
  std::string query;
  std::string server;
  IpAddress address;
  WhoisStatus status = WhoisStatus::ok;
  std::int64_t elapsed_ms = 0;
  bool truncated = false;  // false unless ok
  std::string text;        // valid UTF-8; empty unless ok
};

// Resolves the server, applies `check` to its address with port 43, then runs the exchange
// against the deadline. Refused, unreachable and timed-out exchanges are results; any other
// network error is "whois_unavailable". Blocks: run it on the blocking pool.
Result<WhoisResult> lookup(const WhoisLookupRequest& request, const net::TargetCheck& check,
                           const CancelToken& cancel);

// {"query", "server", "port", "address", "status", "elapsedMs", "truncated", "text"}
OrderedJson to_json(const WhoisResult& result);

}  // namespace qf::whois
