/*
 * Renders the cores' outgoing frames as short text so scenario tests can compare them to expected
 * strings. lanes_and_kinds keeps control frames as their bytes and reduces frames of other lanes
 * to a lane name and their first byte. describe_output decodes data-lane frames against the schema
 * and names the decoded variant with its key fields, through opt_u64, floats and the lease text.
 * describe_outputs applies it to each output in order.
 */
#include "support/outputs.hpp"

#include <fmt/format.h>

#include <variant>

#include "control/control_msg.hpp"
#include "util/json_write.hpp"

namespace teleop::support {

using protocol::CoreOutput;
using protocol::Lane;
using protocol::WireSchema;

// An absent value prints as "-", so an unset command id reads "cid=-".
std::string opt_u64(std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : "-"; }

std::string floats(const std::vector<float>& v) {
  std::vector<std::string> parts;
  for (float f : v) parts.push_back(util::json::format_double(static_cast<double>(f)));
  // Each float goes through the JSON double formatter and the parts are joined with bare commas.
  return "[" + fmt::format("{}", fmt::join(parts, ",")) + "]";
}

std::vector<std::string> lanes_and_kinds(const std::vector<CoreOutput>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.lane == Lane::Control) {
      out.push_back(f.bytes);
    } else {
      // Any lane other than Control and Reliable prints as "unreliable". The first byte is read as
      // unsigned, so 0xFF shows as 255, and an empty frame shows -1.
      out.push_back(fmt::format("{}:{}", f.lane == Lane::Reliable ? "reliable" : "unreliable",
                                f.bytes.empty() ? -1 : static_cast<int>(static_cast<unsigned char>(f.bytes[0]))));
    }
  }
  return out;
}

std::string describe_output(const CoreOutput& out, const WireSchema& schema) {
  // Any lane other than the three named ones prints as "rec".
  const char* lane = out.lane == Lane::Unreliable ? "U" : out.lane == Lane::Reliable ? "R"
                     : out.lane == Lane::Control  ? "C"
                                                  : "rec";
  // Control and record frames are printed as their text, without decoding.
  if (out.lane == Lane::Control || out.lane == Lane::Rec) return fmt::format("{}:{}", lane, out.bytes);
  auto f = protocol::wire::decode(schema, out.bytes);
  // A frame the schema cannot decode still yields a line with the decoder's message, so one bad
  // frame does not hide the rest.
  if (!f) return fmt::format("{}:undecodable {}", lane, f.error().message());
  const auto lease = [](std::optional<std::uint32_t> l) { return l ? control::lease_text(*l) : std::string("-"); };
  std::string s;
  if (const auto* c = std::get_if<protocol::wire::Command>(&*f)) {
    s = fmt::format("cmd seq={} cid={} oid={} lease={} {}", c->seq, opt_u64(c->command_id), opt_u64(c->observation_id),
                    lease(c->lease), floats(c->joints));
  } else if (const auto* h = std::get_if<protocol::wire::Heartbeat>(&*f)) {
    s = fmt::format("hb lease={} dm={}", lease(h->lease), h->deadman ? 1 : 0);
  } else if (std::holds_alternative<protocol::wire::Stats>(*f)) {
    s = "stats";
  } else if (std::holds_alternative<protocol::wire::Ping>(*f)) {
    s = "ping";
  } else if (std::holds_alternative<protocol::wire::Pong>(*f)) {
    s = "pong";
  } else if (const auto* k = std::get_if<protocol::wire::ActionChunk>(&*f)) {
    s = fmt::format("chunk seq={} cid={} oid={} lease={} dt={} rows={}", k->seq, opt_u64(k->command_id),
                    opt_u64(k->observation_id), lease(k->lease), k->row_dt_us, k->rows.size());
  } else {
    // Kinds without a case print their number, such as "kind9" for kind value 9.
    s = fmt::format("kind{}", static_cast<int>(kind_of(*f)));
  }
  return fmt::format("{}:{}", lane, s);
}

std::vector<std::string> describe_outputs(const std::vector<CoreOutput>& outs, const WireSchema& schema) {
  std::vector<std::string> v;
  for (const auto& o : outs) v.push_back(describe_output(o, schema));
  return v;
}

}  // namespace teleop::support
