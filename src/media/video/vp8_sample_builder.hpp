#pragma once
// Reassembly of VP8 frames from RTP packets. webrtcbin has no sample builder
// of its own, and its depayloader would lose the RTP timestamp that capture
// stamps are keyed by.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace teleop::media {

// The VP8 payload descriptor at the front of every VP8 RTP payload.
struct Vp8Descriptor {
  std::size_t size = 0;  // bytes to strip
  bool start = false;    // S: the packet starts a partition
  std::uint8_t partition = 0;
  std::optional<std::uint16_t> picture_id;  // 7 or 15 bits
  // A frame begins at the start of partition 0.
  bool starts_frame() const { return start && partition == 0; }
};

// None when the payload is shorter than its own descriptor announces.
std::optional<Vp8Descriptor> read_vp8_descriptor(std::span<const std::uint8_t> payload) noexcept;

// One reassembled frame: the payloads of its packets, descriptors stripped.
// The bytes stay valid until the builder is next pushed or popped.
struct Vp8Sample {
  std::span<const std::uint8_t> payload;
  std::uint32_t timestamp = 0;
  std::uint16_t first_sequence = 0;
  std::uint16_t packets = 0;
};

// Packets are ordered by sequence number across the 16-bit wrap. A frame is
// the packets of one timestamp, from a start of partition 0 to the marker,
// without a gap. A gap is waited for until the newest packet is 500 packets
// ahead of the oldest one kept, or its timestamp 18000 ticks (200 ms at
// 90 kHz) past the incomplete frame's; then the incomplete frame is dropped.
// Packet buffers circulate between the slots in use and a pool of spares, so
// that only as many exist as packets were ever held at once: after warm-up
// nothing is allocated per packet but the growth of the frame buffer to the
// largest frame.
class Vp8SampleBuilder {
 public:
  static constexpr std::uint16_t kMaxLate = 500;
  static constexpr std::uint32_t kMaxDelayTicks = 18000;

  Vp8SampleBuilder();

  // False when the packet is not kept: malformed, a repeat, or older than
  // every packet still waited for.
  bool push(std::span<const std::uint8_t> packet);
  std::optional<Vp8Sample> pop();

  // Frames and packets given up as incomplete, for diagnostics.
  std::uint64_t dropped_packets() const { return dropped_packets_; }

 private:
  static constexpr std::size_t kRing = 512;  // above kMaxLate, a power of two
  static constexpr std::uint16_t kRestartDistance = 4096;
  static constexpr std::size_t kSlotReserve = 1500;  // an Ethernet MTU
  struct Slot {
    bool used = false;
    bool marker = false;
    bool starts_frame = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> payload;
  };
  Slot& at(std::uint16_t seq) { return slots_[seq & (kRing - 1)]; }
  void release(Slot& s);  // its buffer back to the spares
  bool holds(std::uint16_t seq) { return at(seq).used && at(seq).sequence == seq; }
  void drop(std::uint16_t seq);
  void drop_until(std::uint16_t end);
  void clear();  // from head_ up to, not including, end
  bool too_old(std::uint32_t timestamp) const;

  std::vector<Slot> slots_;
  // Reserved for every slot's buffer at construction: returning one never
  // grows it.
  std::vector<std::vector<std::uint8_t>> spares_;
  std::vector<std::uint8_t> frame_;
  bool started_ = false;
  bool settled_ = false;  // a frame left or was given up: the front no longer moves back
  std::uint16_t head_ = 0;  // the oldest sequence number still waited for
  std::uint16_t tail_ = 0;  // one past the newest
  std::uint32_t newest_timestamp_ = 0;
  std::uint64_t dropped_packets_ = 0;
};

}  // namespace teleop::media
