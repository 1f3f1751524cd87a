#include "websocket/events.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/utf8.hpp"

namespace qf::websocket {
namespace {

OrderedJson headers_json(const HeaderList& headers, Secrets used) {
  OrderedJson out = OrderedJson::array();
  for (const auto& h : headers) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    out.push_back(OrderedJson{{"name", secrets::redact_folded_text(name, used)},
                              {"value", secrets::redact_text(h.value, used)}});
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

OrderedJson open_event(const HeaderList& headers, const std::optional<std::string>& protocol,
                       const std::string& remote_address, const std::optional<http_transport::TlsSummary>& tls,
                       Secrets used) {
  OrderedJson out{{"type", "open"}, {"status", 101}, {"headers", headers_json(headers, used)}};
  out["protocol"] = protocol ? OrderedJson(*protocol) : OrderedJson(nullptr);
  out["remoteAddress"] = remote_address;
  out["tls"] = tls ? OrderedJson{{"protocol", tls->protocol}, {"cipher", tls->cipher}, {"verified", tls->verified}}
                   : OrderedJson(nullptr);
  return out;
}

OrderedJson rejected_event(int status, const HeaderList& headers, std::span<const std::uint8_t> body, Secrets used) {
  body = body.first(std::min(body.size(), kRejectedBodyBytes));
  OrderedJson out{{"type", "rejected"}, {"status", status}, {"headers", headers_json(headers, used)}};
  out["bodyBase64"] = used.empty() ? base64_encode(body) : base64_encode(secrets::redact_bytes(body, used));
  return out;
}

// The line is made with room for the closing characters and the line feed that the event channel
// adds, so that a long message is not copied again on its way.
std::string message_line(bool text, std::span<const std::uint8_t> data, Secrets used) {
  std::string out;
  if (text) {
    static constexpr std::string_view kStart = R"({"type":"message","kind":"text","data":)";
    out.reserve(kStart.size() + data.size() + 4);
    out = kStart;
    if (used.empty())
      append_json_string(out, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    else
      append_json_string(out, secrets::redact_text(data, used));
    out += '}';
    return out;
  }
  Bytes redacted;
  if (!used.empty()) {
    redacted = secrets::redact_bytes(data, used);
    data = redacted;
  }
  out = R"({"type":"message","kind":"binary","dataBase64":")";
  const std::size_t start = out.size();
  const std::size_t encoded = base64_size(data.size());
  out.reserve(start + encoded + 3);
  out.resize_and_overwrite(start + encoded + 2, [&](char* p, std::size_t) {
    base64_encode_to(data, p + start);
    p[start + encoded] = '"';
    p[start + encoded + 1] = '}';
    return start + encoded + 2;
  });
  return out;
}

OrderedJson close_event(int code, std::string_view reason, Initiator initiator, Secrets used) {
  static constexpr std::string_view kNames[] = {"server", "client", "agent"};
  return OrderedJson{{"type", "close"},
                     {"code", code},
                     {"reason", used.empty() ? utf8_lossy(bytes_of(reason)) : secrets::redact_text(reason, used)},
                     {"initiator", kNames[static_cast<int>(initiator)]}};
}

OrderedJson error_event(std::string_view code) { return OrderedJson{{"type", "error"}, {"code", code}}; }

}  // namespace qf::websocket
