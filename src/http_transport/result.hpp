// The JSON answer of one completed request, with every secret the request used scrubbed from
// what the remote side sent back.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "core/json.hpp"
#include "http_transport/transport.hpp"
#include "secrets/references.hpp"

namespace qf::http_transport {

struct Redaction {
  std::span<const secrets::UsedSecret> used;
  std::span<const secrets::RedactionRule> extra;
  bool active() const { return !used.empty() || !extra.empty(); }
  // Bytes as text (invalid UTF-8 replaced), with the rules applied when any.
  std::string text(std::string_view bytes) const;
  // The same for a text in ASCII lower case (header names, cookie domains), whatever the case of a secret.
  std::string folded_text(std::string_view bytes) const;
};

// The result document: status, statusText, url, headers, bodyBase64, elapsedMs, httpVersion,
// remoteAddress, timings, redirects, tls, then cookies (when `cookie_changes` is given) and
// stream "sse" (for a handed-over event stream). Every text the remote side chose is scrubbed: the
// status text, the URL, header names and values, the body, and each changed cookie's name, value,
// domain and path.
std::string result_json(const Exchange& exchange, std::chrono::milliseconds elapsed, const Redaction& redaction,
                        const std::optional<OrderedJson>& cookie_changes);
// The same document in three parts, for a body that is encoded while it arrives: the text up to
// the opening quote of bodyBase64, the body's Base64, then the tail from its closing quote on.
std::string result_head_json(const Exchange& exchange, const Redaction& redaction);
std::string result_tail_json(const Exchange& exchange, std::chrono::milliseconds elapsed, const Redaction& redaction,
                             const std::optional<OrderedJson>& cookie_changes);

}  // namespace qf::http_transport
