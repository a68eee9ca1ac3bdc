/*
 * Formats one RTCP compound as a single warning line tagged with the interceptor's id, joining
 * each packet's summary in order; empty or unreadable compounds produce no line.
 */
#include "media/rtcp_diagnostic.hpp"

#include <fmt/format.h>

#include "media/rtcp/rtcp.hpp"
#include "util/log.hpp"

namespace teleop::media {

std::optional<std::string> RtcpDiagnosticInterceptor::line(std::span<const std::uint8_t> compound) const {
  auto packets = rtcp::read_compound(compound);
  if (!packets || packets->empty()) return std::nullopt;
  std::string types;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    if (i > 0) types += ", ";
    types += rtcp::summary((*packets)[i]);
  }
  return fmt::format("[rtcp-diagnostic] {} batch n={}: types=[{}]", id_, packets->size(), types);
}

void RtcpDiagnosticInterceptor::observe(std::span<const std::uint8_t> compound) const {
  // Checking the level first skips parsing when the line would be discarded.
  if (!util::log::enabled(kRtcpDiagnosticTarget, util::log::Level::Warn)) return;
  if (auto l = line(compound)) util::log::warn(kRtcpDiagnosticTarget, "{}", *l);
}

}  // namespace teleop::media
