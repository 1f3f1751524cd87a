// The lines the terminal form writes: the heading with the version, and each pairing code.
#pragma once

#include <cstdio>
#include <string>

#include "shell/texts.hpp"

namespace qf::shell {

// "The local agent is running" and "Version: <version>", one line each.
void print_heading(std::FILE* out, Language language);
// "Pairing code: <code>", flushed.
void print_pairing_code(std::FILE* out, Language language, const std::string& code);

}  // namespace qf::shell
