// The ten vault routes: documents ("vault.data"), secrets and certificates ("vault.secrets").
// Each runs its work as one job on the blocking pool with the caller's origin as the site.
#pragma once

#include "server/handler.hpp"

namespace qf::server {

Reply vault_list_documents(Context& ctx);
Reply vault_read_document(Context& ctx);
Reply vault_write_document(Context& ctx);
Reply vault_delete_document(Context& ctx);
Reply vault_list_secrets(Context& ctx);
Reply vault_write_secret(Context& ctx);
Reply vault_delete_secret(Context& ctx);
Reply vault_list_certificates(Context& ctx);
Reply vault_write_certificate(Context& ctx);
Reply vault_delete_certificate(Context& ctx);

}  // namespace qf::server
