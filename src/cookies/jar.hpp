// The cookie jar of one HTTP request. The page owns its cookie store and sends the cookies that may
// apply; for that one request the jar builds the Cookie header of every hop, applies every
// Set-Cookie of every response (redirects included) and collects the changes the page merges back.
// Pure: the current time is an input (Unix seconds, UTC).
//
//   auto jar = build_jar(read cookies...);        // "invalid_request" on a bad cookie
//   cookie_header_for(*jar, hop_url, request_headers, now);
//   apply_set_cookies(*jar, hop_url, response_headers, now);
//   result["cookies"] = changes_json(*jar);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http_header.hpp"
#include "core/json.hpp"
#include "url/url.hpp"

namespace qf::cookies {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case, no leading "."
  std::string path;    // begins with "/"
  bool host_only = false;
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;  // "Strict", "Lax" or "None" when set by a Set-Cookie
  std::optional<std::int64_t> expires;   // Unix seconds; absent for a session cookie; 0 marks a removal

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

inline constexpr std::size_t kMaxCookies = 300;
inline constexpr std::size_t kMaxJarBytes = 262'144;
inline constexpr std::size_t kMaxNameValueBytes = 4'096;
inline constexpr std::size_t kMaxPathBytes = 1'024;
inline constexpr std::size_t kMaxSetCookiesPerResponse = 50;

struct CookieJar {
  std::vector<Cookie> cookies;  // oldest first
  std::vector<Cookie> changes;  // one entry per (name, domain, path), in order of the last change
};

// Reads one `Cookie` object (name, value, domain, path required; hostOnly, secure, httpOnly,
// sameSite, expires optional); unknown members or wrong types: "invalid_request". Content rules
// are `build_jar`'s.
Result<Cookie> read_cookie(const Json& value);

// Validates the page's cookies (at most 300 and 262,144 bytes; names, values, domains and paths
// as a browser would store them) into a jar. Any bad cookie: "invalid_request".
Result<CookieJar> build_jar(std::vector<Cookie> cookies);

// Rewrites the "cookie" headers of `headers` (lower-case names) for one hop to `url` at `now`:
// the caller's own Cookie values come first and win by name over jar cookies; the jar's matching
// cookies follow, longest path first. No matching jar cookie: the headers stay as they are.
void cookie_header_for(const CookieJar& jar, const url::Url& url, HeaderList& headers, std::int64_t now);

// Applies the "set-cookie" values of one response to `url` (at most the first 50) at `now`.
// A value breaking any rule is skipped.
void apply_set_cookies(CookieJar& jar, const url::Url& url, std::span<const HeaderEntry> response_headers,
                       std::int64_t now);

// The Unix time of a cookie date (the date algorithm of HTTP state management: tokens split at
// delimiters, the first time, day of month, month and year found); nullopt when it is not a date.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

// One cookie as the page reads it: name, value, domain, path, hostOnly, secure, httpOnly, then
// sameSite and expires when set.
OrderedJson cookie_json(const Cookie& cookie);
// The jar's changes as a JSON array.
OrderedJson changes_json(const CookieJar& jar);

}  // namespace qf::cookies
