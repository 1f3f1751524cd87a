#include <gtest/gtest.h>

#include "websocket/commands.hpp"
#include "websocket/events.hpp"
#include "websocket/input.hpp"

namespace qf::websocket {
namespace {

constexpr const char* kId = "6f1c2a4e-8b3d-4c5e-9f7a-0b1c2d3e4f5a";

Json connect_body(Json extra) {
  Json body = {{"id", kId}, {"url", "ws://example.com/chat"}, {"timeoutMs", 5000}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return body;
}

Result<PreparedConnect> prepare(Json extra, const vault::SecretMap* secrets = nullptr) {
  auto input = read_connect_input(connect_body(std::move(extra)));
  if (!input) return std::unexpected(input.error());
  return prepare_connect(std::move(*input), secrets, nullptr);
}

TEST(WebSocketConnect, Rules) {
  struct Case {
    Json extra;
    std::optional<ErrorCode> error;
  };
  const Case cases[] = {
      {Json::object(), std::nullopt},
      {{{"url", "wss://[::1]:8443/a?b=c"}, {"protocols", {"chat.v1", "x-y"}}, {"verifyTls", false}}, std::nullopt},
      {{{"timeoutMs", 0}}, ErrorCode::invalid_request},
      {{{"timeoutMs", 120001}}, ErrorCode::invalid_request},
      {{{"timeoutMs", 120000}}, std::nullopt},
      {{{"url", "http://example.com/"}}, ErrorCode::invalid_request},
      {{{"url", "ws://user@example.com/"}}, ErrorCode::invalid_request},
      {{{"url", "ws://@example.com/"}}, ErrorCode::invalid_request},
      {{{"url", "ws://example.com:0/"}}, ErrorCode::invalid_request},
      {{{"url", "ws://example.com/#frag"}}, ErrorCode::invalid_request},
      {{{"url", "not a url"}}, ErrorCode::invalid_request},
      {{{"headers", {{{"name", "Sec-WebSocket-Extensions"}, {"value", "permessage-deflate"}}}}},
       ErrorCode::invalid_request},
      {{{"headers", {{{"name", "Upgrade"}, {"value", "h2c"}}}}}, ErrorCode::invalid_request},
      {{{"headers", {{{"name", "X-Token"}, {"value", "a\nb"}}}}}, ErrorCode::invalid_request},
      {{{"headers", {{{"name", "X-Token"}, {"value", "fine"}}}}}, std::nullopt},
      {{{"protocols", {"a,b"}}}, ErrorCode::invalid_request},
      {{{"protocols", {"a b"}}}, ErrorCode::invalid_request},
      {{{"protocols", {""}}}, ErrorCode::invalid_request},
      {{{"protocols", std::vector<std::string>(17, "p")}}, ErrorCode::invalid_request},
      {{{"protocols", std::vector<std::string>(16, "p")}}, std::nullopt},
      {{{"proxy", {{"url", "http://127.0.0.1:3128"}}}}, std::nullopt},
      {{{"proxy", {{"url", "socks5://127.0.0.1:1080"}}}}, ErrorCode::invalid_request},
  };
  for (const auto& c : cases) {
    auto prepared = prepare(c.extra);
    if (c.error) {
      ASSERT_FALSE(prepared) << c.extra.dump();
      EXPECT_EQ(prepared.error().code, *c.error) << c.extra.dump();
    } else {
      EXPECT_TRUE(prepared) << c.extra.dump();
    }
  }
  // Shape errors are found on reading.
  EXPECT_FALSE(read_connect_input(connect_body({{"unknown", 1}})));
  EXPECT_FALSE(read_connect_input(connect_body({{"id", "not-a-uuid"}})));
  EXPECT_FALSE(read_connect_input(connect_body({{"protocols", "chat"}})));
}

TEST(WebSocketConnect, SecretsAreExpandedForAllowedHostsOnly) {
  const vault::SecretMap secrets = {{"key", vault::SecretRecord{"s3cr3t", {"example.com"}, ""}}};
  auto prepared = prepare({{"url", "ws://example.com/?k={{secret:key}}"},
                           {"headers", {{{"name", "Authorization"}, {"value", "Bearer {{secret:key}}"}}}}},
                          &secrets);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->url.query, "k=s3cr3t");
  EXPECT_EQ(prepared->headers.at(0).value, "Bearer s3cr3t");
  EXPECT_EQ(prepared->used_secrets.size(), 1u);
  auto denied = prepare({{"url", "ws://other.example/?k={{secret:key}}"}}, &secrets);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ErrorCode::secret_host_denied);
  auto missing = prepare({{"url", "ws://example.com/?k={{secret:nope}}"}}, &secrets);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::secret_not_found);
  // References cannot grow the URL without bound: past the limit it is refused, after the hosts.
  std::string references;
  while (references.size() <= kMaxExpandedUrl / 6 * 14) references += "{{secret:key}}";
  auto huge = prepare({{"url", "ws://example.com/?k=" + references}}, &secrets);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code, ErrorCode::invalid_request);
  auto huge_elsewhere = prepare({{"url", "ws://other.example/?k=" + references}}, &secrets);
  ASSERT_FALSE(huge_elsewhere);
  EXPECT_EQ(huge_elsewhere.error().code, ErrorCode::secret_host_denied);
}

TEST(WebSocketConnect, SecretsThroughAProxyOnlyInAVerifiedTunnelOrToAnAllowedProxy) {
  const vault::SecretMap secrets = {{"key", vault::SecretRecord{"s3cr3t", {"example.com", "*.corp.test"}, ""}}};
  const Json header = {{{"name", "X-Key"}, {"value", "{{secret:key}}"}}};
  const Json proxy = {{"url", "http://proxy.test:3128"}};
  struct Case {
    Json extra;
    bool allowed;
  };
  const Case cases[] = {
      {{{"url", "ws://example.com/"}, {"proxy", proxy}}, false},
      {{{"url", "wss://example.com/"}, {"proxy", proxy}, {"verifyTls", false}}, false},
      {{{"url", "wss://example.com/"}, {"proxy", proxy}}, true},
      {{{"url", "ws://example.com/"}, {"proxy", {{"url", "http://p.corp.test"}}}}, true},
      {{{"url", "ws://example.com/"}, {"proxy", {{"url", "http://proxy.test"}, {"bypass", {"example.com"}}}}}, true},
      // The header limit counts the expanded value, and comes after the host checks.
      {{{"url", "ws://example.com/"}, {"proxy", proxy},
        {"headers", {{{"name", "X"}, {"value", std::string(65'000, 'h') + "{{secret:key}}"}}}}}, false},
  };
  for (Case c : cases) {
    if (!c.extra.contains("headers")) c.extra["headers"] = header;
    auto prepared = prepare(c.extra, &secrets);
    if (c.allowed) {
      EXPECT_TRUE(prepared) << c.extra.dump();
    } else {
      ASSERT_FALSE(prepared) << c.extra.dump();
      EXPECT_EQ(prepared.error().code, ErrorCode::secret_host_denied) << c.extra.dump();
    }
  }
}

TEST(WebSocketCommands, SendAndClose) {
  auto text = read_send_input({{"id", kId}, {"text", "hi"}});
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->payload, (Bytes{'h', 'i'}));
  auto binary = read_send_input({{"id", kId}, {"binaryBase64", "AAEC"}});
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->payload, (Bytes{0, 1, 2}));
  const std::pair<Json, ErrorCode> bad_sends[] = {
      {{{"id", kId}}, ErrorCode::invalid_request},
      {{{"id", kId}, {"text", "a"}, {"binaryBase64", "AA=="}}, ErrorCode::invalid_request},
      {{{"id", kId}, {"binaryBase64", "A"}}, ErrorCode::invalid_request},
      {{{"id", kId}, {"text", std::string(kMaxMessage + 1, 'x')}}, ErrorCode::request_too_large},
  };
  for (const auto& [body, code] : bad_sends) {
    auto sent = read_send_input(body);
    ASSERT_FALSE(sent) << body.dump().substr(0, 80);
    EXPECT_EQ(sent.error().code, code);
  }
  EXPECT_TRUE(read_send_input({{"id", kId}, {"text", std::string(kMaxMessage, 'x')}}));

  const std::pair<Json, bool> closes[] = {
      {{{"id", kId}}, true},
      {{{"id", kId}, {"code", 1000}}, true},
      {{{"id", kId}, {"code", 3000}}, true},
      {{{"id", kId}, {"code", 4999}, {"reason", std::string(123, 'r')}}, true},
      {{{"id", kId}, {"code", 1001}}, false},
      {{{"id", kId}, {"code", 2999}}, false},
      {{{"id", kId}, {"code", 5000}}, false},
      {{{"id", kId}, {"reason", std::string(124, 'r')}}, false},
  };
  for (const auto& [body, ok] : closes) EXPECT_EQ(read_close_input(body).has_value(), ok) << body.dump().substr(0, 80);
  EXPECT_EQ(read_close_input({{"id", kId}})->code, 1000);
}

}  // namespace
}  // namespace qf::websocket

namespace qf::websocket {
namespace {

Command text_command(std::string text) {
  Command c;
  c.payload.assign(text.begin(), text.end());
  return c;
}

std::string text_of(const Command& c) { return std::string(c.payload.begin(), c.payload.end()); }

using Admission = CommandQueue::Admission;

TEST(WebSocketCommandQueue, FullQueueHoldsCommandsInOrderUntilThePumpTakesOne) {
  CommandQueue queue(2);
  int notified = 0;
  queue.set_notify([&] { ++notified; });
  std::vector<std::pair<std::string, Admission>> answers;
  auto answer = [&](std::string name) { return [&answers, name](Admission a) { answers.emplace_back(name, a); }; };
  queue.push(text_command("a"), answer("a"));
  queue.push(text_command("b"), answer("b"));
  queue.push(text_command("c"), answer("c"));  // full: waits
  queue.push(text_command("d"), answer("d"));
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, Admission>>{{"a", Admission::queued}, {"b", Admission::queued}}));
  EXPECT_EQ(notified, 2);

  EXPECT_EQ(text_of(*queue.pop()), "a");  // admits c
  EXPECT_EQ(answers.back(), std::make_pair(std::string("c"), Admission::queued));
  EXPECT_EQ(text_of(*queue.pop()), "b");  // admits d
  EXPECT_EQ(text_of(*queue.pop()), "c");
  EXPECT_EQ(text_of(*queue.pop()), "d");
  EXPECT_FALSE(queue.pop());
  EXPECT_EQ(answers.size(), 4u);
}

TEST(WebSocketCommandQueue, ClosingRefusesWaitingAndLaterCommands) {
  CommandQueue queue(1);
  std::vector<Admission> answers;
  auto record = [&](Admission a) { answers.push_back(a); };
  queue.push(text_command("a"), record);
  queue.push(text_command("b"), record);
  queue.close();
  queue.push(text_command("c"), record);
  EXPECT_EQ(answers, (std::vector<Admission>{Admission::queued, Admission::closed, Admission::closed}));
  EXPECT_TRUE(queue.closed());
  EXPECT_FALSE(queue.pop());
}

TEST(WebSocketCommandQueue, CommandsPastTheWaitingOrByteBoundAreBusy) {
  // Four queued, two waiting, ten payload bytes held in all.
  CommandQueue queue(4, 2, 10);
  std::vector<Admission> answers;
  auto record = [&](Admission a) { answers.push_back(a); };
  for (auto text : {"12345", "1234", "12", "1"}) queue.push(text_command(text), record);
  EXPECT_EQ(answers, (std::vector<Admission>{Admission::queued, Admission::queued, Admission::busy, Admission::queued}));
  EXPECT_EQ(text_of(*queue.pop()), "12345");  // what the pump took no longer counts
  queue.push(text_command("12345"), record);
  for (int i = 0; i < 4; ++i) queue.push(text_command(""), record);  // one queued, two waiting, one busy
  EXPECT_EQ(answers, (std::vector<Admission>{Admission::queued, Admission::queued, Admission::busy, Admission::queued,
                                             Admission::queued, Admission::queued, Admission::busy}));
  queue.close();
  EXPECT_EQ(answers.size(), 9u);
  EXPECT_EQ(answers.back(), Admission::closed);
}

TEST(WebSocketCommandQueue, NotifyIsCalledForCommandsQueuedBeforeItWasSet) {
  CommandQueue queue;
  queue.push(text_command("early"), [](Admission) {});
  int notified = 0;
  queue.set_notify([&] { ++notified; });
  EXPECT_EQ(notified, 1);
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WebSocketEvents, MessagesAreWrittenAsTheJsonSerialiserWould) {
  const std::string texts[] = {"", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t\x01\x1f\x7f",
                               "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::string("nul\0in", 6)};
  for (const auto& text : texts) {
    const OrderedJson expected{{"type", "message"}, {"kind", "text"}, {"data", text}};
    EXPECT_EQ(message_line(true, bytes(text), {}), dump_json(expected)) << text;
  }
  const std::string binary("\x00\xff\x10 binary", 10);
  EXPECT_EQ(message_line(false, bytes(binary), {}),
            dump_json(OrderedJson{{"type", "message"}, {"kind", "binary"}, {"dataBase64", base64_encode(bytes(binary))}}));
  EXPECT_EQ(message_line(false, {}, {}), R"({"type":"message","kind":"binary","dataBase64":""})");
}

TEST(WebSocketEvents, ServerChosenTextsAreScrubbedOfUsedSecrets) {
  const std::vector<secrets::UsedSecret> used{{"tok", "s3cr3t", {}, ""}};
  EXPECT_EQ(message_line(true, bytes("a s3cr3t b"), used),
            R"({"type":"message","kind":"text","data":"a {{secret:tok}} b"})");
  EXPECT_EQ(message_line(false, bytes("s3cr3t"), used),
            dump_json(OrderedJson{{"type", "message"}, {"kind", "binary"}, {"dataBase64", base64_encode(bytes("{{secret:tok}}"))}}));
  EXPECT_EQ(dump_json(close_event(4000, "bye s3cr3t", Initiator::server, used)),
            R"({"type":"close","code":4000,"reason":"bye {{secret:tok}}","initiator":"server"})");
  const HeaderList headers{{"X-Echo", "s3cr3t"}, {"Content-Type", "text/plain"}, {"X-S3CR3T", "1"}};
  const std::string body = std::string(70000, 'a') + "s3cr3t";
  const OrderedJson rejected = rejected_event(403, headers, bytes(body), used);
  EXPECT_EQ(dump_json(rejected["headers"]),
            R"([{"name":"x-echo","value":"{{secret:tok}}"},{"name":"content-type","value":"text/plain"},)"
            R"({"name":"x-{{secret:tok}}","value":"1"}])");
  // Only the first 65,536 bytes are kept, so the secret past them is not in the event at all.
  EXPECT_EQ(base64_decode(rejected["bodyBase64"].get<std::string>())->size(), kRejectedBodyBytes);
  const OrderedJson opened = open_event(headers, std::nullopt, "127.0.0.1:80", std::nullopt, used);
  EXPECT_EQ(dump_json(opened), R"({"type":"open","status":101,"headers":[{"name":"x-echo","value":"{{secret:tok}}"},)"
                               R"({"name":"content-type","value":"text/plain"},{"name":"x-{{secret:tok}}","value":"1"}],)"
                               R"("protocol":null,)"
                               R"("remoteAddress":"127.0.0.1:80","tls":null})");
}

}  // namespace
}  // namespace qf::websocket
