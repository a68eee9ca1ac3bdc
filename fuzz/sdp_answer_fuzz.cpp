// The send transport's answer written on the SFU's behalf, over arbitrary
// offer text and arbitrary transport parameters (which come from the
// server): nothing may throw or crash, every line ends with CR LF, and no
// text of the server's starts a line of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/room_client/sdp.hpp"
#include "util/json_read.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The input: the transport parameters as JSON text, a NUL byte, the offer.
// Without a NUL the whole input is the offer, and also the parameters when it
// reads as JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const auto params_text = nul == std::string_view::npos ? input : input.substr(0, nul);
  const auto offer = nul == std::string_view::npos ? input : input.substr(nul + 1);
  const auto params = teleop::util::json::parse(params_text).value_or(nlohmann::json());

  const auto answer = teleop::sdk::sdp::build_remote_answer(offer, params);
  check(answer.starts_with("v=0\r\n") && answer.ends_with("\r\n"));
  for (std::size_t at = answer.find('\n'); at != std::string::npos; at = answer.find('\n', at + 1))
    check(at > 0 && answer[at - 1] == '\r');
  // The offer's lines come over without their line ends; a CR anywhere else
  // would be the server's text breaking a line.
  if (offer.find('\r') != std::string_view::npos) return 0;
  for (auto at = answer.find('\r'); at != std::string::npos; at = answer.find('\r', at + 1))
    check(answer.compare(at, 2, "\r\n") == 0);
  return 0;
}
