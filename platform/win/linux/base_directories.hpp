// The freedesktop base directories ($XDG_DATA_HOME, $XDG_CONFIG_HOME) as the environment gives
// them: the variable when it holds an absolute path, else the default below $HOME.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "velmora/win/environment.hpp"

namespace velmora::win {

inline constexpr std::string_view data_home_variable = "XDG_DATA_HOME";
inline constexpr std::string_view default_data_home = ".local/share";
inline constexpr std::string_view config_home_variable = "XDG_CONFIG_HOME";
inline constexpr std::string_view default_config_home = ".config";

std::optional<std::filesystem::path> base_directory(const Environment& environment, std::string_view variable,
                                                    std::string_view default_below_home);

}  // namespace velmora::win
