// The tracer's backend set-up at each join.
#include <memory>

#include "sdk/room_client/room_client.hpp"
#include "sdk/tracer/http_sender.hpp"
#include "util/deployment.hpp"

namespace teleop::sdk {
namespace {

// The member `key` of `info` when it is a JSON string, else `fallback`.
std::string identity_value(const std::optional<nlohmann::json>& info, const char* key, std::string_view fallback) {
  if (info && info->is_object()) {
    const auto found = info->find(key);
    if (found != info->end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

void RoomClient::configure_logger(std::string_view room_id, const ObservabilityConfig& server_observability) const {
  std::string sdk_type = identity_value(config_.deviceInfo, "sdkType", util::kSdkType);
  std::string sdk_version = identity_value(config_.deviceInfo, "sdkVersion", room_client::kSdkVersion);
  std::string platform = identity_value(config_.deviceInfo, "platform", room_client::kPlatform);

  Tracer& tracer = tracer::global();
  // A process has one backend output: an earlier join's is reused and this
  // sender dropped unused (its uploader thread starts only with a record).
  const std::shared_ptr<BackendOutput> backend = tracer.backend_output(std::make_shared<HttpRecordSender>());

  std::optional<std::string> endpoint;
  if (const auto found = server_observability.traces.find("endPoint");
      found != server_observability.traces.end() && found->second.is_string()) {
    endpoint = found->second.get<std::string>();
  }
  backend->set_endpoint(std::move(endpoint));

  LogMetadata metadata;
  metadata.sdk = std::move(sdk_type);
  metadata.sdk_version = std::move(sdk_version);
  metadata.room_id = std::string(room_id);
  metadata.peer_id = config_.participantId;
  metadata.brand = std::move(platform);
  metadata.debug_mode = false;
  backend->set_metadata(std::move(metadata));

  (void)tracer.null_output();
}

}  // namespace teleop::sdk
