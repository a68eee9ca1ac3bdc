/*
 * Maps levels and components to upper-case names by indexing tables in enum order; a value past
 * the table gives an empty view.
 */
#include "sdk/tracer/levels.hpp"

namespace teleop::sdk {

std::string_view level_name(LogLevel level) {
  static constexpr std::array<std::string_view, 6> kNames{"NONE", "ERROR", "WARN", "INFO", "DEBUG", "ALL"};
  // Example: Debug is 4, giving "DEBUG".
  const auto i = static_cast<std::size_t>(level);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

std::string_view component_name(LogComponent component) {
  static constexpr std::array<std::string_view, 6> kNames{"MEDIA", "TRANSPORT", "NETWORK", "MEETING", "PARTICIPANT",
                                                          "INTERNAL"};
  const auto i = static_cast<std::size_t>(component);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

}  // namespace teleop::sdk
