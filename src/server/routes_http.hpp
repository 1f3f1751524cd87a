// The http.request route and the reading of a handed-over event stream (sse.stream).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "server/handler.hpp"
#include "vault/records.hpp"

namespace boost::asio {
class io_context;
}

namespace qf::server {

// The vault records a request refers to: the site's secrets and a named client certificate.
struct VaultMaterial {
  std::optional<vault::SecretMap> secrets;
  std::optional<vault::CertificateRecord> certificate;
};

// Calls `next` on `io`'s thread with the records: at once when none are needed, else after reading
// them on the blocking pool ("busy" when the pool cannot take the read).
void with_vault_material(AgentState& state, boost::asio::io_context& io, std::string origin, bool secrets,
                         std::optional<std::string> certificate, std::function<void(Result<VaultMaterial>)> next);

Reply http_request(Context& ctx);
Reply sse_stream(Context& ctx);

}  // namespace qf::server
