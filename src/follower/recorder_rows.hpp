#pragma once
// The core's records as the session directory writer's rows.
#include "control/follower_records.hpp"
#include "protocol/label.hpp"
#include "session_dir/rows.hpp"

namespace teleop::follower {

// "action" is the target written (after the clamps), "target" the one asked
// for; "chunk_row" only for a write from an action chunk.
[[nodiscard]] session_dir::AppliedRow applied_row(const control::AppliedRow& row);
[[nodiscard]] session_dir::CommandRow command_row(const control::CommandRecord& record);
// The label's kind word, its offset to 3 places and its joints to 4.
[[nodiscard]] session_dir::ActionRow action_row(const protocol::LabelRow& label);
[[nodiscard]] std::string_view label_kind_word(std::uint8_t kind);

}  // namespace teleop::follower
