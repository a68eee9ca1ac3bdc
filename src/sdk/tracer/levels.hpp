#pragma once
// Levels, components and categories of the SDK tracer.
#include <array>
#include <cstdint>
#include <string_view>

namespace teleop::sdk {

// The tracer's level and each console's own level.
enum class LogLevel : std::uint8_t { None = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, All = 5 };

// The level of one call. The numbers are not an order of severity (Trace is
// 2, Debug 1), so acceptance goes through `accepts`, never a comparison.
enum class CallLevel : std::uint8_t { Debug = 1, Trace = 2, Info = 3, Warn = 4, Error = 5, Critical = 6 };

// "NONE" .. "ALL".
std::string_view level_name(LogLevel level);

// A set of call levels, one bit per level number.
class LevelSet {
 public:
  constexpr LevelSet() = default;
  constexpr LevelSet(std::initializer_list<CallLevel> levels) {
    for (CallLevel l : levels) bits_ = static_cast<std::uint8_t>(bits_ | bit(l));
  }
  constexpr bool contains(CallLevel l) const { return (bits_ & bit(l)) != 0; }
  friend constexpr bool operator==(LevelSet, LevelSet) = default;

 private:
  static constexpr std::uint8_t bit(CallLevel l) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(l)); }
  std::uint8_t bits_ = 0;
};

// Which call levels a log level lets through.
inline constexpr std::array<LevelSet, 6> kAccepted{
    LevelSet{},                                                                     // NONE
    LevelSet{CallLevel::Critical, CallLevel::Error},                                // ERROR
    LevelSet{CallLevel::Critical, CallLevel::Error, CallLevel::Warn},               // WARN
    LevelSet{CallLevel::Critical, CallLevel::Error, CallLevel::Warn, CallLevel::Info},  // INFO
    LevelSet{CallLevel::Critical, CallLevel::Error, CallLevel::Warn, CallLevel::Info, CallLevel::Debug},  // DEBUG
    LevelSet{CallLevel::Critical, CallLevel::Error, CallLevel::Warn, CallLevel::Info, CallLevel::Debug,
             CallLevel::Trace},  // ALL
};
constexpr bool accepts(LogLevel level, CallLevel call) {
  const auto i = static_cast<std::size_t>(level);
  return i < kAccepted.size() && kAccepted[i].contains(call);
}

// The part of the SDK a call speaks for.
enum class LogComponent : std::uint8_t { Media = 0, Transport = 1, Network = 2, Meeting = 3, Participant = 4, Internal = 5 };
// "MEDIA" .. "INTERNAL".
std::string_view component_name(LogComponent component);

// Category bits: a call with a non-zero mask reaches exactly the outputs
// whose bit it carries, whatever the levels.
inline constexpr std::uint32_t kConsoleCategory = 8;
inline constexpr std::uint32_t kBackendCategory = 16;
inline constexpr std::uint32_t kNullCategory = 32;

}  // namespace teleop::sdk
