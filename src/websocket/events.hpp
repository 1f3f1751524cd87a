// The ndjson events of a WebSocket session, one JSON object each with `type` first. Everything the
// server chose (header values, a refused upgrade's body, messages, a close reason) is scrubbed of
// the secrets the session used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_header.hpp"
#include "core/json.hpp"
#include "http_transport/transport.hpp"
#include "secrets/references.hpp"

namespace qf::websocket {

// Bytes of a refused upgrade's body that the "rejected" event carries.
inline constexpr std::size_t kRejectedBodyBytes = 65'536;
// The close code reported for a close frame without one, and for a connection lost without one.
inline constexpr int kNoStatusCode = 1005;
inline constexpr int kAbnormalCode = 1006;

// Who started the closing handshake.
enum class Initiator { server, client, agent };

using Secrets = std::span<const secrets::UsedSecret>;

// "open": status 101, the response headers (names lower case), the chosen subprotocol or null, the
// peer address and the TLS facts (null without TLS).
OrderedJson open_event(const HeaderList& headers, const std::optional<std::string>& protocol,
                       const std::string& remote_address, const std::optional<http_transport::TlsSummary>& tls,
                       Secrets used);
// "rejected": an ordinary HTTP answer to the upgrade, with the first 65,536 bytes of its body.
OrderedJson rejected_event(int status, const HeaderList& headers, std::span<const std::uint8_t> body, Secrets used);
// "message", serialised: text as `data` (it must be valid UTF-8, which the WebSocket layer checks
// of every text message), binary as `dataBase64`. Written directly, since a message of a mebibyte
// costs several times more through a JSON value.
std::string message_line(bool text, std::span<const std::uint8_t> data, Secrets used);
OrderedJson close_event(int code, std::string_view reason, Initiator initiator, Secrets used);
// "error" with one of these codes.
inline constexpr std::string_view kMessageTooLarge = "message_too_large";
inline constexpr std::string_view kNetworkError = "network_error";
OrderedJson error_event(std::string_view code);

}  // namespace qf::websocket
