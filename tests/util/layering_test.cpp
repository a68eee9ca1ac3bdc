// Every `#include "layer/..."` under src/ stays within what the including
// layer's CMake library names in DEPS, and those names stay within the layer
// plan in src/CMakeLists.txt, where the room stack never reaches a
// teleoperation layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Layers = std::map<std::string, std::set<std::string>>;

const std::set<std::string> kRoomStack{"rt", "media", "sdk"};
const std::set<std::string> kTeleoperation{"protocol", "control", "session_dir", "transport", "image", "follower",
                                           "leader",   "recorder", "binding",   "api",       "ffi"};

std::set<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// "name: dep dep" entries of TELEOP_LAYER_PLAN.
Layers read_plan(const std::string& cmake) {
  Layers plan;
  const std::regex block(R"(set\(TELEOP_LAYER_PLAN([^)]*)\))");
  std::smatch m;
  if (!std::regex_search(cmake, m, block)) return plan;
  const std::string body = m[1].str();
  const std::regex entry(R"re("(\w+):([\w ]*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it) {
    plan[(*it)[1].str()] = words((*it)[2].str());
  }
  return plan;
}

// The teleop_<layer> names in each teleop_layer(<name> DEPS ...) call, in
// declaration order.
std::vector<std::pair<std::string, std::set<std::string>>> read_declared(const std::string& cmake) {
  std::vector<std::pair<std::string, std::set<std::string>>> out;
  const std::regex call(R"(\nteleop_layer\((\w+)([^)]*)\))");
  for (auto it = std::sregex_iterator(cmake.begin(), cmake.end(), call); it != std::sregex_iterator(); ++it) {
    std::set<std::string> deps;
    for (const std::string& w : words((*it)[2].str())) {
      if (w.starts_with("teleop_")) deps.insert(w.substr(7));
    }
    out.emplace_back((*it)[1].str(), std::move(deps));
  }
  return out;
}

// Every breach, as "<file>:<line>: <what>"; `files` maps a path below src/
// ("control/leader.cpp") to its text.
std::vector<std::string> breaches(const std::string& cmake, const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  const Layers plan = read_plan(cmake);
  if (plan.empty()) return {"src/CMakeLists.txt: no TELEOP_LAYER_PLAN"};

  for (const auto& [layer, allowed] : plan) {
    for (const std::string& dep : allowed) {
      if (!plan.contains(dep)) out.push_back("plan: " + layer + " names unknown layer " + dep);
      if (kRoomStack.contains(layer) && kTeleoperation.contains(dep)) {
        out.push_back("plan: room-stack layer " + layer + " may not use teleoperation layer " + dep);
      }
    }
    const bool room = std::ranges::any_of(allowed, [](const auto& d) { return kRoomStack.contains(d); });
    const bool teleop = std::ranges::any_of(allowed, [](const auto& d) { return kTeleoperation.contains(d); });
    if (room && teleop && layer != "hosted") {
      out.push_back("plan: only hosted may use both the room stack and teleoperation layers, not " + layer);
    }
  }

  Layers declared;
  for (const auto& [layer, deps] : read_declared(cmake)) {
    const auto p = plan.find(layer);
    if (p == plan.end()) {
      out.push_back("CMake: layer " + layer + " is not in the plan");
      continue;
    }
    for (const std::string& dep : deps) {
      if (!p->second.contains(dep)) out.push_back("CMake: " + layer + " may not link " + dep);
      if (!declared.contains(dep) && dep != layer) out.push_back("CMake: " + layer + " is declared before " + dep);
    }
    declared[layer] = deps;
  }

  const std::regex include(R"re(^\s*#\s*include\s*"([^"/]+)/)re");
  for (const auto& [path, text] : files) {
    const std::string layer = path.substr(0, path.find('/'));
    const auto own = declared.find(layer);
    if (own == declared.end()) {
      out.push_back(path + ": folder " + layer + " is no declared layer");
      continue;
    }
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string used = m[1].str();
      if (used == layer || own->second.contains(used)) continue;
      out.push_back(path + ":" + std::to_string(n) + ": " + layer + " includes " + used +
                    ", which its DEPS do not name");
    }
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path kSrc = fs::path(TELEOP_SOURCE_DIR) / "src";

TEST(Layering, EveryIncludeInSrcIsAllowed) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSrc)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc" && ext != ".h")) continue;
    files[fs::relative(entry.path(), kSrc).generic_string()] = slurp(entry.path());
  }
  ASSERT_FALSE(files.empty());
  EXPECT_THAT(breaches(slurp(kSrc / "CMakeLists.txt"), files), ::testing::IsEmpty());
}

// The checker itself, on a small tree: each case adds one breach to an
// otherwise clean one.
TEST(Layering, CatchesEachKindOfBreach) {
  const std::string plan = R"(set(TELEOP_LAYER_PLAN
  "util:"
  "protocol: util"
  "transport: util protocol"
  "rt: util"
  "sdk: util rt"
  "hosted: util protocol transport rt sdk"
)
)";
  const std::string declared =
      "\nteleop_layer(util DEPS fmt::fmt)\nteleop_layer(protocol DEPS teleop_util OpenSSL::Crypto)\n"
      "teleop_layer(transport DEPS teleop_util teleop_protocol)\nteleop_layer(rt DEPS teleop_util)\n"
      "teleop_layer(sdk DEPS teleop_util teleop_rt)\n";
  const std::map<std::string, std::string> clean{
      {"util/text.cpp", "#include \"util/text.hpp\"\n#include <string>\n"},
      {"protocol/wire.cpp", "#include \"protocol/wire.hpp\"\n#include \"util/text.hpp\"\n"},
      {"sdk/signalling/ws.cpp", "#include \"sdk/tracer/span.hpp\"\n#include \"rt/runtime.hpp\"\n"},
  };
  ASSERT_THAT(breaches(plan + declared, clean), ::testing::IsEmpty());

  struct Case {
    const char* what;
    std::string cmake;
    std::map<std::string, std::string> extra;
    const char* expected;
  };
  const Case cases[] = {
      {"upward include", plan + declared, {{"util/log.cpp", "#include \"protocol/wire.hpp\"\n"}},
       "util/log.cpp:1: util includes protocol, which its DEPS do not name"},
      {"include in a subfolder", plan + declared,
       {{"sdk/meeting/meeting.cpp", "#include <x>\n  #  include \"transport/transport.hpp\"\n"}},
       "sdk/meeting/meeting.cpp:2: sdk includes transport, which its DEPS do not name"},
      {"include through a layer only linked indirectly", plan + declared,
       {{"transport/loop.cpp", "#include \"transport/loop.hpp\"\n"}, {"sdk/x.cpp", "#include \"util/y.hpp\"\n"},
        {"transport/z.cpp", "#include \"rt/runtime.hpp\"\n"}},
       "transport/z.cpp:1: transport includes rt, which its DEPS do not name"},
      {"folder with no layer", plan + declared, {{"extra/a.cpp", ""}}, "extra/a.cpp: folder extra is no declared layer"},
      {"link beyond the plan", plan + declared + "teleop_layer(hosted DEPS teleop_sdk teleop_ffi)\n", {},
       "CMake: hosted may not link ffi"},
      {"declared before its dependency", plan + "\nteleop_layer(protocol DEPS teleop_util)\nteleop_layer(util)\n",
       {}, "CMake: protocol is declared before util"},
      {"room stack planned onto a teleoperation layer",
       R"(set(TELEOP_LAYER_PLAN "util:" "protocol: util" "rt: util protocol"))" + declared, {},
       "plan: room-stack layer rt may not use teleoperation layer protocol"},
      {"a second layer joining the two",
       R"(set(TELEOP_LAYER_PLAN "util:" "protocol: util" "rt: util" "bridge: protocol rt"))" + declared, {},
       "plan: only hosted may use both the room stack and teleoperation layers, not bridge"},
  };
  for (const Case& c : cases) {
    auto files = clean;
    files.insert(c.extra.begin(), c.extra.end());
    EXPECT_THAT(breaches(c.cmake, files), ::testing::Contains(std::string(c.expected))) << c.what;
  }
}

}  // namespace
