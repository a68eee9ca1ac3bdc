// ICE configuration: local addresses and servers.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nice/agent.h>

#include <fmt/format.h>

#include <cctype>

#include "media/webrtc/ice_config_internal.hpp"
#include "media/webrtc/signals_internal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace teleop::media {
using namespace webrtc;

namespace webrtc {
namespace {

// Keeps RFC 3986 unreserved characters and writes every other byte as uppercase %XX, so a ':' or
// '@' in a TURN username or credential cannot split the URL. For example, "a b@" becomes
// "a%20b%40".
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// libnice leaves loopback out, and once any address is added it uses only
// the added ones: so add the configured addresses, or every IPv4 address of
// every interface that is up, loopback included, and a service on 127.0.0.1
// stays reachable.
void add_local_addresses(GstElement* webrtc, const std::shared_ptr<PcShared>& pc,
                         const std::vector<std::string>& only) {
  // g_object_get hands back a reference, released once the NiceAgent has been read out of it.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  // The "agent" property is looked up first. Without it, agent stays null and the function returns
  // without adding addresses or connecting the state signal.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  gst_object_unref(ice);
  if (agent == nullptr) return;
  if (!only.empty()) {
    // UPnP discovery multicasts on every interface, whatever ICE offers.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
      g_object_set(agent, "upnp", FALSE, nullptr);
    }
    for (const std::string& a : only) {
      NiceAddress addr;
      nice_address_init(&addr);
      // Checked by parse_ice_addresses already.
      if (nice_address_set_from_string(&addr, a.c_str()) != FALSE) nice_agent_add_local_address(agent, &addr);
    }
  } else if (ifaddrs* ifs = nullptr; getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
      // Skips entries without an address, non-IPv4 families and interfaces that are down.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
      NiceAddress addr;
      nice_address_init(&addr);
      nice_address_set_from_sockaddr(&addr, i->ifa_addr);
      nice_agent_add_local_address(agent, &addr);
    }
    freeifaddrs(ifs);
  }
  // Connected only when an agent was found. The signal keeps working after the reference below is
  // dropped, because webrtcbin still holds the agent.
  connect(agent, "component-state-changed", on_component_state_cb, pc);
  g_object_unref(agent);
}

void apply_ice_servers(GstElement* webrtc, const std::vector<IceServerConfig>& servers) {
  bool stun_set = false;
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      if (url.starts_with("stun:") && !stun_set) {
        const std::string v = "stun://" + url.substr(5);
        g_object_set(webrtc, "stun-server", v.c_str(), nullptr);
        stun_set = true;
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        const auto colon = url.find(':');
        const std::string v = url.substr(0, colon) + "://" + percent_encode(s.username) + ":" +
                              percent_encode(s.credential) + "@" + url.substr(colon + 1);
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", v.c_str(), &ok);
        if (ok == FALSE) util::log::warn(kWebrtcTarget, "webrtcbin refused the TURN server {}", url);
      }
    }
  }
}

bool is_ip_address(const std::string& text) {
  // in6_addr is large enough for either family's result, which is thrown away.
  in6_addr scratch{};
  return inet_pton(AF_INET, text.c_str(), &scratch) == 1 || inet_pton(AF_INET6, text.c_str(), &scratch) == 1;
}

std::string not_an_address(const std::string& text) {
  return fmt::format("\"{}\" is not an IP address", util::lossy_utf8(text));
}

}  // namespace webrtc

std::expected<std::vector<std::string>, std::string> parse_ice_addresses(std::string_view list) {
  std::vector<std::string> out;
  // Entries are trimmed, and empty ones are skipped, so "a, ,b," yields two addresses and an empty
  // list yields an empty vector. The first invalid entry ends parsing with an error naming it.
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = util::trim_ascii_whitespace(list.substr(0, comma));
    // Without a further comma, the rest of the list is this entry, and the loop ends after it.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    std::string text(entry);
    if (!is_ip_address(text)) return std::unexpected(not_an_address(text));
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace teleop::media
