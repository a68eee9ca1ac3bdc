#pragma once
// The free REST functions hosts call outside a session. Each builds its own
// client from its arguments, makes one call and reduces the outcome to a text
// or a TeleopError: Api for every REST failure, Config for a dataset the host
// wrote badly. None of them sets up logging.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/readers.hpp"
#include "binding/teleop_error.hpp"

namespace teleop::binding {

template <class T>
using Exported = std::expected<T, binding::TeleopError>;

inline constexpr std::uint32_t kWireVersion = 2;

// "a conversion needs a dataset, e.g. {"format":[…]}"
inline constexpr std::string_view kConversionNeedsDataset = "a conversion needs a dataset, e.g. {\"format\":[\u2026]}";

[[nodiscard]] Exported<std::string> create_room(std::string_view token, std::string_view base, double timeout_s);
// The recording id, or "" when the service named none.
[[nodiscard]] Exported<std::string> start_cloud_recording(std::string_view token, std::string_view base,
                                                          std::string_view room_id, std::string_view dataset_json,
                                                          double timeout_s);
[[nodiscard]] Exported<std::string> end_cloud_recording(std::string_view token, std::string_view base,
                                                        std::string_view room_id, double timeout_s);
// The conversion the service returned, as compact JSON with sorted keys.
[[nodiscard]] Exported<std::string> start_conversion(std::string_view token, std::string_view base,
                                                     std::string_view recording_id, std::string_view dataset_json,
                                                     double timeout_s);
// The conversions as one compact JSON array.
[[nodiscard]] Exported<std::string> list_conversions(std::string_view token, std::string_view base,
                                                     std::string_view recording_id, double timeout_s);
std::uint32_t wire_version();

// The host's dataset text: none when only white space, else its JSON value.
[[nodiscard]] Exported<std::optional<nlohmann::json>> parse_dataset(std::string_view dataset_json);
// A returned value as compact JSON text with sorted keys.
[[nodiscard]] Exported<std::string> response_text(const nlohmann::json& value);
TeleopError api_error(const api::ApiError& e);

}  // namespace teleop::binding
