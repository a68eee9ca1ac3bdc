// The factory: a webrtcbin pipeline per peer connection.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "media/webrtc/ice_config_internal.hpp"
#include "media/webrtc/promise_internal.hpp"
#include "media/webrtc/signals_internal.hpp"
#include "rt/runtime.hpp"

namespace teleop::media {
using namespace webrtc;

// Builds one peer connection: it checks the ICE address list, makes a pipeline holding one
// webrtcbin, wires its signals and bus to the shared state, then starts the pipeline. Each failure
// comes back as an error, never as a half-built connection.
RtcTask<std::shared_ptr<RtcPeerConnection>> WebRtcApi::create_peer_connection(RtcPeerConnectionConfig config) {
  std::vector<std::string> ice_addresses;
  // Addresses set on the API win over the environment variable; with neither, ice_addresses stays
  // empty.
  if (ice_addresses_) {
    // An address libnice cannot take would leave it every interface.
    for (const std::string& a : *ice_addresses_) {
      if (!is_ip_address(a)) co_return std::unexpected(rtc_error("ICE address " + not_an_address(a)));
    }
    ice_addresses = *ice_addresses_;
  } else if (const char* env = std::getenv(kIceAddressesEnv)) {
    auto parsed = parse_ice_addresses(env);
    // A list that cannot be read must not widen to every interface.
    if (!parsed) co_return std::unexpected(rtc_error(fmt::format("{}: {}", kIceAddressesEnv, parsed.error())));
    ice_addresses = std::move(*parsed);
  }
  if (auto f = ensure_gst()) co_return std::unexpected(rtc_error(*f));
  if (auto m = missing_element()) co_return std::unexpected(*m);
  auto ex = co_await rt::asio::this_coro::executor;
  // The shared state keeps the runtime alive and carries a strand on this coroutine's executor.
  auto pc = std::make_shared<PcShared>(rt::detail::current_runtime_keepalive(), rt::asio::make_strand(ex));
  pc->pipeline = gst_pipeline_new(nullptr);
  pc->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  // Only the webrtcbin is unreffed by hand, since it is not yet in the pipeline; the pipeline goes
  // through teardown_later like any other.
  if (pc->pipeline == nullptr || pc->webrtc == nullptr) {
    if (pc->webrtc != nullptr) gst_object_unref(pc->webrtc);
    teardown_later(std::exchange(pc->pipeline, nullptr));
    co_return std::unexpected(rtc_error("cannot make a webrtcbin pipeline"));
  }
  // The sample builder above reorders by itself; webrtcbin's default 200 ms
  // jitter buffer would be the whole first-frame delay.
  g_object_set(pc->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0u, nullptr);
  gst_bin_add(GST_BIN(pc->pipeline), pc->webrtc);
  apply_ice_servers(pc->webrtc, config.ice_servers);
  add_local_addresses(pc->webrtc, pc, ice_addresses);

  // Handlers are connected before the pipeline starts, so nothing webrtcbin raises while starting
  // lands with no handler.
  connect(pc->webrtc, "on-ice-candidate", on_ice_candidate_cb, pc);
  connect(pc->webrtc, "pad-added", on_pad_added_cb, pc);
  connect(pc->webrtc, "on-data-channel", on_data_channel_cb, pc);
  connect(pc->webrtc, "notify::connection-state", on_state_cb, pc);
  connect(pc->webrtc, "notify::ice-connection-state", on_ice_state_cb, pc);
  connect(pc->webrtc, "notify::ice-gathering-state", on_gathering_cb, pc);
  connect(pc->webrtc, "on-new-transceiver", on_new_transceiver_cb, pc);
  hook_rtcp(pc->webrtc, pc);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pc->pipeline));
  gst_bus_set_sync_handler(bus, on_bus_sync, nullptr, nullptr);
  // The watch's callback reaches the state only through a WeakPc, which delete_weak_pc_plain frees
  // when the source is destroyed.
  pc->bus_watch = gst_bus_create_watch(bus);
  g_source_set_callback(pc->bus_watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_bus_cb)), new WeakPc(pc),
                        delete_weak_pc_plain);
  g_source_attach(pc->bus_watch, gst_context());
  gst_object_unref(bus);

  // Setting the state can block, so it runs through spawn_blocking rather than on this coroutine's
  // thread.
  auto started = co_await rt::spawn_blocking([p = pc->pipeline] { return gst_element_set_state(p, GST_STATE_PLAYING); });
  if (started == GST_STATE_CHANGE_FAILURE) {
    // A failure already recorded on the shared state replaces this generic text.
    std::string why = "webrtcbin would not start";
    {
      std::lock_guard<std::mutex> lock(pc->m);
      if (pc->failure) why = *pc->failure;
    }
    // The destructor fails pending work, destroys the bus watch and schedules the pipeline's
    // teardown.
    WebRtcPeerConnection dropped(pc);  // tears the pipeline down
    co_return std::unexpected(rtc_error(why));
  }
  co_return std::make_shared<WebRtcPeerConnection>(std::move(pc));
}

std::optional<nlohmann::json> WebRtcApi::rtp_capabilities() const { return local_rtp_capabilities(); }

}  // namespace teleop::media
