#include "http_transport/result.hpp"

#include "core/encoding.hpp"
#include "core/utf8.hpp"
#include "http_transport/hop.hpp"
#include "platform/heap.hpp"

namespace qf::http_transport {

std::string Redaction::text(std::string_view bytes) const {
  if (!active()) return utf8_lossy(bytes);
  return secrets::redact_text(bytes, used, extra);
}

std::string Redaction::folded_text(std::string_view bytes) const {
  if (!active()) return utf8_lossy(bytes);
  return secrets::redact_folded_text(bytes, used, extra);
}

std::string result_head_json(const Exchange& exchange, const Redaction& redaction) {
  OrderedJson out;
  out["status"] = exchange.status;
  const std::string_view reason = exchange.http_version != "HTTP/2" && !exchange.reason.empty()
                                      ? std::string_view(exchange.reason)
                                      : reason_phrase(exchange.status);
  out["statusText"] = redaction.text(reason);
  out["url"] = redaction.text(exchange.final_url.href());
  OrderedJson headers = OrderedJson::array();
  for (const auto& h : exchange.headers)
    headers.push_back(OrderedJson{{"name", redaction.folded_text(h.name)}, {"value", redaction.text(h.value)}});
  out["headers"] = std::move(headers);
  // The body is placed into the text directly: Base64 needs no escaping, and a copy through the
  // JSON value would cost as much again as the body.
  std::string text = dump_json(out);
  text.pop_back();
  text += ",\"bodyBase64\":\"";
  return text;
}

std::string result_tail_json(const Exchange& exchange, std::chrono::milliseconds elapsed, const Redaction& redaction,
                             const std::optional<OrderedJson>& cookie_changes) {
  OrderedJson out;
  out["elapsedMs"] = elapsed.count();
  out["httpVersion"] = exchange.http_version;
  out["remoteAddress"] = exchange.remote_address;
  OrderedJson timings;
  timings["dnsMs"] = exchange.timings.dns_ms;
  timings["connectMs"] = exchange.timings.connect_ms;
  timings["tlsMs"] = exchange.timings.tls_ms ? OrderedJson(*exchange.timings.tls_ms) : OrderedJson(nullptr);
  timings["firstByteMs"] = exchange.timings.first_byte_ms;
  timings["downloadMs"] = exchange.timings.download_ms;
  out["timings"] = std::move(timings);
  out["redirects"] = exchange.redirects;
  if (exchange.tls)
    out["tls"] = OrderedJson{
        {"protocol", exchange.tls->protocol}, {"cipher", exchange.tls->cipher}, {"verified", exchange.tls->verified}};
  else
    out["tls"] = nullptr;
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
    out["cookies"] = std::move(cookies);
  }
  if (exchange.stream && !exchange.body_handed_over) out["stream"] = "sse";
  std::string tail = dump_json(out);
  tail[0] = ',';
  return "\"" + tail;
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
