// The command-line form of vault export and import, for machines without a desktop and for
// scripts. The password comes from standard input up to the first line feed when that is not a
// terminal; otherwise it is asked on the terminal without echo (twice for an export). Success
// prints the summary on `out` and answers 0; failure prints the message on `err` and answers 1.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

#include "vault/transfer.hpp"

namespace qf::vault::transfer {

enum class Direction { export_vault, import_vault };

int run_command(Direction direction, const std::filesystem::path& file,
                const std::optional<std::filesystem::path>& vault_dir, Language language, std::FILE* out,
                std::FILE* err);

}  // namespace qf::vault::transfer
