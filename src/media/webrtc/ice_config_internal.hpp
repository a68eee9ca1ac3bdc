#pragma once
// What ICE is told when a peer connection is made: the local addresses it
// offers and the STUN and TURN servers it asks.
#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

#include "media/webrtc/internal.hpp"

namespace teleop::media::webrtc {

// libnice's local addresses: `only`, or every IPv4 address of every
// interface that is up, loopback included.
void add_local_addresses(GstElement* webrtc, const std::shared_ptr<PcShared>& pc,
                         const std::vector<std::string>& only);
void apply_ice_servers(GstElement* webrtc, const std::vector<IceServerConfig>& servers);

bool is_ip_address(const std::string& text);
// The refusal of a text that is not an IP address, naming it.
std::string not_an_address(const std::string& text);

}  // namespace teleop::media::webrtc
