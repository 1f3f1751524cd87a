// The decisions of one hop of an outgoing request, free of I/O: proxy bypass, redirects, the
// request head, the proxy's CONNECT exchange, response checks and the reported figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/ip_address.hpp"
#include "http_transport/transport.hpp"

namespace qf::http_transport {

// The redirect of a response, when it is one to follow: statuses 301, 302, 303, 307, 308 with a
// "location" header. nullopt when the response is final; "network_error" for a Location that is
// not visible ASCII, longer than 16,384 bytes, or does not resolve to an acceptable URL.
Result<std::optional<url::Url>> redirect_location(int status, const HeaderList& headers, const url::Url& current);

// Whether a redirect from `current` to `next` is followed after `followed` ones: "network_error"
// when five were followed already; false, the 3xx being the final answer, when the used secrets do
// not allow every party that can read the next hop (`secrets_allowed`); "target_denied" from https
// to http; true otherwise.
Result<bool> follows_redirect(int followed, const url::Url& current, const url::Url& next, bool secrets_allowed);

// Prepares the next hop after a redirect with `status` from `from` to `to`: a change of scheme,
// host or port keeps only accept, content-type, accept-language and content-encoding; 301/302 after
// POST and 303 after anything but HEAD become GET without body, content-type or content-encoding.
void follow_redirect(int status, const url::Url& from, const url::Url& to, std::string& method, Bytes& body,
                     HeaderList& headers);

// The host header value: host, plus ":" port when the port is not the scheme's default.
std::string host_header(const url::Url& url);

// The headers sent on a hop: the request's, then "user-agent" and "accept" defaults when absent,
// and "proxy-authorization" when given. Host is not included (each protocol adds it its own way).
HeaderList sent_headers(const HeaderList& headers, const std::optional<std::string>& proxy_authorization);

// True when the method carries a Content-Length even with an empty body.
bool sends_length(std::string_view method, std::size_t body_size);

// An HTTP/1.1 request head with the request target `target`.
std::string http1_head(std::string_view method, std::string_view target, const url::Url& url,
                       const HeaderList& headers, std::size_t body_size);

// The CONNECT request for host:port (IPv6 in brackets as the URL serialises it).
std::string connect_request(const url::Url& target, const std::optional<std::string>& authorization);
// Judges the proxy's answer head (up to and including the blank line): a 2xx opens the tunnel,
// 407 is "proxy_auth_required", anything else "proxy_failed".
Result<void> connect_answer(std::string_view head);

// Milliseconds with two decimals, rounded half away from zero.
double round_ms(std::chrono::nanoseconds elapsed);

// "address:port", an IPv6 address in brackets.
std::string format_endpoint(const IpAddress& address, std::uint16_t port);

// The standard reason phrase of a status code; "" when it has none.
std::string_view reason_phrase(int status);

// More than 256 values or more than 131,072 bytes of names and values: "response_too_large".
Result<void> check_response_headers(const HeaderList& headers);

// False for answers that have no body whatever their Content-Length says: to HEAD, 1xx, 204, 304.
bool has_body(std::string_view method, int status);

// A declared Content-Length above the body cap (decimal, an optional leading "+").
bool declares_oversized_body(const HeaderList& headers);
// The first Content-Length when it is a decimal number within the body cap.
std::optional<std::size_t> declared_length(const HeaderList& headers);

// A 2xx answer whose first content-type is text/event-stream.
bool is_event_stream(int status, const HeaderList& headers);

}  // namespace qf::http_transport
