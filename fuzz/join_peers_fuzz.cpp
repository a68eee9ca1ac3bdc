// Untrusted join answers into the peers reader: nothing may crash, and the
// peers it gives are exactly the array's readable elements, in order. The
// same value as the host's deviceInfo and metaData goes into the join
// request whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/room_client/room_client.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto v = teleop::util::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  using namespace teleop::sdk;
  {
    ClientConfig config;
    config.deviceInfo = *v;
    config.metaData = *v;
    const auto client = RoomClient::create(std::move(config), nullptr).first;
    const auto request = client->join_request_data(std::nullopt, ParticipantMode::Conference);
    check(request.size() == 8);
    check(request["deviceInfo"] == *v && request["metaData"] == *v);
    check(!teleop::util::json::dump(request).empty());
  }
  const auto peers = room_client::read_join_peers(*v);
  const nlohmann::json* list = v->is_object() && v->contains("peers") ? &(*v)["peers"] : nullptr;
  if (list == nullptr || !list->is_array()) {
    check(peers.empty());
    return 0;
  }
  std::size_t next = 0;
  for (const auto& element : *list) {
    auto read = PeerData::from_value(element);
    if (!read) continue;
    check(next < peers.size());
    check(peers[next] == *read);
    ++next;
  }
  check(next == peers.size());
  return 0;
}
