#include "server/routes_vault.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "state/state.hpp"
#include "vault/endpoints.hpp"

namespace qf::server {
namespace {

Reply to_reply(Result<OrderedJson> result) {
  if (!result) return result.error();
  return std::move(*result);
}

Reply to_reply(Result<std::string> result) {
  if (!result) return result.error();
  return RawJsonReply{200, std::move(*result)};
}

Reply to_reply(Result<void> result) {
  if (!result) return result.error();
  return EmptyReply{};
}

// Reads the route's request record from the body at once (a refused body never waits for the
// vault), then runs `work(store, origin, record)` on the blocking pool. The body is taken from the
// request and dropped here; the job owns the record and a copy of the origin.
template <class Parse, class Work>
Reply vault_job(Context& ctx, Parse parse, Work work) {
  auto record = parse(Json(std::move(ctx.request.body)));
  if (!record) return record.error();
  vault::VaultStore& store = ctx.state.vault();
  // Shared, so that copies of the job do not copy a document.
  auto owned = std::make_shared<std::decay_t<decltype(*record)>>(std::move(*record));
  return run_blocking(ctx.state, [&store, work, origin = ctx.session->origin, owned](const CancelToken&) {
    return to_reply(work(store, origin, std::move(*owned)));
  });
}

template <class Work>
Reply vault_get_job(Context& ctx, Work work) {
  vault::VaultStore& store = ctx.state.vault();
  return run_blocking(ctx.state, [&store, work, origin = ctx.session->origin](const CancelToken&) {
    return to_reply(work(store, origin));
  });
}

}  // namespace

Reply vault_list_documents(Context& ctx) { return vault_get_job(ctx, vault::list_documents); }
Reply vault_read_document(Context& ctx) {
  return vault_job(ctx, vault::parse_document_read,
                   [](vault::VaultStore& store, const std::string& origin, vault::DocumentRead request) {
                     return vault::read_document(store, origin, request);
                   });
}
Reply vault_write_document(Context& ctx) {
  return vault_job(ctx, vault::parse_document_write,
                   [](vault::VaultStore& store, const std::string& origin, vault::DocumentWrite request) {
                     return vault::write_document(store, origin, request);
                   });
}
Reply vault_delete_document(Context& ctx) {
  return vault_job(ctx, vault::parse_document_delete,
                   [](vault::VaultStore& store, const std::string& origin, vault::DocumentDelete request) {
                     return vault::delete_document(store, origin, request);
                   });
}
Reply vault_list_secrets(Context& ctx) { return vault_get_job(ctx, vault::list_secrets); }
Reply vault_write_secret(Context& ctx) {
  return vault_job(ctx, vault::parse_secret_write,
                   [](vault::VaultStore& store, const std::string& origin, vault::SecretWrite request) {
                     return vault::write_secret(store, origin, std::move(request));
                   });
}
Reply vault_delete_secret(Context& ctx) {
  return vault_job(ctx, vault::parse_entry_name,
                   [](vault::VaultStore& store, const std::string& origin, vault::EntryName request) {
                     return vault::delete_secret(store, origin, request);
                   });
}
Reply vault_list_certificates(Context& ctx) { return vault_get_job(ctx, vault::list_certificates); }
Reply vault_write_certificate(Context& ctx) {
  return vault_job(ctx, vault::parse_certificate_write,
                   [](vault::VaultStore& store, const std::string& origin, vault::CertificateWrite request) {
                     return vault::write_certificate(store, origin, std::move(request));
                   });
}
Reply vault_delete_certificate(Context& ctx) {
  return vault_job(ctx, vault::parse_entry_name,
                   [](vault::VaultStore& store, const std::string& origin, vault::EntryName request) {
                     return vault::delete_certificate(store, origin, request);
                   });
}

}  // namespace qf::server
