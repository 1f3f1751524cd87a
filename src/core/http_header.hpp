// One HTTP header line as requests and results carry it.
#pragma once

#include <string>
#include <vector>

namespace qf {

// A header name (lower case once validated) and its value bytes.
struct HeaderEntry {
  std::string name;
  std::string value;

  friend bool operator==(const HeaderEntry&, const HeaderEntry&) = default;
};

// Headers in order; a name may repeat.
using HeaderList = std::vector<HeaderEntry>;

}  // namespace qf
