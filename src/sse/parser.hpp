// Incremental parser of the "text/event-stream" format: fed the body in chunks of any size, it
// yields each event as soon as its blank line arrives. Lines and event data are bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace qf::sse {

inline constexpr std::size_t kMaxLineBytes = 1'048'576;
inline constexpr std::size_t kMaxDataBytes = 1'048'576;

// The stream error a too long line or event ends with.
inline constexpr std::string_view kEventTooLarge = "event_too_large";

struct Event {
  std::string event;                   // the event name, "message" when none was given
  std::string data;                    // data lines joined by line feeds
  std::string id;                      // the last event id, kept across events ("" when none)
  std::optional<std::uint64_t> retry;  // a retry field given since the previous event

  friend bool operator==(const Event&, const Event&) = default;
};

class EventStreamParser {
 public:
  // Parses one chunk and appends the events it completes to `out`. False once a line or an
  // event's data passes 1,048,576 bytes ("event_too_large"); the parser then stays failed.
  bool feed(std::string_view chunk, std::vector<Event>& out);
  bool feed(std::span<const std::uint8_t> chunk, std::vector<Event>& out) {
    return feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()), out);
  }
  bool failed() const { return failed_; }

 private:
  bool line_end(std::vector<Event>& out);
  void process_line(std::string_view line, std::vector<Event>& out);
  bool append(std::string_view bytes);

  std::string line_;
  bool after_cr_ = false;
  std::size_t bom_matched_ = 0;  // bytes of a leading byte-order mark matched so far
  bool start_checked_ = false;
  std::string event_name_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
  bool failed_ = false;
};

// One stream line: {"type":"event","event":...,"data":...} with "id" when the last event id is not
// empty and "retry" when one was given.
OrderedJson event_json(const Event& event);

}  // namespace qf::sse
