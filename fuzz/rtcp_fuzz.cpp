// Any bytes as a compound RTCP packet into the reader, its summaries and the
// diagnostic interceptor's line. Nothing may be read outside the input; a
// compound that reads has at least one packet per four bytes' header and the
// line names exactly that many.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "media/rtcp/rtcp.hpp"
#include "media/rtcp_diagnostic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_unique<std::uint8_t[]>(size);
  if (size) std::memcpy(bytes.get(), data, size);
  const std::span<const std::uint8_t> compound{bytes.get(), size};
  const auto packets = teleop::media::rtcp::read_compound(compound);
  const auto line = teleop::media::RtcpDiagnosticInterceptor("fuzz").line(compound);
  if (!packets || packets->empty()) {
    if (line) std::abort();
    return 0;
  }
  if (packets->size() > size / 4) std::abort();
  for (const auto& p : *packets) {
    if (teleop::media::rtcp::summary(p).empty()) std::abort();
  }
  if (!line || line->find("batch n=" + std::to_string(packets->size()) + ":") == std::string::npos) std::abort();
  return 0;
}
