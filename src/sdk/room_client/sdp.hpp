#pragma once
// The SDP the room client reads and writes on the SFU's behalf. The SFU never
// sees SDP: what the client tells it in "produce" and "connectWebRtcTransport"
// is read here from the client's own peer connections' text, and the answer
// the SFU would have written for the send transport is written here.
//
// Every reader splits at LF, drops a CR before it, trims each line and counts
// a last line without a line end; lines that match no rule are skipped, so a
// malformed attribute leaves out that piece rather than failing the read.
// Everything written ends each line, the last included, with CR LF.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk::sdp {

inline constexpr std::string_view kLogTarget = "tarnwick::room_client::sdp";

// The mid of the last section of `kind` that has a mid line; nothing when
// there is none.
[[nodiscard]] std::optional<std::string> find_mid_for_kind(std::string_view sdp, std::string_view kind);

// The RTP parameters object of "produce" ("mid", "codecs", "headerExtensions",
// "encodings", "rtcp"), read from the section of `kind` whose mid is
// `target_mid` (the first of the kind without one). Fails only with RtcError
// "No media section found for kind={}".
[[nodiscard]] std::expected<nlohmann::json, SdkError> extract_rtp_params_from_offer(
    std::string_view sdp, std::string_view kind, std::optional<std::string_view> target_mid);

// Every extmap of every section of `kind` as {"id", "uri"}, the first uri
// seen for an id winning: the fallback when the read parameters carry none.
[[nodiscard]] nlohmann::json extmaps_for_kind(std::string_view sdp, std::string_view kind);

// The header-extension URIs the router offers for `kind` (entries without a
// kind count for every kind).
[[nodiscard]] std::set<std::string> router_header_extension_uris(const nlohmann::json& router_capabilities,
                                                                 std::string_view kind);

// Trims `rtp_parameters`' "headerExtensions" to what the router offers for
// `kind`; without capabilities, or without such an array, nothing changes.
void produce_header_extensions(nlohmann::json& rtp_parameters, std::string_view kind,
                               const std::optional<nlohmann::json>& router_capabilities);

// The "dtlsParameters" of "connectWebRtcTransport": {"role", "fingerprints"}.
// Never fails: no fingerprint gives an empty list and a warning.
[[nodiscard]] nlohmann::json extract_dtls_parameters(std::string_view sdp);

// The answer the SFU would give to the send transport's `offer`, with the
// ICE and DTLS values of `transport_parameters` (the server's answer to
// "createWebRtcTransport"; every missing or mistyped member takes its
// default). Never fails.
[[nodiscard]] std::string build_remote_answer(std::string_view offer, const nlohmann::json& transport_parameters);

// `sdp` fit for a log line: every "a=ice-pwd:" value replaced by "***".
[[nodiscard]] std::string mask_ice_passwords(std::string_view sdp);

}  // namespace teleop::sdk::sdp
