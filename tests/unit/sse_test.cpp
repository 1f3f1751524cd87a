#include <gtest/gtest.h>

#include "sse/parser.hpp"

namespace qf::sse {
namespace {

struct Fixture {
  std::string stream;
  std::vector<Event> events;
};

Event ev(std::string data, std::string name = "message", std::string id = "",
         std::optional<std::uint64_t> retry = std::nullopt) {
  return {std::move(name), std::move(data), std::move(id), retry};
}

std::vector<Fixture> fixtures() {
  using namespace std::string_literals;
  return {
      {"data: a\ndata: b\n\n", {ev("a\nb")}},
      {"event: x\n\ndata: y\n\n", {ev("y")}},
      {"event: custom\ndata: z\n\n", {ev("z", "custom")}},
      {"id: 7\ndata: 1\n\ndata: 2\n\n", {ev("1", "message", "7"), ev("2", "message", "7")}},
      {"id: 1\ndata: x\n\nid\ndata: y\n\n", {ev("x", "message", "1"), ev("y")}},
      {"id: 1\ndata: x\n\nid: a\0b\ndata: y\n\n"s, {ev("x", "message", "1"), ev("y", "message", "1")}},
      {"retry: 3000\ndata: 1\n\ndata: 2\n\n", {ev("1", "message", "", 3000), ev("2")}},
      {"retry: 3s\nretry: +5\nretry:\ndata: 1\n\n", {ev("1")}},
      {"retry: 5\nretry: 99999999999999999999\ndata: 1\n\n", {ev("1")}},
      {"retry: 18446744073709551615\ndata: 1\n\n", {ev("1", "message", "", UINT64_MAX)}},
      {"retry: 18446744073709551616\ndata: 1\n\n", {ev("1")}},
      {"retry: 10\n\ndata: 1\n\n", {ev("1")}},  // a retry is cleared by a blank line without data
      {": comment\n\n:\n\n", {}},
      {"data\n\ndata:\n\n", {ev(""), ev("")}},
      {"data:no-space\ndata:  two\ndata: x: y\n\n", {ev("no-space\n two\nx: y")}},
      {"Data: x\nfoo: bar\n\n", {}},
      {"data: a\r\rdata: b\r\n\r\ndata: c\n\r\n", {ev("a"), ev("b"), ev("c")}},
      {"data: a\n\r\n\r\rdata: b\r\r", {ev("a"), ev("b")}},
      {"\xEF\xBB\xBF" "data: x\n\n", {ev("x")}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "data: x\n\n", {}},  // only one mark is skipped
      {"\xEF\xBB" "data: x\n\ndata: y\n\n", {ev("y")}},
      {"\xEF" "\n" "data: y\n\n", {ev("y")}},
      {"data: x\n\n\xEF\xBB\xBF" "data: y\n\n", {ev("x")}},
      {"data: \xFF\xC3\n\n", {ev("\xEF\xBF\xBD\xEF\xBF\xBD")}},
      {"event: caf\xC3\xA9\ndata: \xE2\x82\xAC\n\n", {ev("\xE2\x82\xAC", "caf\xC3\xA9")}},
      {"data: x\n\ndata: partial\n", {ev("x")}},
      {"data: x\n\ndata: y\n\r", {ev("x"), ev("y")}},  // LF then CR: two line ends
  };
}

std::vector<Event> parse_chunks(const std::vector<std::string_view>& chunks, bool* ok = nullptr) {
  EventStreamParser parser;
  std::vector<Event> out;
  bool good = true;
  for (auto chunk : chunks) good = parser.feed(chunk, out) && good;
  if (ok) *ok = good;
  return out;
}

TEST(EventStreamParser, FixturesSplitAtEveryByte) {
  for (const Fixture& f : fixtures()) {
    const std::string_view s = f.stream;
    EXPECT_EQ(parse_chunks({s}), f.events) << s;
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
      EXPECT_EQ(parse_chunks({s.substr(0, cut), s.substr(cut)}), f.events) << s << " cut at " << cut;
      for (std::size_t cut2 = cut; cut2 <= s.size(); ++cut2) {
        ASSERT_EQ(parse_chunks({s.substr(0, cut), s.substr(cut, cut2 - cut), s.substr(cut2)}), f.events)
            << s << " cut at " << cut << " and " << cut2;
      }
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    EXPECT_EQ(parse_chunks(bytes), f.events) << s << " byte by byte";
  }
}

TEST(EventStreamParser, LineLimit) {
  const std::string at_limit = "data:" + std::string(kMaxLineBytes - 5, 'x');
  for (const std::string_view ending : {"\n", "\r", "\r\n"}) {
    bool ok = false;
    auto events = parse_chunks({at_limit, ending, ending}, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.size(), kMaxLineBytes - 5);
  }
  // One byte more, whether the line ends later or never.
  const std::string over = at_limit + "y\n\n", whole = "data: ok\n\n" + at_limit + "y";
  for (const auto& chunks : std::vector<std::vector<std::string_view>>{
           {"data: ok\n\n", at_limit, "y"}, {"data: ok\n\n", over}, {whole}}) {
    bool ok = true;
    auto events = parse_chunks(chunks, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(events, std::vector<Event>{ev("ok")});  // what came before the error is kept
  }
  // A leading byte-order mark does not count towards the line.
  bool ok = false;
  parse_chunks({"\xEF\xBB", "\xBF" + at_limit + "\n\n"}, &ok);
  EXPECT_TRUE(ok);
}

TEST(EventStreamParser, DataLimit) {
  const std::string half = "data:" + std::string(kMaxDataBytes / 2, 'a') + "\n";
  const std::string rest = "data:" + std::string(kMaxDataBytes / 2 - 1, 'b') + "\n";
  bool ok = false;
  auto events = parse_chunks({half, rest, "\n"}, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.size(), kMaxDataBytes);

  EventStreamParser parser;
  std::vector<Event> out;
  EXPECT_TRUE(parser.feed(half, out));
  EXPECT_FALSE(parser.feed(rest.substr(0, 5) + "b" + rest.substr(5), out));  // one byte over
  EXPECT_TRUE(parser.failed());
  EXPECT_FALSE(parser.feed("\n", out));
  EXPECT_TRUE(out.empty());
}

TEST(EventStreamParser, Lines) {
  const std::pair<Event, std::string> cases[] = {
      {ev("a\nb"), R"({"type":"event","event":"message","data":"a\nb"})"},
      {ev("", "x", "7", 3000), R"({"type":"event","event":"x","data":"","id":"7","retry":3000})"},
  };
  for (const auto& [event, line] : cases) EXPECT_EQ(dump_json(event_json(event)), line);
}

}  // namespace
}  // namespace qf::sse
