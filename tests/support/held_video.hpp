#pragma once
// What a robot delivers to one receiver while the room holds its video and
// then catches up: state frames every 10 ms, 5 ms on their lane, and 30 fps
// pictures, 40 ms on theirs, those from `hold_from_us` on held for
// `hold_us` and then let go at `speed` times real time. In arrival order;
// instants on the robot's clock, arrivals counted from its origin.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace teleop::testsupport {

inline constexpr std::uint64_t kHeldPicturePeriodUs = 33'333;
inline constexpr std::uint64_t kHeldLateBoundUs = 250'000;

struct HeldDelivery {
  std::uint64_t arrival_us;
  std::uint64_t capture_us;
  bool picture;
  bool late;  // more than the bound later than its quickest way
};

inline std::vector<HeldDelivery> held_video(std::uint64_t from_us, std::uint64_t to_us, std::uint64_t hold_from_us,
                                            std::uint64_t hold_us, double speed) {
  std::vector<HeldDelivery> out;
  for (std::uint64_t t = from_us; t < to_us; t += 10'000) out.push_back({t + 5'000, t, false, false});
  const auto gap = static_cast<std::uint64_t>(static_cast<double>(kHeldPicturePeriodUs) / speed);
  std::uint64_t sent = 0;
  for (std::uint64_t t = from_us; t < to_us; t += kHeldPicturePeriodUs) {
    const std::uint64_t quickest = t + 40'000;
    std::uint64_t arrival = quickest;
    if (t >= hold_from_us) arrival = std::max({arrival, hold_from_us + hold_us, sent + gap});
    sent = arrival;
    out.push_back({arrival, t, true, arrival - quickest > kHeldLateBoundUs});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HeldDelivery& a, const HeldDelivery& b) { return a.arrival_us < b.arrival_us; });
  return out;
}

}  // namespace teleop::testsupport
