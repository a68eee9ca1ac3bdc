#include "sdk/room_client/sdp.hpp"

namespace teleop::sdk::sdp {

std::optional<std::string> find_mid_for_kind(std::string_view, std::string_view) { return std::nullopt; }

std::expected<nlohmann::json, SdkError> extract_rtp_params_from_offer(std::string_view, std::string_view kind,
                                                                      std::optional<std::string_view>) {
  return std::unexpected(SdkError::rtc("No media section found for kind=" + std::string(kind)));
}

nlohmann::json extmaps_for_kind(std::string_view, std::string_view) { return nlohmann::json::array(); }

std::set<std::string> router_header_extension_uris(const nlohmann::json&, std::string_view) { return {}; }

void produce_header_extensions(nlohmann::json&, std::string_view, const std::optional<nlohmann::json>&) {}

nlohmann::json extract_dtls_parameters(std::string_view) {
  return nlohmann::json{{"fingerprints", nlohmann::json::array()}, {"role", "client"}};
}

std::string build_remote_answer(std::string_view, const nlohmann::json&) { return {}; }

std::string mask_ice_passwords(std::string_view sdp) { return std::string(sdp); }

}  // namespace teleop::sdk::sdp
