// Build step: checks the AS table in full and writes its index, which the program embeds beside
// the table so that the table is used in place from its first lookup.
// Usage: qf_asn_index TABLE INDEX
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "asn/table.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: qf_asn_index TABLE INDEX\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto table = qf::asn::AsnTable::parse(bytes);
  if (in.bad() || !table) {
    std::fprintf(stderr, "%s: not a well-formed AS table\n", argv[1]);
    return 1;
  }
  const auto index = table->index();
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));
  return out.good() ? 0 : 1;
}
