#include "cookies/jar.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace qf::cookies {
namespace {

constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x21 || c > 0x7E || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// No U+0000-U+001F, ";" or U+007F-U+009F (the latter encoded as C2 80..C2 9F in UTF-8).
bool valid_value_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == ';' || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Printable ASCII, space and tab: what a header value must be to be read as text.
bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The rules every cookie in a jar keeps, whether the page sent it or a server set it, so that
// the changes handed back are always accepted when the page sends them again.
bool valid_cookie(const Cookie& c) {
  return valid_name(c.name) && c.name.size() + c.value.size() <= kMaxNameValueBytes && valid_value_text(c.value) &&
         valid_value_text(c.path) && !c.domain.empty() && c.domain.size() <= 253 &&
         c.domain == ascii_lower(c.domain) && c.domain.front() != '.' && c.path.starts_with('/') &&
         c.path.size() <= kMaxPathBytes;
}

std::size_t cookie_size(const Cookie& c) { return c.name.size() + c.value.size() + c.domain.size() + c.path.size(); }

bool same_key(const Cookie& a, const Cookie& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

// `host` is `domain` or lies below it (a "." right before the suffix).
bool suffix_domain_match(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool domain_matches(const Cookie& cookie, std::string_view host, bool host_is_domain) {
  if (!cookie.host_only && host_is_domain) return suffix_domain_match(host, cookie.domain);
  return host == cookie.domain;
}

bool path_matches(std::string_view cookie_path, std::string_view request_path) {
  if (cookie_path == request_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::string default_path(std::string_view request_path) {
  auto last = request_path.rfind('/');
  if (last == std::string_view::npos || last == 0) return "/";
  return std::string(request_path.substr(0, last));
}

// The host a cookie is matched against: no IPv6 brackets, lower case.
std::string cookie_host(const url::Url& url) { return ascii_lower(url.hostname()); }

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

void record_change(CookieJar& jar, Cookie change) {
  std::erase_if(jar.changes, [&](const Cookie& c) { return same_key(c, change); });
  jar.changes.push_back(std::move(change));
}

Cookie tombstone(Cookie cookie) {
  cookie.expires = 0;
  return cookie;
}

void store(CookieJar& jar, Cookie cookie, std::int64_t now) {
  const bool removal = cookie.expires && now >= *cookie.expires;
  auto it = std::ranges::find_if(jar.cookies, [&](const Cookie& c) { return same_key(c, cookie); });
  if (it != jar.cookies.end()) {
    if (removal) {
      Cookie old = std::move(*it);
      jar.cookies.erase(it);
      record_change(jar, tombstone(std::move(old)));
    } else {
      *it = cookie;
      record_change(jar, std::move(cookie));
    }
    return;
  }
  if (removal) return;
  std::size_t total = 0;
  for (const Cookie& c : jar.cookies) total += cookie_size(c);
  const std::size_t added = cookie_size(cookie);
  while (!jar.cookies.empty() && (jar.cookies.size() >= kMaxCookies || total + added > kMaxJarBytes)) {
    Cookie oldest = std::move(jar.cookies.front());
    jar.cookies.erase(jar.cookies.begin());
    total -= cookie_size(oldest);
    record_change(jar, tombstone(std::move(oldest)));
  }
  jar.cookies.push_back(cookie);
  record_change(jar, std::move(cookie));
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Max-Age: an optional "-" and digits; nullopt for anything else. Non-positive gives 0, a positive
// value now + N, saturating.
std::optional<std::int64_t> max_age_expiry(std::string_view value, std::int64_t now) {
  const bool negative = value.starts_with('-');
  std::string_view digits = negative ? value.substr(1) : value;
  if (!all_digits(digits)) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : digits) {
    int d = c - '0';
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  if (negative || n == 0) return 0;
  return n > kMax - now ? kMax : now + n;
}

std::optional<Cookie> parse_set_cookie(std::string_view line, const url::Url& url, std::int64_t now) {
  auto semicolon = line.find(';');
  std::string_view pair = line.substr(0, semicolon);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(pair.substr(0, eq));
  std::string_view value = trim(pair.substr(eq + 1));
  if (!valid_name(name) || name.size() + value.size() > kMaxNameValueBytes || !valid_value_text(value))
    return std::nullopt;
  std::string host = cookie_host(url);
  if (host.empty()) return std::nullopt;

  std::optional<std::int64_t> expires, max_age;
  std::optional<std::string> domain, path, same_site;
  bool secure = false, http_only = false;
  if (semicolon != std::string_view::npos) {
    for (std::string_view part : split(line.substr(semicolon + 1), ';')) {
      auto at = part.find('=');
      std::string attribute = ascii_lower(trim(part.substr(0, at)));
      std::string_view av = at == std::string_view::npos ? std::string_view{} : trim(part.substr(at + 1));
      if (attribute == "expires") {
        expires = parse_cookie_date(av);  // an unparsable date is ignored
      } else if (attribute == "max-age") {
        if (auto e = max_age_expiry(av, now)) max_age = e;
      } else if (attribute == "domain") {
        if (!av.empty()) {
          while (av.starts_with('.')) av.remove_prefix(1);
          domain = ascii_lower(av);
        }
      } else if (attribute == "path") {
        if (!av.empty() && av.front() == '/' && av.size() <= kMaxPathBytes)
          path = std::string(av);
        else
          path.reset();
      } else if (attribute == "secure") {
        secure = true;
      } else if (attribute == "httponly") {
        http_only = true;
      } else if (attribute == "samesite") {
        std::string v = ascii_lower(av);
        if (v == "strict")
          same_site = "Strict";
        else if (v == "lax")
          same_site = "Lax";
        else if (v == "none")
          same_site = "None";
        else
          same_site.reset();
      }
    }
  }
  if (secure && url.scheme != "https") return std::nullopt;

  Cookie cookie{std::string(name), std::string(value), host, path ? *path : default_path(url.path)};
  cookie.secure = secure;
  cookie.http_only = http_only;
  cookie.same_site = std::move(same_site);
  cookie.expires = max_age ? max_age : expires;
  if (!domain) {
    cookie.host_only = true;
  } else if (url.host_kind == url::HostKind::domain && domain->find('.') != std::string::npos &&
             suffix_domain_match(host, *domain)) {
    cookie.domain = *domain;
  } else if (*domain == host) {
    cookie.host_only = true;
  } else {
    return std::nullopt;
  }
  if (cookie.name.starts_with("__Secure-") && !cookie.secure) return std::nullopt;
  if (cookie.name.starts_with("__Host-") && (!cookie.secure || !cookie.host_only || cookie.path != "/"))
    return std::nullopt;
  // A default path or a host longer than a page may send back is not stored.
  if (!valid_cookie(cookie)) return std::nullopt;
  return cookie;
}

// Cookie dates: tokens are runs of non-delimiter bytes.
bool is_date_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads min..max digits at `pos`; the value, or -1.
int read_digits(std::string_view token, std::size_t& pos, std::size_t min, std::size_t max) {
  std::size_t start = pos;
  int value = 0;
  while (pos < token.size() && pos - start < max && is_digit(token[pos])) value = value * 10 + (token[pos++] - '0');
  return pos - start >= min ? value : -1;
}

// After a number: the token ends or continues with a non-digit.
bool ends_number(std::string_view token, std::size_t pos) { return pos == token.size() || !is_digit(token[pos]); }

bool match_time(std::string_view token, int& h, int& m, int& s) {
  std::size_t pos = 0;
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= token.size() || token[pos] != ':') return false;
      ++pos;
    }
    parts[i] = read_digits(token, pos, 1, 2);
    if (parts[i] < 0) return false;
  }
  if (!ends_number(token, pos)) return false;
  h = parts[0], m = parts[1], s = parts[2];
  return true;
}

bool match_number(std::string_view token, std::size_t min, std::size_t max, int& out) {
  std::size_t pos = 0;
  int v = read_digits(token, pos, min, max);
  if (v < 0 || !ends_number(token, pos)) return false;
  out = v;
  return true;
}

bool match_month(std::string_view token, int& month) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return false;
  std::string prefix = ascii_lower(token.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (prefix == kMonths[i]) {
      month = i + 1;
      return true;
    }
  }
  return false;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  switch (m) {
    case 2:
      return leap_year(y) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_date_delimiter(static_cast<unsigned char>(text[pos]))) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[pos]))) ++pos;
    std::string_view token = text.substr(start, pos - start);
    if (token.empty()) continue;
    if (!found_time && match_time(token, hour, minute, second)) {
      found_time = true;
    } else if (!found_day && match_number(token, 1, 2, day)) {
      found_day = true;
    } else if (!found_month && match_month(token, month)) {
      found_month = true;
    } else if (!found_year && match_number(token, 2, 4, year)) {
      found_year = true;
    }
  }
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (year < 1601 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

Result<Cookie> read_cookie(const Json& value) {
  ObjectReader reader(value);
  Cookie c;
  c.name = reader.required<std::string>("name");
  c.value = reader.required<std::string>("value");
  c.domain = reader.required<std::string>("domain");
  c.path = reader.required<std::string>("path");
  c.host_only = reader.optional<bool>("hostOnly", false);
  c.secure = reader.optional<bool>("secure", false);
  c.http_only = reader.optional<bool>("httpOnly", false);
  if (reader.any("sameSite")) c.same_site = reader.required<std::string>("sameSite");
  if (reader.any("expires")) c.expires = reader.required<std::int64_t>("expires");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return c;
}

Result<CookieJar> build_jar(std::vector<Cookie> cookies) {
  if (cookies.size() > kMaxCookies) return fail(ErrorCode::invalid_request);
  std::size_t total = 0;
  for (const Cookie& c : cookies) {
    total += cookie_size(c);
    if (!valid_cookie(c)) return fail(ErrorCode::invalid_request);
  }
  if (total > kMaxJarBytes) return fail(ErrorCode::invalid_request);
  return CookieJar{std::move(cookies), {}};
}

void cookie_header_for(const CookieJar& jar, const url::Url& url, HeaderList& headers, std::int64_t now) {
  const bool https = url.scheme == "https";
  const std::string host = cookie_host(url);
  const bool host_is_domain = url.host_kind == url::HostKind::domain;
  std::vector<const Cookie*> selected;
  for (const Cookie& c : jar.cookies) {
    if ((!c.expires || now < *c.expires) && (https || !c.secure) && domain_matches(c, host, host_is_domain) &&
        path_matches(c.path, url.path))
      selected.push_back(&c);
  }
  if (selected.empty()) return;
  std::ranges::stable_sort(selected, std::greater<>{}, [](const Cookie* c) { return c->path.size(); });

  std::vector<std::string_view> pieces;
  std::set<std::string_view, std::less<>> caller_names;
  for (const HeaderEntry& h : headers) {
    if (h.name != "cookie" || !visible_ascii(h.value)) continue;
    pieces.push_back(h.value);
    for (std::string_view piece : split(h.value, ';')) {
      auto eq = piece.find('=');
      if (eq != std::string_view::npos) caller_names.insert(trim(piece.substr(0, eq)));
    }
  }
  std::string joined;
  bool first = true;
  for (std::string_view p : pieces) {
    if (!first) joined += "; ";
    joined += p;
    first = false;
  }
  for (const Cookie* c : selected) {
    if (caller_names.contains(c->name)) continue;
    if (!first) joined += "; ";
    joined += c->name;
    joined += '=';
    joined += c->value;
    first = false;
  }
  std::erase_if(headers, [](const HeaderEntry& h) { return h.name == "cookie"; });
  if (!has_control(joined)) headers.push_back({"cookie", std::move(joined)});
}

void apply_set_cookies(CookieJar& jar, const url::Url& url, std::span<const HeaderEntry> response_headers,
                       std::int64_t now) {
  std::size_t seen = 0;
  for (const HeaderEntry& h : response_headers) {
    if (h.name != "set-cookie") continue;
    if (++seen > kMaxSetCookiesPerResponse) break;
    if (!visible_ascii(h.value)) continue;
    if (auto cookie = parse_set_cookie(h.value, url, now)) store(jar, std::move(*cookie), now);
  }
}

OrderedJson cookie_json(const Cookie& c) {
  OrderedJson j{{"name", c.name},       {"value", c.value},   {"domain", c.domain},      {"path", c.path},
                {"hostOnly", c.host_only}, {"secure", c.secure}, {"httpOnly", c.http_only}};
  if (c.same_site) j["sameSite"] = *c.same_site;
  if (c.expires) j["expires"] = *c.expires;
  return j;
}

OrderedJson changes_json(const CookieJar& jar) {
  OrderedJson out = OrderedJson::array();
  for (const Cookie& c : jar.changes) out.push_back(cookie_json(c));
  return out;
}

}  // namespace qf::cookies
