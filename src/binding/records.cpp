/*
 * Converts a host-given descriptor into the protocol's RobotDescriptor, mapping the serialised
 * Space and Units indices onto the runtime's own enumerations.
 */
#include "binding/records.hpp"

#include "protocol/descriptor.hpp"

namespace teleop::binding {

using protocol::Group;
using protocol::RobotDescriptor;
using protocol::Space;
using protocol::Units;

namespace {

Space to_space(SpaceFfi s) {
  switch (s) {
    case SpaceFfi::Position: return Space::Position;
    case SpaceFfi::Velocity: return Space::Velocity;
    case SpaceFfi::Effort: return Space::Effort;
  }
  // A value outside the three listed falls back to Position.
  return Space::Position;
}

Units to_units(UnitsFfi u) {
  switch (u) {
    case UnitsFfi::Deg: return Units::Deg;
    case UnitsFfi::Rad: return Units::Rad;
    case UnitsFfi::Meters: return Units::Meters;
    case UnitsFfi::Normalized: return Units::Normalized;
  }
  // A value outside the four listed falls back to Deg.
  return Units::Deg;
}

}  // namespace

RobotDescriptor DescriptorFfi::to_descriptor() const {
  RobotDescriptor d;
  d.robot_id = robot_id;
  d.profile = profile;
  d.groups.reserve(groups.size());
  // Groups keep the host's order, which is wire order.
  for (const GroupFfi& g : groups) d.groups.push_back(Group{g.name, g.names, to_space(g.space), to_units(g.units)});
  d.control_hz = control_hz;
  d.caps = capabilities;
  return d;
}

}  // namespace teleop::binding
