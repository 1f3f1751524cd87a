// The cookie jar from hostile responses. Input lines: the first is the request URL, then each
// line is a Set-Cookie value, or with a "C:" prefix a Cookie header the page gave, or a "U:" line
// switching to the URL of the next hop. Whatever the responses say, the jar keeps its limits and
// everything it hands back is accepted when the page sends it again.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <tuple>

#include "cookies/jar.hpp"
#include "fuzz_check.hpp"

using namespace qf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto take_line = [&]() {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
  };
  url::Url fallback = *url::parse("https://www.example.com/a/b");
  auto first = url::parse(take_line());
  url::Url url = first ? *first : fallback;

  cookies::Cookie seed{"seed", "1", "example.com", "/"};
  auto jar = cookies::build_jar({seed});
  QF_FUZZ_CHECK(jar.has_value());
  const std::int64_t now = 1'767'225'600;
  HeaderList request, response;
  auto flush = [&]() {
    cookies::apply_set_cookies(*jar, url, response, now);
    response.clear();
    HeaderList headers = request;
    cookies::cookie_header_for(*jar, url, headers, now);
  };
  while (!text.empty()) {
    std::string_view line = take_line();
    (void)cookies::parse_cookie_date(line);
    if (line.starts_with("C:")) {
      request.push_back({"cookie", std::string(line.substr(2))});
    } else if (line.starts_with("U:")) {
      flush();
      if (auto next = url::parse(line.substr(2))) url = *next;
    } else {
      response.push_back({"set-cookie", std::string(line)});
    }
  }
  flush();

  QF_FUZZ_CHECK(jar->cookies.size() <= cookies::kMaxCookies);
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  std::vector<cookies::Cookie> back;
  for (const auto& change : jar->changes) {
    QF_FUZZ_CHECK(keys.emplace(change.name, change.domain, change.path).second);
    auto read = cookies::read_cookie(Json::parse(dump_json(cookies::cookie_json(change))));
    QF_FUZZ_CHECK(read && *read == change);
    back.push_back(*read);
  }
  for (const auto& c : jar->cookies) QF_FUZZ_CHECK(cookies::build_jar({c}).has_value());
  for (const auto& c : back) QF_FUZZ_CHECK(cookies::build_jar({c}).has_value());
  return 0;
}
