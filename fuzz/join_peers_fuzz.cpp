// Untrusted join answers into the peers reader: nothing may crash, and the
// peers it gives are exactly the array's readable elements, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/room_client/room_client.hpp"
#include "util/json_read.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto v = teleop::util::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  using namespace teleop::sdk;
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
