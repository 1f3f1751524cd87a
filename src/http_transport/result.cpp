#include "http_transport/result.hpp"

#include <charconv>
#include <cmath>

#include "core/encoding.hpp"
#include "core/utf8.hpp"
#include "http_transport/hop.hpp"
#include "platform/heap.hpp"

namespace qf::http_transport {
namespace {

// The document is written as text directly, byte for byte as `dump_json` writes the same members:
// building it as a JSON value first cost more than the rest of the request.

void append_integer(std::string& out, long long value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A number as the JSON library writes a floating-point value (Grisu2, "0.0" for zero).
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char digits[64];
  const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A text the remote side chose, scrubbed, as a string literal; valid UTF-8 without rules to
// apply goes in without a copy.
void append_text(std::string& out, std::string_view bytes, const Redaction& redaction, bool folded) {
  if (!redaction.active() && is_valid_utf8(bytes)) return append_json_string(out, bytes);
  append_json_string(out, folded ? redaction.folded_text(bytes) : redaction.text(bytes));
}

// `"name":` behind a comma when `out` already holds a member.
void append_member(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

}  // namespace

std::string Redaction::text(std::string_view bytes) const {
  if (!active()) return utf8_lossy(bytes);
  return secrets::redact_text(bytes, used, extra);
}

std::string Redaction::folded_text(std::string_view bytes) const {
  if (!active()) return utf8_lossy(bytes);
  return secrets::redact_folded_text(bytes, used, extra);
}

std::string result_head_json(const Exchange& exchange, const Redaction& redaction) {
  const std::string url = exchange.final_url.href();
  std::string out;
  std::size_t room = 128 + url.size();
  for (const auto& h : exchange.headers) room += 24 + h.name.size() + h.value.size();
  out.reserve(room);
  out += "{\"status\":";
  append_integer(out, exchange.status);
  const std::string_view reason = exchange.http_version != "HTTP/2" && !exchange.reason.empty()
                                      ? std::string_view(exchange.reason)
                                      : reason_phrase(exchange.status);
  append_member(out, "statusText");
  append_text(out, reason, redaction, false);
  append_member(out, "url");
  append_text(out, url, redaction, false);
  append_member(out, "headers");
  out += '[';
  bool first = true;
  for (const auto& h : exchange.headers) {
    out += first ? "{\"name\":" : ",{\"name\":";
    first = false;
    append_text(out, h.name, redaction, true);
    out += ",\"value\":";
    append_text(out, h.value, redaction, false);
    out += '}';
  }
  out += "],\"bodyBase64\":\"";
  return out;
}

std::string result_tail_json(const Exchange& exchange, std::chrono::milliseconds elapsed, const Redaction& redaction,
                             const std::optional<OrderedJson>& cookie_changes) {
  std::string out;
  out.reserve(384);
  out += '"';
  append_member(out, "elapsedMs");
  append_integer(out, elapsed.count());
  append_member(out, "httpVersion");
  append_json_string(out, utf8_lossy(exchange.http_version));
  append_member(out, "remoteAddress");
  append_json_string(out, utf8_lossy(exchange.remote_address));
  const Timings& t = exchange.timings;
  out += ",\"timings\":{\"dnsMs\":";
  append_double(out, t.dns_ms);
  append_member(out, "connectMs");
  append_double(out, t.connect_ms);
  append_member(out, "tlsMs");
  if (t.tls_ms)
    append_double(out, *t.tls_ms);
  else
    out += "null";
  append_member(out, "firstByteMs");
  append_double(out, t.first_byte_ms);
  append_member(out, "downloadMs");
  append_double(out, t.download_ms);
  out += '}';
  append_member(out, "redirects");
  append_integer(out, exchange.redirects);
  append_member(out, "tls");
  if (exchange.tls) {
    out += "{\"protocol\":";
    append_json_string(out, utf8_lossy(exchange.tls->protocol));
    out += ",\"cipher\":";
    append_json_string(out, utf8_lossy(exchange.tls->cipher));
    out += exchange.tls->verified ? ",\"verified\":true}" : ",\"verified\":false}";
  } else {
    out += "null";
  }
  if (cookie_changes) {
    OrderedJson cookies = *cookie_changes;
    if (redaction.active()) {
      for (auto& cookie : cookies) {
        for (auto member : cookie.items()) {
          if (!member.value().is_string()) continue;
          const auto& text = member.value().get_ref<const std::string&>();
          member.value() = member.key() == "domain" ? redaction.folded_text(text) : redaction.text(text);
        }
      }
    }
    append_member(out, "cookies");
    out += dump_json(cookies);
  }
  if (exchange.stream && !exchange.body_handed_over) out += ",\"stream\":\"sse\"";
  out += '}';
  return out;
}

std::string result_json(const Exchange& exchange, std::chrono::milliseconds elapsed, const Redaction& redaction,
                        const std::optional<OrderedJson>& cookie_changes) {
  std::string text = result_head_json(exchange, redaction);
  Bytes redacted;
  if (redaction.active()) redacted = secrets::redact_bytes(exchange.body, redaction.used, redaction.extra);
  const Bytes& body = redaction.active() ? redacted : exchange.body;
  const std::string tail = result_tail_json(exchange, elapsed, redaction, cookie_changes);
  // One allocation for the whole document (fresh pages are costly at these sizes).
  const std::size_t start = text.size();
  const std::size_t encoded = base64_size(body.size());
  platform::reserve_buffer(text, start + encoded + tail.size());
  text.resize_and_overwrite(start + encoded, [&](char* p, std::size_t) {
    base64_encode_to(body, p + start);
    return start + encoded;
  });
  text += tail;
  return text;
}

}  // namespace qf::http_transport
