#pragma once
// Builders of the frames and control messages tests hand to the cores, and
// the test-run conventions every test program shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/control_msg.hpp"
#include "protocol/descriptor.hpp"
#include "protocol/wire.hpp"

namespace teleop::support {

// Seconds as whole microseconds, rounded to nearest; 0 for anything not above 0.
[[nodiscard]] std::uint64_t us(double s);

// A number in the form the JSON writer gives it ("1", "0.25").
[[nodiscard]] std::string fmt_num(double v);

// Data frames. Joint values are in the schema's wire order.
[[nodiscard]] std::string command(const protocol::WireSchema& schema, std::vector<float> joints, std::uint32_t seq,
                                  std::uint64_t sent_us, std::optional<std::uint32_t> lease = std::nullopt,
                                  std::optional<std::uint64_t> observation_id = std::nullopt,
                                  std::optional<std::uint64_t> command_id = std::nullopt);
[[nodiscard]] std::string chunk(const protocol::WireSchema& schema, std::vector<std::vector<float>> rows,
                                std::uint32_t row_dt_us, std::uint32_t seq, std::uint64_t sent_us,
                                std::optional<std::uint32_t> lease = std::nullopt);
[[nodiscard]] std::string heartbeat(std::optional<std::uint32_t> lease, bool deadman, std::uint64_t sent_us);
// A robot's state frame with `joints` packed by the descriptor.
[[nodiscard]] std::string state_frame(const protocol::RobotDescriptor& d, std::uint32_t seq,
                                      std::optional<std::uint64_t> observation_id, const protocol::JointMap& joints,
                                      std::uint64_t t_capture_us, protocol::SafeState state = protocol::SafeState::Active,
                                      std::uint32_t applied_seq = 0);

// A descriptor announce body as the robot writes it, with the members the
// leader reads, and the Descriptor frame that carries it.
[[nodiscard]] nlohmann::json announce_body(const protocol::RobotDescriptor& d, std::optional<double> vepoch_wall,
                                           std::vector<std::string> cameras = {},
                                           std::optional<std::string> lease_holder = std::nullopt,
                                           std::optional<std::string> active_operator = std::nullopt);
[[nodiscard]] std::string announce(const nlohmann::json& body);

// Control messages: JSON text as the follower reads it (throws on text that
// is not JSON), and the grant a leader receives.
[[nodiscard]] nlohmann::json json_of(std::string_view text);
[[nodiscard]] control::FollowerControl follower_control(std::string_view json_text);
[[nodiscard]] control::LeaderControl grant(control::Lease lease, std::optional<std::string> schema = std::nullopt);

// Slow suites (soaks, full sweeps) run their long form only when the
// environment sets TELEOP_LONG=1; CI runs the short form.
[[nodiscard]] bool long_suites();

}  // namespace teleop::support
