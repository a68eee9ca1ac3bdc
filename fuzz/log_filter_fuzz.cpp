// The log filter parser over arbitrary text: it installs what parses and
// skips the rest, and the filter it leaves answers for any target.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace teleop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)util::log::set_filter(text);
  bool any = false;
  for (std::string_view target : {util::log::kTeleop, util::log::kCore, util::log::kFfi, std::string_view("tarnwick_teleop::x"),
                                  std::string_view(""), text.substr(0, text.find('='))}) {
    for (int l = 1; l <= 5; ++l) {
      const bool on = util::log::enabled(target, static_cast<util::log::Level>(l));
      // A level shown implies every more severe level is shown too.
      if (l > 1 && on && !util::log::enabled(target, static_cast<util::log::Level>(l - 1))) std::abort();
      any = any || on;
    }
  }
  (void)any;
  util::log::clear_filter();
  if (util::log::enabled(util::log::kTeleop, util::log::Level::Error)) std::abort();
  return 0;
}
