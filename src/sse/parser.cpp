#include "sse/parser.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace qf::sse {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A retry value: digits only; nullopt when it does not fit 64 bits.
std::optional<std::uint64_t> parse_retry(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool EventStreamParser::append(std::string_view bytes) {
  if (bytes.size() > kMaxLineBytes - line_.size()) {
    failed_ = true;
    return false;
  }
  line_ += bytes;
  return true;
}

bool EventStreamParser::feed(std::string_view chunk, std::vector<Event>& out) {
  if (failed_) return false;
  if (!start_checked_) {
    // A byte-order mark is skipped at the very start, also when it arrives split over chunks.
    while (!chunk.empty() && bom_matched_ < kByteOrderMark.size() && chunk.front() == kByteOrderMark[bom_matched_]) {
      ++bom_matched_;
      chunk.remove_prefix(1);
    }
    if (bom_matched_ == kByteOrderMark.size()) {
      start_checked_ = true;
    } else if (!chunk.empty()) {
      // Not a mark after all: the bytes matched so far are ordinary text.
      start_checked_ = true;
      if (!append(kByteOrderMark.substr(0, bom_matched_))) return false;
    } else {
      return true;
    }
  }
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (chunk[i] == '\n') {
        ++i;
        continue;
      }
    }
    const std::size_t end = chunk.find_first_of("\r\n", i);
    if (!append(chunk.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i))) return false;
    if (end == std::string_view::npos) break;
    after_cr_ = chunk[end] == '\r';
    i = end + 1;
    if (!line_end(out)) return false;
  }
  return true;
}

bool EventStreamParser::line_end(std::vector<Event>& out) {
  const std::string text = utf8_lossy(line_);
  line_.clear();
  process_line(text, out);
  if (data_.size() > kMaxDataBytes) {
    failed_ = true;
    return false;
  }
  return true;
}

void EventStreamParser::process_line(std::string_view line, std::vector<Event>& out) {
  if (line.empty()) {
    std::optional<std::uint64_t> retry = std::exchange(retry_, std::nullopt);
    std::string name = std::exchange(event_name_, {});
    if (has_data_) {
      out.push_back({name.empty() ? "message" : std::move(name), std::move(data_), last_id_, retry});
      data_.clear();
      has_data_ = false;
    }
    return;
  }
  if (line.front() == ':') return;
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    event_name_ = value;
  } else if (field == "data") {
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    if (ascii_digits(value)) retry_ = parse_retry(value);
  }
}

OrderedJson event_json(const Event& event) {
  OrderedJson j{{"type", "event"}, {"event", event.event}, {"data", event.data}};
  if (!event.id.empty()) j["id"] = event.id;
  if (event.retry) j["retry"] = *event.retry;
  return j;
}

}  // namespace qf::sse
