// Untrusted signalling data into every record reader: nothing may crash, and
// a record that reads must read the same from a deep copy of its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/signalling/json_helpers.hpp"
#include "sdk/signalling/records.hpp"
#include "util/json_read.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A read that fails must carry a message; one that succeeds must succeed again, with an equal
// record, on the copy json_value_clone makes.
template <class T>
void reads_again(const nlohmann::json& v) {
  const auto first = T::from_value(v);
  if (!first) {
    check(!first.error().message.empty());
    return;
  }
  const auto copy = teleop::sdk::json_value_clone(&v);
  check(copy.has_value());
  const auto again = T::from_value(*copy);
  check(again.has_value());
  check(*again == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto v = teleop::util::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  using namespace teleop::sdk;
  // Every reader gets the same value whatever its shape, so each one also meets data shaped for
  // the others.
  reads_again<PeerData>(*v);
  reads_again<ConsumerData>(*v);
  reads_again<DataConsumerData>(*v);
  reads_again<MediaStateData>(*v);
  reads_again<ActiveSpeakerData>(*v);
  reads_again<TranscriptionTextData>(*v);
  reads_again<PubSubMessage>(*v);
  reads_again<HlsUrl>(*v);
  // Only a successful read is checked, and the read from the clone must compare equal to the whole
  // first result.
  const auto pin = ParticipantPinState::from_value(*v);
  if (pin) check(ParticipantPinState::from_value(json_value_clone(&*v)) == pin);
  (void)json_lenient_bool(&*v);
  // The layers reader takes only an array; its result is dropped, so only a crash counts.
  if (v->is_array()) (void)meeting::read_encoding_layers(v->get_ref<const nlohmann::json::array_t&>());
  return 0;
}
