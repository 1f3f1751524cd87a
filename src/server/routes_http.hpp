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

// Work that may need the site's secrets or a client certificate from the vault. Answers "forbidden"
// when it refers to either without the `vault.secrets` capability; otherwise defers, reads the
// records on the blocking pool when any are needed ("busy" when the pool cannot take the read),
// and calls `run` on the connection's context with them.
using MaterialRun = std::function<void(AgentState& state, boost::asio::io_context& io, VaultMaterial material,
                                       const CancelToken& cancel, std::function<void(Reply)> done)>;
Reply defer_with_vault_material(Context& ctx, bool secrets, std::optional<std::string> certificate,
                                MaterialRun run);

Reply http_request(Context& ctx);
Reply sse_stream(Context& ctx);

}  // namespace qf::server
