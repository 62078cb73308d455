#pragma once

#include "util/result.hpp"

#include <filesystem>

namespace rudevezivi::app {

// The user's home folder: HOME when set and not empty, else the account's home from the
// password database; a bilingual error when neither gives one.
[[nodiscard]] util::Result<std::filesystem::path> home_dir();
// `~/.rudevezivi`, the data folder (not created).
[[nodiscard]] util::Result<std::filesystem::path> data_dir();
// The running executable's path.
[[nodiscard]] util::Result<std::filesystem::path> current_exe();

}  // namespace rudevezivi::app
