#include "media/video/vp8_sample_builder.hpp"

#include <algorithm>

#include "media/rtp/rtp_header.hpp"

namespace teleop::media {

std::optional<Vp8Descriptor> read_vp8_descriptor(std::span<const std::uint8_t> payload) noexcept {
  if (payload.empty()) return std::nullopt;
  Vp8Descriptor d;
  const std::uint8_t b0 = payload[0];
  d.start = (b0 & 0x10) != 0;
  d.partition = b0 & 0x07;
  std::size_t i = 1;
  if ((b0 & 0x80) != 0) {  // X: the extension byte follows
    if (payload.size() <= i) return std::nullopt;
    const std::uint8_t x = payload[i++];
    if ((x & 0x80) != 0) {  // I: a picture id, 15 bits when M is set
      if (payload.size() <= i) return std::nullopt;
      if ((payload[i] & 0x80) != 0) {
        if (payload.size() - i < 2) return std::nullopt;
        d.picture_id = static_cast<std::uint16_t>((payload[i] & 0x7F) << 8 | payload[i + 1]);
        i += 2;
      } else {
        d.picture_id = payload[i] & 0x7F;
        i += 1;
      }
    }
    if ((x & 0x40) != 0) ++i;         // L: TL0PICIDX
    if ((x & 0x30) != 0) ++i;         // T or K: TID/Y/KEYIDX
    if (i > payload.size()) return std::nullopt;
  }
  d.size = i;
  return d;
}

Vp8SampleBuilder::Vp8SampleBuilder() : slots_(kRing) { spares_.reserve(kRing); }

void Vp8SampleBuilder::release(Slot& s) {
  s.used = false;
  if (s.payload.capacity() > 0) spares_.push_back(std::move(s.payload));
  s.payload = {};
}

void Vp8SampleBuilder::drop(std::uint16_t seq) {
  settled_ = true;
  Slot& s = at(seq);
  if (s.used && s.sequence == seq) {
    release(s);
    ++dropped_packets_;
  }
}

void Vp8SampleBuilder::clear() {
  settled_ = true;
  for (auto& s : slots_) {
    if (!s.used) continue;
    release(s);
    ++dropped_packets_;
  }
}

void Vp8SampleBuilder::drop_until(std::uint16_t end) {
  while (head_ != end) drop(head_++);
}

bool Vp8SampleBuilder::too_old(std::uint32_t timestamp) const {
  return static_cast<std::int32_t>(newest_timestamp_ - timestamp) > static_cast<std::int32_t>(kMaxDelayTicks);
}

bool Vp8SampleBuilder::push(std::span<const std::uint8_t> packet) {
  const auto h = rtp::read_header(packet);
  if (!h) return false;
  const auto payload = packet.subspan(h->payload_offset, h->payload_size);
  const auto d = read_vp8_descriptor(payload);
  if (!d) return false;
  const std::uint16_t seq = h->sequence;
  if (!started_) {
    started_ = true;
    head_ = tail_ = seq;
    newest_timestamp_ = h->timestamp;
  }
  if (static_cast<std::int16_t>(seq - head_) < 0) {
    // Behind everything still waited for. Until a frame has left, the first
    // packet to arrive need not have been the first sent: the front moves
    // back to it within the lateness limit.
    const auto behind_tail = static_cast<std::uint16_t>(tail_ - seq);
    if (!settled_ && behind_tail <= kMaxLate) {
      head_ = seq;
    } else if (behind_tail <= kRestartDistance) {
      return false;  // late
    } else {
      // So far behind that the sender must have started its numbers afresh.
      clear();
      head_ = tail_ = seq;
    }
  }
  if (static_cast<std::int16_t>(seq - tail_) >= 0) {
    tail_ = static_cast<std::uint16_t>(seq + 1);
    newest_timestamp_ = h->timestamp;
    const std::uint16_t span = static_cast<std::uint16_t>(tail_ - head_);
    if (span > kMaxLate) {
      const auto new_head = static_cast<std::uint16_t>(tail_ - kMaxLate);
      if (span > kRing) {
        clear();  // every kept packet is older than the window now
        head_ = new_head;
      } else {
        drop_until(new_head);
      }
    }
  } else if (holds(seq)) {
    return false;  // a repeat
  }
  Slot& s = at(seq);
  if (!s.used && !spares_.empty()) {
    s.payload = std::move(spares_.back());
    spares_.pop_back();
  }
  s.used = true;
  s.sequence = seq;
  s.timestamp = h->timestamp;
  s.marker = h->marker;
  s.starts_frame = d->starts_frame();
  // Room for a whole packet when a buffer is first made, so that later
  // packets of any usual size fit without growing it.
  const auto size = payload.size() - d->size;
  if (s.payload.capacity() < size) s.payload.reserve(std::max(kSlotReserve, size));
  s.payload.assign(payload.begin() + static_cast<std::ptrdiff_t>(d->size), payload.end());
  return true;
}

std::optional<Vp8Sample> Vp8SampleBuilder::pop() {
  while (started_ && head_ != tail_) {
    if (!holds(head_)) {
      // A gap at the front: given up once the next packet kept is too old.
      std::uint16_t next = head_;
      while (next != tail_ && !holds(next)) ++next;
      if (next == tail_ || !too_old(at(next).timestamp)) return std::nullopt;
      head_ = next;
      settled_ = true;
      continue;
    }
    const Slot& first = at(head_);
    if (!first.starts_frame) {
      // Its start was lost or never marked; before the first frame, the
      // start may still come, out of order.
      if (!settled_ && !too_old(first.timestamp)) return std::nullopt;
      drop(head_++);
      continue;
    }
    std::uint16_t i = head_;
    bool restart = false;
    for (;;) {
      if (!holds(i)) {
        if (!too_old(first.timestamp)) return std::nullopt;
        drop_until(i);
        restart = true;
        break;
      }
      const Slot& p = at(i);
      if (p.timestamp != first.timestamp) {  // the frame ended without its marker
        drop_until(i);
        restart = true;
        break;
      }
      if (p.marker) break;
      ++i;
      if (i == tail_) return std::nullopt;
    }
    if (restart) continue;
    frame_.clear();
    Vp8Sample out;
    out.timestamp = first.timestamp;
    out.first_sequence = head_;
    const auto end = static_cast<std::uint16_t>(i + 1);
    for (std::uint16_t k = head_; k != end; ++k) {
      Slot& p = at(k);
      frame_.insert(frame_.end(), p.payload.begin(), p.payload.end());
      release(p);
      ++out.packets;
    }
    head_ = end;
    settled_ = true;
    out.payload = frame_;
    return out;
  }
  return std::nullopt;
}

}  // namespace teleop::media
