// Untrusted announces, record events and sink traffic into a recorder peer
// writing under a scratch root: nothing may crash, every queue and store stays
// within its bound, and nothing is created outside the root.
//
// Input: lines, each an operation letter and its argument:
//   A<json>  adopt an announce        E<json>  a record event
//   F<bytes> a frame from the robot   G<bytes> a frame from another peer
//   T<text>  a track (id, producer)   V<text>  a video frame of that track
//   L<text>  a link report            R        release every held event
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "recorder/recorder_peer.hpp"
#include "recorder_fuzz_support.hpp"
#include "util/json_read.hpp"

namespace {

using recorder_fuzz::check;
using recorder_fuzz::check_files_stay_under;
using recorder_fuzz::NullTransport;

void run(std::string_view input, const std::filesystem::path& base) {
  const auto root = base / "root";
  teleop::recorder::RecorderPeerCfg cfg;
  cfg.root = root;
  cfg.record_shadow_commands = true;
  auto peer = std::make_unique<teleop::recorder::RecorderPeer>(
      teleop::recorder::RecorderPeer::create(std::move(cfg), std::make_shared<NullTransport>()));
  auto& sink = *peer->sink();
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (line.empty()) continue;
    const char op = line.front();
    const std::string_view arg = line.substr(1);
    switch (op) {
      case 'A':
        if (auto v = teleop::util::json::parse(arg)) peer->adopt_announce(*v);
        break;
      case 'E':
        if (auto v = teleop::util::json::parse(arg)) peer->on_record_event(*v);
        break;
      case 'F': sink.on_frame("robot", arg, teleop::protocol::Lane::Reliable); break;
      case 'G': sink.on_frame("leader", arg, teleop::protocol::Lane::Unreliable); break;
      case 'T': {
        const std::size_t sp = arg.find(' ');
        teleop::transport::RemoteTrack t{std::string(arg.substr(0, sp)), "robot", std::nullopt, std::nullopt};
        if (sp != std::string_view::npos) t.producer_id = std::string(arg.substr(sp + 1));
        sink.on_track(std::move(t));
        peer->ensure_joiner();
        break;
      }
      case 'V': {
        teleop::transport::RemoteFrame f;
        f.track_id = std::string(arg);
        sink.on_video(std::move(f));
        break;
      }
      case 'L': sink.on_link(arg.empty() ? 0 : 1, arg); break;
      case 'R': peer->release_events(teleop::recorder::ReleaseBound::everything()); break;
      default: break;
    }
    check(peer->pending_events().size() <= teleop::recorder::RecorderPeer::kPendingEventBound);
  }
  (void)peer->stats_json();
  auto in = sink.drain();
  check(in.has_value());
  check(in->frames.size() <= teleop::recorder::kRecorderFrameBound && in->records.size() <= teleop::transport::kInboxCapacity &&
        in->video.size() <= teleop::recorder::kRecorderVideoBound && in->tracks.size() <= teleop::recorder::kRecorderTrackBound &&
        in->links.size() <= teleop::recorder::kRecorderLinkBound);
  peer->release_events(teleop::recorder::ReleaseBound::everything());
  check(peer->pending_events().empty());
  peer.reset();  // the writer finishes its files

  check_files_stay_under(base, root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  recorder_fuzz::in_scratch("recorder-fuzz", [&](const std::filesystem::path& base) {
    run(std::string_view(reinterpret_cast<const char*>(data), size), base);
  });
  return 0;
}
