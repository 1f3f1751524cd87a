// URLs of the schemes http, https, ws and wss, parsed and serialised as the WHATWG URL Standard
// does. Every other scheme (file:, data:, mailto:, javascript:, ftp:, non-special schemes) is
// refused: nothing in the agent addresses anything but web and WebSocket servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/host.hpp"

namespace qf::url {

// A parsed URL. Every text member is already in its serialised (percent-encoded, ASCII) form.
struct Url {
  std::string scheme;    // "http", "https", "ws" or "wss"
  std::string username;  // empty when absent
  std::string password;  // empty when absent
  std::string host;      // serialised host: domain, dotted IPv4, or IPv6 in brackets
  HostKind host_kind = HostKind::domain;
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::string path;                   // always begins with "/"
  std::optional<std::string> query;   // without "?"; "" for a bare "?", nullopt when there is none
  std::optional<std::string> fragment;  // without "#", same convention as `query`

  // The whole URL: scheme "://" [username [":" password] "@"] host [":" port] path ["?" query] ["#" fragment].
  std::string href() const;
  // The serialised origin: scheme "://" host [":" port] (the port only when it is not the default).
  std::string origin() const;
  // The host for a resolver or a socket: as `host`, but an IPv6 address without its brackets.
  std::string hostname() const;
  // `port`, or the scheme's default port (80 for http and ws, 443 for https and wss).
  std::uint16_t effective_port() const;
  // The origin-form request target of HTTP: path ["?" query].
  std::string request_target() const;
  // True for https and wss.
  bool is_secure() const { return scheme == "https" || scheme == "wss"; }

  friend bool operator==(const Url&, const Url&) = default;
};

// The default port of http, https, ws or wss; nullopt for any other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input` (UTF-8) against `base` when it is given, by the basic URL parser of the standard:
// surrounding C0 controls and spaces are stripped, tabs and newlines removed, "\" read as "/",
// dot segments resolved and the components percent-encoded. Nullopt when the input is not a valid
// URL, is not valid UTF-8, or resolves to a scheme other than http, https, ws and wss.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Checks a configured origin text: nullopt when `text` is exactly the serialised origin of an http
// or https URL with no credentials, path, query or fragment; otherwise the message explaining why not.
std::optional<std::string> exact_origin_error(std::string_view text);

}  // namespace qf::url
