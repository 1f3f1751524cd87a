#include "dns/resolver.hpp"

namespace qf::dns {

Result<DnsAnswer> lookup(const DnsLookupRequest& request, const CancelToken& cancel, const LookupOptions& options) {
  auto reply = platform::dns_query(request.name, info(request.type).number, cancel, options);
  if (!reply) return std::unexpected(reply.error());

  DnsAnswer answer{request.name, request.type, DnsStatus::nodata, {}};
  switch (reply->status) {
    case platform::DnsQueryStatus::answered: {
      auto records = std::visit([](const auto& form) { return read_answer_records(form); }, reply->answer);
      if (!records) return std::unexpected(records.error());
      answer.records = std::move(*records);
      answer.status = answer.records.empty() ? DnsStatus::nodata : DnsStatus::noerror;
      return answer;
    }
    case platform::DnsQueryStatus::name_error:
      answer.status = DnsStatus::nxdomain;
      return answer;
    case platform::DnsQueryStatus::no_records:
      return answer;
  }
  return fail(ErrorCode::dns_unavailable);
}

}  // namespace qf::dns
