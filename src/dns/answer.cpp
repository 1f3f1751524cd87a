#include "dns/answer.hpp"

#include <ares.h>

#include <memory>

#include "core/ip_address.hpp"
#include "net/text.hpp"

namespace qf::dns {
namespace {

// Cuts to the byte limit and guarantees valid UTF-8.
std::string bounded_text(std::string_view bytes) { return utf8_lossy(bytes.substr(0, kMaxTextBytes)); }

// A domain name in presentation form, "." for the root.
std::string name_text(std::string_view name) { return name.empty() ? std::string(".") : bounded_text(name); }

// TXT data: the character strings joined without separator, each cut to the byte limit.
template <typename Strings>
std::string joined_txt(const Strings& strings) {
  std::string joined;
  for (std::string_view s : strings) joined.append(s.substr(0, kMaxTextBytes));
  return utf8_lossy(joined);
}

// A bounds-checked cursor over one message. Domain names are expanded by c-ares, which
// follows compression pointers within the message and refuses loops.
class MessageReader {
 public:
  explicit MessageReader(std::span<const std::uint8_t> message) : message_(message) {}

  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }

  std::uint16_t u16() {
    if (!need(2)) return 0;
    const auto v = static_cast<std::uint16_t>(message_[pos_] << 8 | message_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!need(n)) return {};
    auto out = message_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // The name at the cursor in presentation form, "." for the root; c-ares escapes dots inside
  // labels and bytes outside printable ASCII.
  std::string name() {
    if (!ok_ || pos_ >= message_.size()) {
      ok_ = false;
      return {};
    }
    char* expanded = nullptr;
    long length = 0;
    if (ares_expand_name(message_.data() + pos_, message_.data(), static_cast<int>(message_.size()), &expanded,
                         &length) != ARES_SUCCESS) {
      ok_ = false;
      return {};
    }
    std::unique_ptr<char, decltype(&ares_free_string)> owner(expanded, ares_free_string);
    pos_ += static_cast<std::size_t>(length);
    return name_text(expanded);
  }

 private:
  bool need(std::size_t n) {
    if (ok_ && message_.size() - pos_ >= n) return true;
    ok_ = false;
    return false;
  }

  std::span<const std::uint8_t> message_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

enum class DataOutcome { kept, skipped, malformed };

// TXT: the character strings joined, each cut; a record with too many strings is skipped.
DataOutcome read_txt(std::span<const std::uint8_t> rdata, std::string& data) {
  std::vector<std::string_view> strings;
  for (std::size_t pos = 0; pos < rdata.size();) {
    const std::size_t length = rdata[pos];
    if (rdata.size() - pos - 1 < length) return DataOutcome::malformed;
    strings.emplace_back(reinterpret_cast<const char*>(rdata.data() + pos + 1), length);
    pos += 1 + length;
  }
  if (strings.size() > kMaxTxtStrings) return DataOutcome::skipped;
  data = joined_txt(strings);
  return DataOutcome::kept;
}

// Fills `record.data` (and the preference) from the `length` bytes of record data at the
// reader's cursor.
DataOutcome read_data(MessageReader& reader, std::uint16_t length, DnsRecord& record) {
  const std::size_t end = reader.pos() + length;
  switch (record.type) {
    case RecordType::a:
    case RecordType::aaaa: {
      IpAddress address;
      address.v6 = record.type == RecordType::aaaa;
      if (length != (address.v6 ? 16 : 4)) return DataOutcome::malformed;
      const auto raw = reader.bytes(length);
      std::copy(raw.begin(), raw.end(), address.bytes.begin());
      record.data = address.to_string();
      break;
    }
    case RecordType::cname:
    case RecordType::ns:
    case RecordType::ptr:
      record.data = reader.name();
      break;
    case RecordType::mx:
      record.preference = reader.u16();
      record.data = reader.name();
      break;
    case RecordType::soa: {
      // primary server, mailbox, then serial, refresh, retry, expire and default TTL
      std::string data = reader.name();
      data += ' ' + reader.name();
      for (int i = 0; i < 5; ++i) data += ' ' + std::to_string(reader.u32());
      record.data = std::move(data);
      break;
    }
    case RecordType::txt:
      if (auto outcome = read_txt(reader.bytes(length), record.data); outcome != DataOutcome::kept) return outcome;
      break;
  }
  return reader.ok() && reader.pos() == end ? DataOutcome::kept : DataOutcome::malformed;
}

}  // namespace

Result<std::vector<DnsRecord>> read_answer_records(std::span<const std::uint8_t> message) {
  MessageReader reader(message);
  reader.bytes(4);  // id, flags
  const std::uint16_t questions = reader.u16();
  const std::uint16_t answers = reader.u16();
  reader.bytes(4);  // authority and additional counts
  for (std::uint16_t i = 0; i < questions && reader.ok(); ++i) {
    reader.name();
    reader.bytes(4);  // type, class
  }
  std::vector<DnsRecord> records;
  for (std::uint16_t i = 0; i < answers && reader.ok() && records.size() < kMaxRecords; ++i) {
    DnsRecord record;
    record.name = reader.name();
    const std::uint16_t type = reader.u16();
    reader.u16();  // class
    record.ttl = reader.u32();
    const std::uint16_t length = reader.u16();
    if (!reader.ok() || message.size() - reader.pos() < length) return fail(ErrorCode::dns_unavailable);
    const auto known = record_type_from_number(type);
    if (!known) {
      reader.bytes(length);
      continue;
    }
    record.type = *known;
    const DataOutcome outcome = read_data(reader, length, record);
    if (outcome == DataOutcome::malformed) return fail(ErrorCode::dns_unavailable);
    if (outcome == DataOutcome::kept) records.push_back(std::move(record));
  }
  if (!reader.ok()) return fail(ErrorCode::dns_unavailable);
  return records;
}

Result<std::vector<DnsRecord>> read_answer_records(std::span<const platform::DnsRecordFields> parsed) {
  std::vector<DnsRecord> records;
  for (const auto& fields : parsed) {
    if (records.size() >= kMaxRecords) break;
    const auto known = record_type_from_number(fields.type);
    if (!known) continue;
    DnsRecord record{name_text(fields.owner), *known, fields.ttl, {}, {}};
    switch (*known) {
      case RecordType::a:
      case RecordType::aaaa: {
        if (!fields.address || fields.address->v6 != (*known == RecordType::aaaa)) return fail(ErrorCode::dns_unavailable);
        IpAddress address = *fields.address;
        address.scope_id = 0;
        record.data = address.to_string();
        break;
      }
      case RecordType::cname:
      case RecordType::ns:
      case RecordType::ptr:
        record.data = name_text(fields.host);
        break;
      case RecordType::mx:
        record.preference = fields.preference;
        record.data = name_text(fields.host);
        break;
      case RecordType::soa:
        record.data = name_text(fields.host) + ' ' + name_text(fields.mailbox);
        for (std::uint32_t n : fields.numbers) record.data += ' ' + std::to_string(n);
        break;
      case RecordType::txt:
        if (fields.strings.size() > kMaxTxtStrings) continue;
        record.data = joined_txt(fields.strings);
        break;
    }
    records.push_back(std::move(record));
  }
  return records;
}

OrderedJson to_json(const DnsAnswer& answer) {
  static constexpr std::string_view kStatus[] = {"noerror", "nodata", "nxdomain"};
  OrderedJson records = OrderedJson::array();
  for (const auto& r : answer.records) {
    records.push_back(OrderedJson{
        {"name", r.name},
        {"type", info(r.type).name},
        {"ttl", r.ttl},
        {"data", r.data},
        {"preference", r.preference ? OrderedJson(*r.preference) : OrderedJson(nullptr)},
    });
  }
  return OrderedJson{
      {"name", answer.name},
      {"type", info(answer.type).name},
      {"status", kStatus[static_cast<int>(answer.status)]},
      {"records", std::move(records)},
  };
}

}  // namespace qf::dns
