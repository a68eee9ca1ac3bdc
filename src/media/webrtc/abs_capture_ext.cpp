// The sending side of the absolute-capture-time header extension, as a
// GStreamer RTP header extension that a payloader runs for every packet.
//
// The stamp crosses from the sample writer to the extension as a
// reference-timestamp meta with caps "timestamp/x-ntp". Its timestamp field
// holds the 64-bit NTP value itself rather than nanoseconds: nanoseconds
// cannot represent every NTP fraction, and the receiver must see the stamp
// exactly as the sender took it.
#include "media/abs_capture_time.hpp"
#include "media/webrtc/internal.hpp"

namespace teleop::media::webrtc {
namespace {

struct AbsCaptureExt {
  GstRTPHeaderExtension parent;
};
struct AbsCaptureExtClass {
  GstRTPHeaderExtensionClass parent_class;
};

GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) { return AbsCaptureTimePayload::kSize; }

gssize write(GstRTPHeaderExtension*, const GstBuffer* input, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
             gsize size) {
  auto* meta = gst_buffer_get_reference_timestamp_meta(const_cast<GstBuffer*>(input), ntp_reference_caps());
  if (meta == nullptr) return 0;
  const auto payload = codec_track::abs_capture_time_extension(meta->timestamp).payload;
  auto written = payload.marshal_to({data, size});
  return written ? static_cast<gssize>(*written) : -1;
}

gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) { return TRUE; }

void class_init(gpointer klass, gpointer) {
  auto* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = supported_flags;
  ext->get_max_size = max_size;
  ext->write = write;
  ext->read = read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Absolute capture time", GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Writes each frame's capture instant on its packets", "teleop");
  gst_rtp_header_extension_class_set_uri(ext, kAbsCaptureTimeUri.data());
}

GType abs_capture_ext_type() {
  static const GType type = g_type_register_static_simple(
      GST_TYPE_RTP_HEADER_EXTENSION, "TeleopAbsCaptureTimeExtension", sizeof(AbsCaptureExtClass), class_init,
      sizeof(AbsCaptureExt), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

}  // namespace

GstCaps* ntp_reference_caps() {
  static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-ntp");
  return caps;
}

GstRTPHeaderExtension* make_abs_capture_time_extension() {
  return GST_RTP_HEADER_EXTENSION(g_object_new(abs_capture_ext_type(), nullptr));
}

}  // namespace teleop::media::webrtc
