// The walker over the answer section of a DNS response message.
#include <cstdint>
#include <span>

#include "dns/answer.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto records = qf::dns::read_answer_records(std::span(data, size));
  if (!records) return 0;
  QF_FUZZ_CHECK(records->size() <= qf::dns::kMaxRecords);
  qf::dns::DnsAnswer answer{"example.com", qf::dns::RecordType::a, qf::dns::DnsStatus::noerror, *records};
  (void)qf::dump_json(qf::dns::to_json(answer));
  return 0;
}
