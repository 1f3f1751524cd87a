// What a hostile WebSocket server sends after the opening handshake, read the way a session reads
// it (pieces of up to 128 KiB until the message is done, a 1 MiB message limit): no crash, every
// message within the limit, and every message the session passes on (text must be valid UTF-8) a
// valid JSON event that carries the message unchanged. The first byte chooses how the bytes are cut into reads.
#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "fuzz_check.hpp"
#include "websocket/events.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using boost::system::error_code;

namespace fuzz {

constexpr std::size_t kMaxMessage = 1'048'576;
constexpr std::size_t kReadPiece = 131'072;

// A connection whose server side answers the upgrade and then sends `frames`, `step` bytes or
// fewer per read; what the client writes is dropped.
class MemoryLayer {
 public:
  using executor_type = asio::io_context::executor_type;
  MemoryLayer(asio::io_context& io, std::string_view frames, std::size_t step)
      : io_(io), frames_(frames), step_(step) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    if (pending_.empty() && !answered_) answer_upgrade();
    if (pending_.empty()) {
      if (frames_.empty()) {
        ec = asio::error::eof;
        return 0;
      }
      const std::size_t n = std::min(step_, frames_.size());
      pending_.assign(frames_.substr(0, n));
      frames_.remove_prefix(n);
    }
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(pending_));
    pending_.erase(0, n);
    ec = {};
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    const std::size_t n = asio::buffer_size(buffers);
    std::string text(n, '\0');
    asio::buffer_copy(asio::buffer(text), buffers);
    if (!answered_) request_ += text;
    ec = {};
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    return read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    asio::post(io_, beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    asio::post(io_, beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

 private:
  void answer_upgrade() {
    answered_ = true;
    const std::string_view marker = "Sec-WebSocket-Key: ";
    const auto at = request_.find(marker);
    QF_FUZZ_CHECK(at != std::string::npos);
    const std::string key =
        request_.substr(at + marker.size(), request_.find("\r\n", at) - at - marker.size()) +
        "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    pending_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + qf::base64_encode(digest) + "\r\n\r\n";
  }

  asio::io_context& io_;
  std::string_view frames_;
  const std::size_t step_;
  std::string request_;
  std::string pending_;
  bool answered_ = false;
};

[[maybe_unused]] void beast_close_socket(MemoryLayer&) {}
[[maybe_unused]] void teardown(beast::role_type, MemoryLayer&, error_code& ec) { ec = {}; }
template <class Handler>
void async_teardown(beast::role_type, MemoryLayer& layer, Handler&& handler) {
  asio::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

using Stream = ws::stream<MemoryLayer, false>;

// Reads messages until the stream fails, checking each one.
struct Reader {
  Stream& ws;
  beast::flat_buffer buffer;
  int messages = 0;
  bool ended = false;

  void next() {
    ws.async_read_some(buffer.prepare(kReadPiece), [this](error_code ec, std::size_t n) {
      buffer.commit(n);
      QF_FUZZ_CHECK(buffer.size() <= kMaxMessage);
      if (ec) {
        ended = true;
        return;
      }
      if (ws.is_message_done()) check_message();
      if (!ended) next();
    });
  }

  void check_message() {
    const auto data = buffer.cdata();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    const bool text = ws.got_text();
    // A text message that ends inside a character gets past the stream (its last fragment
    // empty); the session fails the connection for it, as for any other invalid text.
    if (text && !qf::is_valid_utf8(bytes)) {
      ended = true;
      return;
    }
    const std::string line = qf::websocket::message_line(
        text, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, {});
    auto parsed = qf::parse_json_strict(line);
    QF_FUZZ_CHECK(parsed.has_value());
    if (text) {
      QF_FUZZ_CHECK((*parsed)["data"].get<std::string>() == bytes);
    } else {
      auto decoded = qf::base64_decode((*parsed)["dataBase64"].get<std::string>());
      QF_FUZZ_CHECK(decoded && std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) == bytes);
    }
    buffer.consume(buffer.size());
    ++messages;
  }
};

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 32 + 1;
  asio::io_context io;
  fuzz::Stream stream(io, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), step);
  stream.read_message_max(fuzz::kMaxMessage);
  error_code ec;
  stream.handshake("example.test", "/", ec);
  QF_FUZZ_CHECK(!ec);
  fuzz::Reader reader{stream, {}, 0, false};
  reader.next();
  io.run();
  QF_FUZZ_CHECK(reader.ended);
  return 0;
}
