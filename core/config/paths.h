// Path forms of the storage folder.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace veyra::config {

// Lexical clean-up of a slash-separated path: duplicate slashes, "." and ".." elements removed.
std::string CleanPath(std::string_view path);

// APPDATA/Veyra, else XDG_CONFIG_HOME/Veyra, else $HOME/.config/Veyra; none set: "APPDATA is empty".
Result<std::string> StorageFolderFromEnv();

}  // namespace veyra::config
