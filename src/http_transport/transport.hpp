// Carries one HTTP request to the network and back: the redirect loop, resolution under the
// target policy, TCP, an optional HTTP proxy, TLS, HTTP/1.1 or HTTP/2, and the body under its
// cap. The plain interface of the networking code: callers see no Asio, Beast or nghttp2 type.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/http_header.hpp"
#include "core/json.hpp"
#include "http_client/input.hpp"
#include "net/host.hpp"
#include "secrets/references.hpp"
#include "tls/certificate.hpp"
#include "tls/client_config.hpp"
#include "url/url.hpp"

namespace boost::asio {
class io_context;
}

namespace qf {
class BlockingPool;
}

namespace qf::http_transport {

using tls::HttpVersionPreference;

inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxResponseHeaders = 256;
inline constexpr std::size_t kMaxResponseHeaderBytes = 131072;
// The bytes of a response head read before its headers are judged: the names and values allowed,
// their separators, and room for the status line.
inline constexpr std::uint32_t kMaxResponseHeadBytes = kMaxResponseHeaderBytes + kMaxResponseHeaders * 4 + 16384;
inline constexpr int kMaxRedirects = 5;
inline constexpr std::string_view kUserAgent = "Quillforge-Local-Agent/0.4.0";

using http_client::ProxyConfig;

// The request's cookie jar as the transport drives it; absent when the request has none.
struct CookieHooks {
  // Rewrites the Cookie header of a hop's headers for the hop's URL.
  std::function<void(const url::Url&, HeaderList&)> header_for;
  // Applies the Set-Cookie headers of one response (every hop, redirects included).
  std::function<void(const url::Url&, const HeaderList&)> apply;
};

// A stored client certificate with the hosts it may be shown to.
struct ClientCertificate {
  tls::ClientIdentity identity;
  std::vector<secrets::HostPattern> hosts;
};

struct TransportRequest {
  std::string method;
  url::Url url;
  HeaderList headers;  // names lower case, input order, duplicates kept
  Bytes body;
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = true;
  bool verify_tls = true;
  HttpVersionPreference version = HttpVersionPreference::automatic;
  std::optional<ProxyConfig> proxy;
  std::optional<ClientCertificate> certificate;
  std::vector<secrets::UsedSecret> used_secrets;  // re-checked at every redirect
  std::optional<CookieHooks> cookies;
  bool stream_events = false;  // hand a 2xx text/event-stream answer over instead of reading it
  // Hand a body over instead of reading it when its declared length is at least this many bytes
  // (and within the cap); 0: never.
  std::size_t hand_over_bodies_from = 0;
};

struct Timings {
  double dns_ms = 0;
  double connect_ms = 0;
  std::optional<double> tls_ms;
  double first_byte_ms = 0;
  double download_ms = 0;
};

struct TlsSummary {
  std::string protocol;
  std::string cipher;
  bool verified = true;
};

// An open response whose body has not been read (a handed-over event stream). Dropping the last
// reference closes its connection.
class OpenBody;

struct Exchange {
  int status = 0;
  std::string reason;        // as sent over HTTP/1.x; "" over HTTP/2
  HeaderList headers;        // received order, one entry per value, raw value bytes
  Bytes body;                // empty for a handed-over stream
  std::string http_version;  // "HTTP/2", "HTTP/1.0" or "HTTP/1.1"
  std::string remote_address;
  Timings timings;
  std::optional<TlsSummary> tls;
  url::Url final_url;
  int redirects = 0;
  std::shared_ptr<OpenBody> stream;  // set when the body was handed over
  bool body_handed_over = false;     // the handed-over body is an ordinary body, of this declared length:
  std::size_t body_length = 0;
};

// What the transport needs of the agent.
struct Environment {
  boost::asio::io_context& context;  // the context (one thread) the request runs on
  BlockingPool& blocking;            // name resolution
  net::TargetCheck check;            // the target policy
};

// Runs `request` as a task on `env.context`: every hop, the head, and the body (unless handed
// over), raced against the request's timeout ("timeout") and `cancel` ("cancelled"); either drops
// the connection at once. Calls `done` exactly once, on the context's thread.
void execute(const Environment& env, TransportRequest request, CancelToken cancel,
             std::function<void(Result<Exchange>)> done);

// Reads a handed-over body chunk by chunk as a task on the context it was opened on. `on_chunk` gets each chunk and
// answers `more` (read on), `wait` (hold reading until `resume` is called, then `on_chunk` is
// asked again with an empty chunk) or `stop`. `on_end` is called once: without an error at the end
// of the body, with "network_error" or "response_too_large" when reading failed, and with
// "cancelled" when `cancel` fired or `on_chunk` stopped. The connection is closed at the end.
enum class ChunkVerdict { more, wait, stop };
struct BodyReader {
  std::function<ChunkVerdict(std::span<const std::uint8_t>)> on_chunk;
  std::function<void(std::optional<ApiError>)> on_end;
};
// With `timeout`, reading ends with "timeout" when it has not ended by then. Returns `resume`,
// callable from any thread.
std::function<void()> read_open_body(std::shared_ptr<OpenBody> body, CancelToken cancel, BodyReader reader,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Runs `work` on `context`'s thread (from any thread).
void post(boost::asio::io_context& context, std::function<void()> work);

}  // namespace qf::http_transport
