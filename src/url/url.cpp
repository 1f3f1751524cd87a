#include "url/url.hpp"

#include <cstddef>
#include <vector>

#include "url/text.hpp"

namespace qf::url {
namespace {

using namespace detail;

// The percent-encode sets of the standard. All hold the C0 controls and every byte beyond ASCII;
// special-query adds "'" to query, path adds "?^`{}" to query, userinfo adds "/:;=@[\]|" to path.
enum class EncodeSet { fragment, query, special_query, path, userinfo };

bool in_encode_set(char ch, EncodeSet set) {
  const auto b = static_cast<unsigned char>(ch);
  if (b < 0x20 || b > 0x7E) return true;  // C0 controls and everything beyond ASCII
  if (set == EncodeSet::fragment) return std::string_view(" \"<>`").find(ch) != std::string_view::npos;
  if (std::string_view(" \"#<>").find(ch) != std::string_view::npos) return true;
  switch (set) {
    case EncodeSet::query:
    case EncodeSet::fragment:
      return false;
    case EncodeSet::special_query:
      return ch == '\'';
    case EncodeSet::path:
      return std::string_view("?^`{}").find(ch) != std::string_view::npos;
    case EncodeSet::userinfo:
      return std::string_view("?^`{}/:;=@[\\]|").find(ch) != std::string_view::npos;
  }
  return false;
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
  if (!in_encode_set(ch, set)) {
    out += ch;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(ch);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// Input clean-up: leading and trailing C0 controls and spaces go, tabs and newlines anywhere go.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty() || path.front() != '/') return segments;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// The basic URL parser of the standard, reduced to the special schemes other than file: the
// states that only serve file URLs, opaque paths or setter overrides do not exist here.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::optional<Url> run() {
    const auto size = static_cast<std::ptrdiff_t>(in_.size());
    for (p_ = 0;; ++p_) {
      if (!step()) return std::nullopt;
      if (p_ >= size) break;
    }
    url_.path.clear();
    for (const std::string& segment : path_) url_.path += '/' + segment;
    if (url_.path.empty()) url_.path = "/";
    return std::move(url_);
  }

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    path_start,
    path,
    query,
    fragment,
  };

  bool eof() const { return p_ >= static_cast<std::ptrdiff_t>(in_.size()); }
  char c() const { return eof() ? '\0' : in_[p_]; }
  bool next_is(char ch) const { return p_ + 1 < static_cast<std::ptrdiff_t>(in_.size()) && in_[p_ + 1] == ch; }
  bool is_slash() const { return !eof() && (c() == '/' || c() == '\\'); }
  // Where an authority or host ends: end of input, "/", "\", "?" or "#".
  bool at_authority_end() const { return eof() || is_slash() || c() == '?' || c() == '#'; }

  // One run of the state machine on the code unit at p_; false on failure.
  bool step() {
    switch (state_) {
      case State::scheme_start: return scheme_start();
      case State::scheme: return scheme();
      case State::no_scheme: return no_scheme();
      case State::special_relative_or_authority:
      case State::special_authority_slashes: return authority_slashes();
      case State::relative: return relative();
      case State::relative_slash: return relative_slash();
      case State::special_authority_ignore_slashes: return ignore_slashes();
      case State::authority: return authority();
      case State::host: return host();
      case State::port: return port();
      case State::path_start: return path_start();
      case State::path: return path();
      case State::query: return query();
      case State::fragment: return fragment();
    }
    return false;
  }

  bool scheme_start() {
    if (!eof() && is_ascii_alpha(c())) {
      buffer_ += ascii_lower(c());
      state_ = State::scheme;
    } else {
      state_ = State::no_scheme;
      --p_;
    }
    return true;
  }

  bool scheme() {
    const char ch = c();
    if (!eof() && (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
      buffer_ += ascii_lower(ch);
      return true;
    }
    if (!eof() && ch == ':') {
      if (!default_port(buffer_)) return false;  // file, ftp or a non-special scheme
      url_.scheme = std::move(buffer_);
      buffer_.clear();
      const bool same_as_base = base_ != nullptr && base_->scheme == url_.scheme;
      state_ = same_as_base ? State::special_relative_or_authority : State::special_authority_slashes;
      return true;
    }
    // Not a scheme after all: start over as a relative reference.
    buffer_.clear();
    state_ = State::no_scheme;
    p_ = -1;
    return true;
  }

  bool no_scheme() {
    if (base_ == nullptr) return false;
    state_ = State::relative;
    --p_;
    return true;
  }

  // "//" (or "/\" etc.) before the authority. With a base of the same scheme and no "//", the
  // input is relative to the base; otherwise the authority follows whatever slashes there are.
  bool authority_slashes() {
    const bool relative_allowed = state_ == State::special_relative_or_authority;
    if (c() == '/' && !eof() && next_is('/')) {
      state_ = State::special_authority_ignore_slashes;
      ++p_;
    } else {
      state_ = relative_allowed ? State::relative : State::special_authority_ignore_slashes;
      --p_;
    }
    return true;
  }

  // At "?" or "#": starts an empty query or fragment and moves to its state.
  bool enter_query_or_fragment() {
    if (eof() || (c() != '?' && c() != '#')) return false;
    if (c() == '?') {
      url_.query = "";
      state_ = State::query;
    } else {
      url_.fragment = "";
      state_ = State::fragment;
    }
    return true;
  }

  void copy_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.host_kind = base_->host_kind;
    url_.port = base_->port;
  }

  bool relative() {
    url_.scheme = base_->scheme;
    if (is_slash()) {
      state_ = State::relative_slash;
      return true;
    }
    copy_base_authority();
    path_ = split_path(base_->path);
    url_.query = base_->query;
    if (eof() || enter_query_or_fragment()) return true;
    // A relative path: drop the base's query and last segment, then read the path afresh.
    url_.query.reset();
    if (!path_.empty()) path_.pop_back();
    state_ = State::path;
    --p_;
    return true;
  }

  bool relative_slash() {
    if (is_slash()) {
      state_ = State::special_authority_ignore_slashes;
    } else {
      copy_base_authority();
      state_ = State::path;
      --p_;
    }
    return true;
  }

  bool ignore_slashes() {
    if (!is_slash()) {
      state_ = State::authority;
      --p_;
    }
    return true;
  }

  bool authority() {
    if (!eof() && c() == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char ch : buffer_) {
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username, ch, EncodeSet::userinfo);
      }
      buffer_.clear();
    } else if (at_authority_end()) {
      if (at_sign_seen_ && buffer_.empty()) return false;  // credentials without a host
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_ += c();
    }
    return true;
  }

  bool set_host() {
    if (buffer_.empty()) return false;
    auto parsed = parse_host(buffer_);
    if (!parsed) return false;
    url_.host = std::move(parsed->text);
    url_.host_kind = parsed->kind;
    buffer_.clear();
    return true;
  }

  bool host() {
    if (!eof() && c() == ':' && !inside_brackets_) {
      state_ = State::port;
      return set_host();
    }
    if (at_authority_end()) {
      --p_;
      state_ = State::path_start;
      return set_host();
    }
    if (c() == '[') inside_brackets_ = true;
    if (c() == ']') inside_brackets_ = false;
    buffer_ += c();
    return true;
  }

  bool port() {
    if (!eof() && is_ascii_digit(c())) {
      buffer_ += c();
      return true;
    }
    if (!at_authority_end()) return false;
    if (!buffer_.empty()) {
      unsigned long value = 0;
      for (char d : buffer_) {
        value = value * 10 + static_cast<unsigned long>(d - '0');
        if (value > 65535) return false;
      }
      const auto port = static_cast<std::uint16_t>(value);
      if (port == default_port(url_.scheme)) {
        url_.port.reset();
      } else {
        url_.port = port;
      }
      buffer_.clear();
    }
    state_ = State::path_start;
    --p_;
    return true;
  }

  bool path_start() {
    state_ = State::path;
    if (!is_slash()) --p_;
    return true;
  }

  bool path() {
    if (!at_authority_end()) {
      append_encoded(buffer_, c(), EncodeSet::path);
      return true;
    }
    const bool slash = is_slash();
    if (is_double_dot(buffer_)) {
      if (!path_.empty()) path_.pop_back();
      if (!slash) path_.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) path_.emplace_back();
    } else {
      path_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    enter_query_or_fragment();
    return true;
  }

  bool query() {
    if (eof()) return true;
    if (c() == '#') {
      url_.fragment = "";
      state_ = State::fragment;
    } else {
      append_encoded(*url_.query, c(), EncodeSet::special_query);
    }
    return true;
  }

  bool fragment() {
    if (!eof()) append_encoded(*url_.fragment, c(), EncodeSet::fragment);
    return true;
  }

  std::string in_;
  const Url* base_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::scheme_start;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
  std::vector<std::string> path_;
};

// The scheme that `text` begins with, when it begins with one ("x+y-z.w:"), in lower case.
std::optional<std::string> leading_scheme(std::string_view text) {
  const std::string cleaned = clean_input(text);
  if (cleaned.empty() || !is_ascii_alpha(cleaned[0])) return std::nullopt;
  std::string scheme;
  for (char ch : cleaned) {
    if (ch == ':') return scheme;
    if (!is_ascii_alpha(ch) && !is_ascii_digit(ch) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
    scheme += ascii_lower(ch);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  if (!is_valid_utf8(input)) return std::nullopt;
  return Parser(clean_input(input), base).run();
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ':' + std::to_string(*port);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ':' + password;
    out += '@';
  }
  out += host;
  if (port) out += ':' + std::to_string(*port);
  out += request_target();
  if (fragment) out += '#' + *fragment;
  return out;
}

std::string Url::hostname() const {
  if (host_kind == HostKind::ipv6 && host.size() >= 2) return host.substr(1, host.size() - 2);
  return host;
}

std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme).value_or(0); }

std::string Url::request_target() const { return query ? path + '?' + *query : path; }

std::optional<std::string> exact_origin_error(std::string_view text) {
  static constexpr std::string_view kNotAbsolute = "origin must be an absolute HTTP(S) origin";
  static constexpr std::string_view kNotExact = "origin must be exact, for example http://127.0.0.1:4321";
  const auto url = parse(text);
  if (!url) {
    // This parser refuses other schemes outright, yet "ftp://x" or "mailto:x" are absolute URLs,
    // just not HTTP(S) origins.
    const auto scheme = leading_scheme(text);
    return std::string(scheme && !default_port(*scheme) ? kNotExact : kNotAbsolute);
  }
  const bool exact = (url->scheme == "http" || url->scheme == "https") && url->username.empty() &&
                     url->password.empty() && !url->query && !url->fragment && url->path == "/" &&
                     url->origin() == text;
  if (!exact) return std::string(kNotExact);
  return std::nullopt;
}

}  // namespace qf::url
