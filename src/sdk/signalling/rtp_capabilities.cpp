/*
 * Reads and writes the RTP capability records as JSON. Each from_value passes a key table and a
 * lambda to util::json::visit_record through read, which default-constructs the record and lets
 * the lambda fill one member per key index. Nested lists go through read_list, which stops at the
 * first bad element. The to_value methods go the other way, setting every key and using or_null to
 * write an absent optional as JSON null.
 */
#include "sdk/signalling/rtp_capabilities.hpp"

#include <array>

#include "sdk/signalling/record_fields.hpp"

namespace teleop::sdk {
namespace {

using util::json::FieldKey;

// The lambdas below choose a member by a key's position in these tables, so the table order and
// their switch indices must change together. The third value is set only on keys whose member is
// not optional.
constexpr std::array<FieldKey, 2> kFeedback{{{"type", {}, true}, {"parameter"}}};
constexpr std::array<FieldKey, 6> kCodec{{{"mimeType", {}, true},
                                          {"clockRate", {}, true},
                                          {"channels"},
                                          {"preferredPayloadType"},
                                          {"parameters"},
                                          {"rtcpFeedback"}}};
constexpr std::array<FieldKey, 5> kExtension{
    {{"kind"}, {"uri", {}, true}, {"preferredId"}, {"preferredEncrypt"}, {"direction"}}};
constexpr std::array<FieldKey, 2> kCapabilities{{{"codecs", {}, true}, {"headerExtensions", {}, true}}};

constexpr util::json::VisitSpec spec(std::string_view name, std::span<const FieldKey> fields) {
  return util::json::VisitSpec{name, fields, false, field::kNull};
}

// The record starts default-constructed and is returned only if visit_record reports no error. On
// failure the partly filled record is dropped and only the error goes back.
template <class T, class F>
util::json::Read<T> read(const nlohmann::json& v, const util::json::VisitSpec& s, F&& convert) {
  T out{};
  auto r = util::json::visit_record(v, s, [&](std::size_t i, const nlohmann::json& f) { return convert(out, i, f); });
  if (!r) return std::unexpected(r.error());
  return out;
}

template <class T>
util::json::Read<std::vector<T>> read_list(const nlohmann::json& v) {
  // Anything but a JSON array, null included, is refused as "a sequence". read_feedback_list deals
  // with null before it calls this.
  if (!v.is_array()) return field::refuse(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  // The first element that fails ends the read with its error, and the elements read so far are
  // discarded.
  for (const auto& item : v) {
    auto r = T::from_value(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// The member is moved into only on success, which turns a Read<T> into the Read<void> that the
// visit lambdas return.
template <class T>
util::json::Read<void> assign(util::json::Read<T> r, T& out) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// An absent optional is written as null rather than left out, so to_value sets its key either way.
template <class T>
util::json::Map or_null(const std::optional<T>& v) {
  return v ? util::json::Map(*v) : util::json::Map(nullptr);
}

}  // namespace

util::json::Read<RtcpFeedback> RtcpFeedback::from_value(const nlohmann::json& v) {
  return read<RtcpFeedback>(v, spec("RtcpFeedback", kFeedback),
                            [](RtcpFeedback& r, std::size_t i, const nlohmann::json& f) {
                              return i == 0 ? field::text(f, r.type) : field::opt_text(f, r.parameter);
                            });
}

util::json::Read<RtpCodecCapability> RtpCodecCapability::from_value(const nlohmann::json& v) {
  return read<RtpCodecCapability>(
      v, spec("RtpCodecCapability", kCodec), [](RtpCodecCapability& r, std::size_t i, const nlohmann::json& f) {
        switch (i) {
          case 0: return field::text(f, r.mimeType);
          case 1: return field::unsigned_int(f, r.clockRate);
          case 2: return field::opt_unsigned_int(f, r.channels);
          case 3: return field::opt_unsigned_int(f, r.preferredPayloadType);
          // Null leaves parameters absent, which is not the same as an empty map. A non-object is
          // refused as "a map". An object is copied whole, so each parameter keeps its JSON type.
          case 4:
            if (f.is_null()) {
              r.parameters.reset();
              return util::json::Read<void>{};
            }
            if (!f.is_object()) return util::json::Read<void>(field::refuse(f, "a map"));
            r.parameters = f.get_ref<const nlohmann::json::object_t&>();
            return util::json::Read<void>{};
          // Index 5 is "rtcpFeedback". read_feedback_list turns null into an absent list, not an
          // empty one.
          default: return assign(read_feedback_list(f), r.rtcpFeedback);
        }
      });
}

util::json::Read<RtpHeaderExtension> RtpHeaderExtension::from_value(const nlohmann::json& v) {
  return read<RtpHeaderExtension>(v, spec("RtpHeaderExtension", kExtension),
                                  [](RtpHeaderExtension& r, std::size_t i, const nlohmann::json& f) {
                                    switch (i) {
                                      case 0: return field::opt_text(f, r.kind);
                                      case 1: return field::text(f, r.uri);
                                      case 2: return field::opt_unsigned_int(f, r.preferredId);
                                      case 3: return field::opt_boolean(f, r.preferredEncrypt);
                                      default: return field::opt_text(f, r.direction);
                                    }
                                  });
}

util::json::Read<RtpCapabilities> RtpCapabilities::from_value(const nlohmann::json& v) {
  return read<RtpCapabilities>(v, spec("RtpCapabilities", kCapabilities),
                               [](RtpCapabilities& r, std::size_t i, const nlohmann::json& f) {
                                 // Index 0 fills codecs and index 1 the header extensions. One bad
                                 // element in either list fails the whole capabilities record.
                                 return i == 0 ? assign(read_codec_list(f), r.codecs)
                                               : assign(read_header_extension_list(f), r.headerExtensions);
                               });
}

util::json::Read<std::vector<RtpCodecCapability>> read_codec_list(const nlohmann::json& v) {
  return read_list<RtpCodecCapability>(v);
}
util::json::Read<std::vector<RtpHeaderExtension>> read_header_extension_list(const nlohmann::json& v) {
  return read_list<RtpHeaderExtension>(v);
}
util::json::Read<std::optional<std::vector<RtcpFeedback>>> read_feedback_list(const nlohmann::json& v) {
  // Null is kept as an absent list. Any other non-array is refused by read_list.
  if (v.is_null()) return std::optional<std::vector<RtcpFeedback>>{};
  auto r = read_list<RtcpFeedback>(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::vector<RtcpFeedback>>(std::move(*r));
}

util::json::Map RtcpFeedback::to_value() const {
  // Keys are assigned in byte order of their names. Every one is set, with null for an absent
  // value.
  util::json::Map m = util::json::Map::object();
  m["parameter"] = or_null(parameter);
  m["type"] = type;
  return m;
}

util::json::Map RtpCodecCapability::to_value() const {
  util::json::Map m = util::json::Map::object();
  m["channels"] = or_null(channels);
  m["clockRate"] = clockRate;
  m["mimeType"] = mimeType;
  m["parameters"] = parameters ? util::json::Map(*parameters) : util::json::Map(nullptr);
  m["preferredPayloadType"] = or_null(preferredPayloadType);
  // An absent feedback list is written as null and an empty one as [], so the two stay distinct
  // when read back by from_value.
  if (rtcpFeedback) {
    util::json::Map list = util::json::Map::array();
    for (const auto& f : *rtcpFeedback) list.push_back(f.to_value());
    m["rtcpFeedback"] = std::move(list);
  } else {
    m["rtcpFeedback"] = nullptr;
  }
  return m;
}

util::json::Map RtpHeaderExtension::to_value() const {
  util::json::Map m = util::json::Map::object();
  m["direction"] = or_null(direction);
  m["kind"] = or_null(kind);
  m["preferredEncrypt"] = or_null(preferredEncrypt);
  m["preferredId"] = or_null(preferredId);
  m["uri"] = uri;
  return m;
}

util::json::Map RtpCapabilities::to_value() const {
  util::json::Map m = util::json::Map::object();
  util::json::Map list = util::json::Map::array();
  for (const auto& c : codecs) list.push_back(c.to_value());
  m["codecs"] = std::move(list);
  // The list was moved into "codecs", so it gets a fresh empty array before the header extensions
  // are pushed, rather than relying on a moved-from value.
  list = util::json::Map::array();
  for (const auto& e : headerExtensions) list.push_back(e.to_value());
  m["headerExtensions"] = std::move(list);
  return m;
}

}  // namespace teleop::sdk
