// Every `#include "layer/..."` under src/ stays within what the including
// layer's CMake library names, and those names stay within the layer plan in
// src/CMakeLists.txt, where the room stack never reaches a teleoperation
// layer. What a layer links PUBLIC its headers include; what it links PRIVATE
// they never do, save its internal headers, which no other layer includes.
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

// Layers whose plan entries may never name a teleoperation layer. A plan entry that names layers
// from both this set and kTeleoperation is accepted only for "hosted".
const std::set<std::string> kRoomStack{"rt", "media", "sdk"};
// Names in neither set, such as util and hosted, count as neither side. Any layer may use them
// without tripping the room-stack checks.
const std::set<std::string> kTeleoperation{"protocol", "control", "session_dir", "transport", "image", "follower",
                                           "leader",   "recorder", "binding",   "api",       "ffi"};

// Splits on whitespace into a set, so repeats collapse and order is lost. For example " util rt"
// gives {"rt", "util"}, and empty text gives an empty set.
std::set<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// "name: dep dep" entries of TELEOP_LAYER_PLAN.
Layers read_plan(const std::string& cmake) {
  Layers plan;
  // The body runs to the first ')' after the opening, and only the first such block in the file is
  // read.
  const std::regex block(R"(set\(TELEOP_LAYER_PLAN([^)]*)\))");
  std::smatch m;
  // With no block the plan stays empty, and breaches then reports that single problem and nothing
  // else.
  if (!std::regex_search(cmake, m, block)) return plan;
  const std::string body = m[1].str();
  // Each entry is a quoted "name:deps" whose deps are word characters and spaces. "transport: util
  // protocol" gives transport → {protocol, util}, and "util:" gives an empty set. Quoted text of
  // any other shape is passed over.
  const std::regex entry(R"re("(\w+):([\w ]*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it) {
    // A name given twice keeps only its last entry.
    plan[(*it)[1].str()] = words((*it)[2].str());
  }
  return plan;
}

// What one teleop_layer(<name> PUBLIC ... PRIVATE ...) call links: layers by
// their short name, libraries by their CMake target.
struct Links {
  std::set<std::string> pub;
  std::set<std::string> priv;
  // Strips the seven-character "teleop_" prefix from both scopes, so teleop_util becomes util.
  // Library targets such as fmt::fmt are dropped here.
  std::set<std::string> layers() const {
    std::set<std::string> out;
    for (const auto* scope : {&pub, &priv}) {
      for (const std::string& d : *scope) {
        if (d.starts_with("teleop_")) out.insert(d.substr(7));
      }
    }
    return out;
  }
};

// Each teleop_layer call, in declaration order.
std::vector<std::pair<std::string, Links>> read_declared(const std::string& cmake) {
  std::vector<std::pair<std::string, Links>> out;
  // A call counts only when it starts right after a line feed. That is why the test's declared
  // text opens with "\n". Its arguments end at the first ')'.
  const std::regex call(R"(\nteleop_layer\((\w+)([^)]*)\))");
  for (auto it = std::sregex_iterator(cmake.begin(), cmake.end(), call); it != std::sregex_iterator(); ++it) {
    Links links;
    // Words before the first PUBLIC or PRIVATE have no scope and are dropped. "teleop_layer(util)"
    // therefore yields empty Links.
    std::set<std::string>* scope = nullptr;
    std::istringstream in((*it)[2].str());
    // The keywords may appear more than once: each one switches the scope for the words that
    // follow it.
    for (std::string w; in >> w;) {
      if (w == "PUBLIC") {
        scope = &links.pub;
      } else if (w == "PRIVATE") {
        scope = &links.priv;
      } else if (scope != nullptr) {
        scope->insert(w);
      }
    }
    // A layer declared twice appears twice, and later steps let the second call win.
    out.emplace_back((*it)[1].str(), std::move(links));
  }
  return out;
}

// The libraries a header can be held to: the include's prefix, and the CMake
// targets that provide it.
const std::vector<std::pair<std::string, std::set<std::string>>> kLibraries{
    {"boost/", {"Boost::headers"}},
    {"openssl/", {"OpenSSL::SSL", "OpenSSL::Crypto"}},
    {"curl/", {"CURL::libcurl"}},
    {"vpx/", {"PkgConfig::VPX"}},
    {"jpeglib.h", {"JPEG::JPEG"}},
    {"gst/", {"PkgConfig::GST"}},
    {"nice/", {"PkgConfig::GST"}},
    {"glib.h", {"PkgConfig::GST"}},
    {"glib/", {"PkgConfig::GST"}},
    {"glib-object.h", {"PkgConfig::GST"}},
    {"gobject/", {"PkgConfig::GST"}},
    {"gio/", {"PkgConfig::GST"}},
    {"fmt/", {"fmt::fmt"}},
    {"nlohmann/", {"nlohmann_json::nlohmann_json"}},
};

// The targets an include line names: "teleop_<layer>" for a layer header,
// the library's targets for a known library, nothing otherwise.
std::set<std::string> included_targets(const std::string& line) {
  // A quoted include whose path has a slash names the layer folder before it, so "util/text.hpp"
  // gives teleop_util. A quoted include without a slash matches neither pattern and yields
  // nothing.
  static const std::regex layer(R"re(^\s*#\s*include\s*"([^"/]+)/)re");
  static const std::regex system(R"re(^\s*#\s*include\s*<([^>]+)>)re");
  std::smatch m;
  if (std::regex_search(line, m, layer)) return {"teleop_" + m[1].str()};
  if (!std::regex_search(line, m, system)) return {};
  // The first prefix in kLibraries order wins. <gst/webrtc/webrtc.h> gives PkgConfig::GST, while
  // <string> matches none and gives an empty set.
  for (const auto& [prefix, targets] : kLibraries) {
    if (m[1].str().starts_with(prefix)) return targets;
  }
  return {};
}

// Anything not ending in .cpp counts as a header, which includes .hpp, .h and .inc files.
bool is_header(const std::string& path) { return !path.ends_with(".cpp"); }

// A layer's own header for its .cpp files alone: it may include what the
// layer links PRIVATE, and no other layer includes it.
bool is_internal(const std::string& path) {
  // Takes the part after the last slash. With no slash, rfind gives npos, npos + 1 wraps to 0, and
  // the whole path is used.
  const std::string name = path.substr(path.rfind('/') + 1);
  // Only an exact "internal.hpp" or a "_internal.hpp" suffix counts. "gst_glue.hpp" is therefore
  // held to the PRIVATE rule like any header.
  return name == "internal.hpp" || name.ends_with("_internal.hpp");
}

// Every breach, as "<file>:<line>: <what>"; `files` maps a path below src/
// ("control/leader.cpp") to its text.
std::vector<std::string> breaches(const std::string& cmake, const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  const Layers plan = read_plan(cmake);
  // Without a plan no other check runs.
  if (plan.empty()) return {"src/CMakeLists.txt: no TELEOP_LAYER_PLAN"};

  for (const auto& [layer, allowed] : plan) {
    for (const std::string& dep : allowed) {
      if (!plan.contains(dep)) out.push_back("plan: " + layer + " names unknown layer " + dep);
      // Checks one planned dependency at a time. The next check catches an entry that mixes both
      // sides without naming a forbidden pair directly.
      if (kRoomStack.contains(layer) && kTeleoperation.contains(dep)) {
        out.push_back("plan: room-stack layer " + layer + " may not use teleoperation layer " + dep);
      }
    }
    // For example "bridge: protocol rt" sets both flags, and since bridge is not hosted it is
    // reported.
    const bool room = std::ranges::any_of(allowed, [](const auto& d) { return kRoomStack.contains(d); });
    const bool teleop = std::ranges::any_of(allowed, [](const auto& d) { return kTeleoperation.contains(d); });
    if (room && teleop && layer != "hosted") {
      out.push_back("plan: only hosted may use both the room stack and teleoperation layers, not " + layer);
    }
  }

  // `declared` gathers each call's layer dependencies in call order, for the include checks.
  // `links` keeps the full PUBLIC/PRIVATE split for the header checks further down.
  Layers declared;
  std::map<std::string, Links> links;
  for (const auto& [layer, linked] : read_declared(cmake)) {
    const std::set<std::string> deps = linked.layers();
    // Recorded before the plan check, so a layer missing from the plan still gets its PUBLIC and
    // PRIVATE checks.
    links[layer] = linked;
    const auto p = plan.find(layer);
    // An unplanned layer never enters `declared`, so its files are later reported as a folder that
    // is no declared layer.
    if (p == plan.end()) {
      out.push_back("CMake: layer " + layer + " is not in the plan");
      continue;
    }
    for (const std::string& dep : deps) {
      if (!p->second.contains(dep)) out.push_back("CMake: " + layer + " may not link " + dep);
      // Each linked layer must come from an earlier call, though a layer naming itself is exempt.
      // "teleop_layer(protocol PRIVATE teleop_util)" ahead of "teleop_layer(util)" gives "protocol
      // is declared before util".
      if (!declared.contains(dep) && dep != layer) out.push_back("CMake: " + layer + " is declared before " + dep);
    }
    declared[layer] = deps;
  }

  const std::regex include(R"re(^\s*#\s*include\s*"([^"/]+)/)re");
  for (const auto& [path, text] : files) {
    // The layer is the first path component. A file sitting directly in src/ has no slash, so its
    // whole name is taken as the layer and then reported.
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
      // Only the file's own layer and the layers its call links directly, by either scope, are
      // allowed. A layer reachable only through another one is not enough.
      if (used == layer || own->second.contains(used)) continue;
      out.push_back(path + ":" + std::to_string(n) + ": " + layer + " includes " + used +
                    ", which its DEPS do not name");
    }
  }

  // PUBLIC and PRIVATE against what the layer's headers include.
  const std::regex internal_include(R"re(^\s*#\s*include\s*"(([^"/]+)/[^"]*)")re");
  // Every target that some exposed header of the layer includes. The PUBLIC check below reads it.
  std::map<std::string, std::set<std::string>> from_headers;  // layer -> targets its headers include
  for (const auto& [path, text] : files) {
    const std::string layer = path.substr(0, path.find('/'));
    const auto own = links.find(layer);
    if (own == links.end()) continue;
    // Only headers that are not internal face the PUBLIC/PRIVATE checks. The internal-header check
    // below runs on every file of a declared layer, .cpp files included.
    const bool exposed = is_header(path) && !is_internal(path);
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      // Group 1 is the full included path and group 2 its folder. A layer may include its own
      // internal headers but never another layer's.
      if (std::regex_search(line, m, internal_include) && m[2].str() != layer && is_internal(m[1].str())) {
        out.push_back(path + ":" + std::to_string(n) + ": " + m[1].str() + " is internal to " + m[2].str());
      }
      if (!exposed) continue;
      const std::set<std::string> targets = included_targets(line);
      // Includes of the layer's own headers, and includes mapping to no known target, say nothing
      // about links.
      if (targets.empty() || targets.contains("teleop_" + layer)) continue;
      from_headers[layer].insert(targets.begin(), targets.end());
      // For OpenSSL, one include maps to both SSL and Crypto. Linking either one PUBLIC clears the
      // include, and otherwise each target linked PRIVATE is reported on its own.
      const bool pub = std::ranges::any_of(targets, [&](const auto& t) { return own->second.pub.contains(t); });
      for (const std::string& t : targets) {
        if (!pub && own->second.priv.contains(t)) {
          out.push_back(path + ":" + std::to_string(n) + ": " + layer + " links " + t +
                        " PRIVATE, yet its header includes it");
        }
      }
    }
  }
  for (const auto& [layer, linked] : links) {
    for (const std::string& t : linked.pub) {
      // Only layer targets and kLibraries targets can ever show up in from_headers. Other PUBLIC
      // targets are left unchecked because no include could justify them.
      const bool known = t.starts_with("teleop_") || std::ranges::any_of(kLibraries, [&](const auto& lib) {
                           return lib.second.contains(t);
                         });
      if (known && !from_headers[layer].contains(t)) {
        out.push_back("CMake: " + layer + " links " + t + " PUBLIC, yet no header of " + layer + " includes it");
      }
    }
  }
  return out;
}

// Code sits in the namespace of its folder: a file of src/<layer>/ opens
// teleop::<layer> (or a namespace inside it), never plain teleop or another
// layer's, save a block that only declares another layer's types ahead and
// the C interface's record descriptions, which its codec finds by
// argument-dependent lookup and so must sit beside the records.
std::vector<std::string> namespace_breaches(const std::map<std::string, std::string>& files) {
  // Pairs of path and namespace suffix exempt from the folder rule. Here the C interface's records
  // header may open teleop::binding.
  static const std::set<std::pair<std::string, std::string>> kBesideTheirTypes{{"ffi/records.hpp", "::binding"}};
  // Captures the part after teleop, such as "::util::log", or "" for plain teleop. An anonymous or
  // other nested namespace does not match.
  static const std::regex opener(R"(\bnamespace\s+teleop((?:::\w+)*)\s*\{)");
  // Matches a body made only of forward declarations, such as "struct RobotDescriptor; enum class
  // E : int;", or a body that is empty.
  static const std::regex ahead(R"(^(?:\s*(?:class|struct|enum\s+class|enum)\s+\w+(?:\s*:\s*[\w:]+)?\s*;)*\s*$)");
  std::vector<std::string> out;
  for (const auto& [path, text] : files) {
    const std::string layer = path.substr(0, path.find('/'));
    for (auto it = std::sregex_iterator(text.begin(), text.end(), opener); it != std::sregex_iterator(); ++it) {
      const std::string inner = (*it)[1].str();
      // Takes the first segment after "teleop". With no second "::", find gives npos and substr
      // takes the rest, so "::util" gives "util" and "::utils" gives "utils".
      const std::string first = inner.empty() ? "" : inner.substr(2, inner.find("::", 2) - 2);
      if (first == layer || kBesideTheirTypes.contains({path, inner})) continue;
      const auto open = static_cast<std::size_t>(it->position(0) + it->length(0));
      std::size_t close = open;
      // Walks from just after the opening brace, counting nesting, until the matching '}'. `close`
      // then stands one past it. Braces inside strings or comments are counted too.
      for (int depth = 1; close < text.size() && depth > 0; ++close) {
        depth += text[close] == '{' ? 1 : text[close] == '}' ? -1 : 0;
      }
      // The forward-declaration exemption covers only named namespaces. A plain "namespace teleop
      // { struct R; }" is still a breach.
      if (!inner.empty() && std::regex_match(text.substr(open, close - 1 - open), ahead)) continue;
      const auto line = 1 + std::count(text.begin(), text.begin() + it->position(0), '\n');
      out.push_back(path + ":" + std::to_string(line) + ": " + layer + " code in namespace teleop" + inner);
    }
  }
  return out;
}

std::string slurp(const fs::path& p) {
  // Binary mode keeps the bytes as they are on disk, so the line counts match the file.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// TELEOP_SOURCE_DIR must be defined as a macro by the build for this to compile.
const fs::path kSrc = fs::path(TELEOP_SOURCE_DIR) / "src";

TEST(Layering, EveryIncludeInSrcIsAllowed) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSrc)) {
    const auto ext = entry.path().extension();
    // Only C and C++ sources and headers are checked. CMakeLists.txt and other files are skipped.
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc" && ext != ".h")) continue;
    // Keys are relative with forward slashes, so the checks can split them on '/' the way the
    // comments describe.
    files[fs::relative(entry.path(), kSrc).generic_string()] = slurp(entry.path());
  }
  // Guards against an empty walk, which would make both emptiness checks pass without checking
  // anything.
  ASSERT_FALSE(files.empty());
  EXPECT_THAT(breaches(slurp(kSrc / "CMakeLists.txt"), files), ::testing::IsEmpty());
  EXPECT_THAT(namespace_breaches(files), ::testing::IsEmpty());
}

TEST(Layering, NamespacesFollowFolders) {
  // The clean tree covers a nested namespace, an anonymous namespace inside the layer's own, and a
  // block of another layer's forward declarations.
  const std::map<std::string, std::string> clean{
      {"util/text.hpp", "namespace teleop::util {\nint f();\n}\n"},
      {"util/log.cpp", "namespace teleop::util::log {\nnamespace {\nint g() { return 1; }\n}\n}\n"},
      {"binding/records.hpp", "namespace teleop::protocol {\nstruct RobotDescriptor;\nclass Other;\n}\n"
                              "namespace teleop::binding {\nstruct A { int x; };\n}\n"},
  };
  ASSERT_THAT(namespace_breaches(clean), ::testing::IsEmpty());
  // Each case adds one bad file. ElementsAre also proves the clean files add no breach of their
  // own.
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{{"protocol/round.hpp", "// x\nnamespace teleop {\nstruct R;\n}\n"}}, "protocol/round.hpp:2: protocol code in namespace teleop"},
      {{{"session_dir/rows.hpp", "namespace teleop::recorder {\nint f();\n}\n"}},
       "session_dir/rows.hpp:1: session_dir code in namespace teleop::recorder"},
      {{{"binding/x.hpp", "namespace teleop::protocol {\nstruct A { int x; };\n}\n"}},
       "binding/x.hpp:1: binding code in namespace teleop::protocol"},
      {{{"util/json.hpp", "namespace teleop::utils {\nint f();\n}\n"}}, "util/json.hpp:1: util code in namespace teleop::utils"},
  };
  for (const auto& [extra, expected] : cases) {
    // A fresh copy per case, so bad files from earlier cases do not pile up.
    auto files = clean;
    files.insert(extra.begin(), extra.end());
    EXPECT_THAT(namespace_breaches(files), ::testing::ElementsAre(std::string(expected)));
  }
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
  // The leading "\n" lets the call pattern find the first call. util links fmt::fmt PUBLIC because
  // util/log.hpp includes <fmt/format.h>.
  const std::string declared =
      "\nteleop_layer(util PUBLIC fmt::fmt)\nteleop_layer(protocol PUBLIC teleop_util PRIVATE OpenSSL::Crypto)\n"
      "teleop_layer(transport PRIVATE teleop_util teleop_protocol)\n"
      "teleop_layer(rt PRIVATE teleop_util PkgConfig::GST)\n"
      "teleop_layer(sdk PUBLIC teleop_rt PRIVATE teleop_util)\n";
  // rt/webrtc/internal.hpp may include <gst/gst.h>, linked PRIVATE, because it is internal.
  // sdk/tracer/span.hpp includes rt, which sdk links PUBLIC.
  const std::map<std::string, std::string> clean{
      {"util/text.cpp", "#include \"util/text.hpp\"\n#include <string>\n"},
      {"util/log.hpp", "#include <fmt/format.h>\n"},
      {"protocol/wire.hpp", "#include \"util/text.hpp\"\n#include <string>\n"},
      {"protocol/wire.cpp", "#include \"protocol/wire.hpp\"\n#include \"util/text.hpp\"\n#include <openssl/evp.h>\n"},
      {"rt/webrtc/internal.hpp", "#include <gst/gst.h>\n#include \"util/text.hpp\"\n"},
      {"sdk/tracer/span.hpp", "#include \"rt/runtime.hpp\"\n"},
      {"sdk/signalling/ws.cpp", "#include \"sdk/tracer/span.hpp\"\n#include \"rt/runtime.hpp\"\n"},
  };
  // Asserted so each case's breach can be blamed on its own extra files rather than the baseline.
  ASSERT_THAT(breaches(plan + declared, clean), ::testing::IsEmpty());

  struct Case {
    const char* what;
    std::string cmake;
    std::map<std::string, std::string> extra;
    const char* expected;
  };
  // Matched with Contains because some cases raise more than one breach. The hosted link to ffi,
  // for instance, also reports that hosted is declared before ffi.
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
      {"link beyond the plan", plan + declared + "teleop_layer(hosted PRIVATE teleop_sdk teleop_ffi)\n", {},
       "CMake: hosted may not link ffi"},
      {"declared before its dependency", plan + "\nteleop_layer(protocol PRIVATE teleop_util)\nteleop_layer(util)\n",
       {}, "CMake: protocol is declared before util"},
      {"room stack planned onto a teleoperation layer",
       R"(set(TELEOP_LAYER_PLAN "util:" "protocol: util" "rt: util protocol"))" + declared, {},
       "plan: room-stack layer rt may not use teleoperation layer protocol"},
      {"a second layer joining the two",
       R"(set(TELEOP_LAYER_PLAN "util:" "protocol: util" "rt: util" "bridge: protocol rt"))" + declared, {},
       "plan: only hosted may use both the room stack and teleoperation layers, not bridge"},
      {"PRIVATE layer included from a header", plan + declared,
       {{"sdk/tracer/trace.hpp", "#pragma once\n#include \"util/text.hpp\"\n"}},
       "sdk/tracer/trace.hpp:2: sdk links teleop_util PRIVATE, yet its header includes it"},
      {"PRIVATE library included from a header", plan + declared,
       {{"protocol/digest.hpp", "#include <string>\n#include <openssl/evp.h>\n"}},
       "protocol/digest.hpp:2: protocol links OpenSSL::Crypto PRIVATE, yet its header includes it"},
      {"PRIVATE library included from a layer-only header not named internal", plan + declared,
       {{"rt/webrtc/gst_glue.hpp", "#include <gst/webrtc/webrtc.h>\n"}},
       "rt/webrtc/gst_glue.hpp:1: rt links PkgConfig::GST PRIVATE, yet its header includes it"},
      {"internal header included from another layer", plan + declared,
       {{"sdk/x.cpp", "#include \"rt/webrtc/internal.hpp\"\n"}},
       "sdk/x.cpp:1: rt/webrtc/internal.hpp is internal to rt"},
      {"PUBLIC layer no header includes", plan + declared + "teleop_layer(hosted PUBLIC teleop_sdk)\n",
       {{"hosted/join.cpp", "#include \"sdk/tracer/span.hpp\"\n"}},
       "CMake: hosted links teleop_sdk PUBLIC, yet no header of hosted includes it"},
      {"PUBLIC library no header includes", plan + declared,
       {{"util/log.hpp", "#include <string>\n"}, {"util/log.cpp", "#include <fmt/format.h>\n"}},
       "CMake: util links fmt::fmt PUBLIC, yet no header of util includes it"},
  };
  for (const Case& c : cases) {
    auto files = clean;
    // Replaces a clean file of the same path, as the last case does with util/log.hpp.
    for (const auto& [path, text] : c.extra) files.insert_or_assign(path, text);
    EXPECT_THAT(breaches(c.cmake, files), ::testing::Contains(std::string(c.expected))) << c.what;
  }
}

}  // namespace
