#pragma once
// The session clock of a handle: the machine's, or, when the settings ask
// for the host's clock, monotonic time taken from tick(now_us). Wall time is
// always the machine's; the host never feeds it.
#include <cstdint>
#include <string>

#include "util/clock.hpp"
#include "util/named_mutex.hpp"

namespace teleop::binding {

class HostClock final : public util::SessionClock {
 public:
  explicit HostClock(bool driven) : driven_(driven) {}

  // Feeds the host's instant (now_us / 1e6 s) when driven; an earlier or
  // repeated instant changes nothing. Not driven: ignored.
  void advance(std::uint64_t now_us);
  void advance_to(double mono_s) override;

  std::string debug_text() const override;
  // Driven: the largest instant fed so far, 0.0 before the first. Else the
  // machine's seconds since the clock was built.
  double mono_s() const override;
  double wall_ms() const override { return sys_.wall_ms(); }

  bool driven() const { return driven_; }
  // The machine's seconds since the clock was built, driven or not.
  double machine_mono_s() const { return sys_.mono_s(); }

 private:
  util::SystemClock sys_;
  const bool driven_;
  mutable util::NamedMutex<double> mono_{"host clock", 0.0};
};

}  // namespace teleop::binding
