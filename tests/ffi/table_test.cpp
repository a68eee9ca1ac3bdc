// The declaration table: canonical signature texts and their checksums, the
// manifest built from it, and the shared library's exported surface, which
// must be exactly what the table and the public C headers declare.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "ffi/exports.hpp"
#include "ffi/table.hpp"
#include "ffi/types.hpp"

namespace probe {
// Two versions of one record, the second with one field's type changed.
struct Before {
  std::uint32_t a = 0;
  std::string b;
};
struct After {
  std::uint64_t a = 0;
  std::string b;
};
// Both records register under the name Probe, so their type name is the same and only the expanded
// field list tells them apart.
TELEOP_FFI_RECORD(Before, "Probe") {
  v("a", r.a);
  v("b", r.b);
}
TELEOP_FFI_RECORD(After, "Probe") {
  v("a", r.a);
  v("b", r.b);
}
}  // namespace probe

namespace {

using namespace teleop;
using namespace teleop::ffi;

TEST(Table, EveryEntrysSymbolIsTheOneItsDeclarationSpells) {
  ASSERT_FALSE(callables().empty());
  // The stored symbol must match the one the Callable computes from its declaration.
  for (const TableEntry& e : callables()) EXPECT_EQ(e.symbol, e.callable.symbol());
}

TEST(Table, TheCanonicalTextExpandsEveryRecordEnumerationAndError) {
  const Callable c = Decl::method("FollowerHandle", "push_frame")
                         .arg<binding::PushedFrame>("frame")
                         .arg<std::optional<binding::SafeStateReasonFfi>>("why")
                         .returns<std::map<std::string, double>>()
                         .throws()
                         .done();
  // The symbol is the kind, then the lower-cased owner, then the member: FollowerHandle plus
  // push_frame gives method_followerhandle_push_frame.
  EXPECT_EQ(c.symbol(), "method_followerhandle_push_frame");
  // Each record, enumeration and the thrown error is written out in full with its fields or
  // variants, so a change anywhere inside changes the text.
  EXPECT_EQ(c.signature(),
            "method followerhandle.push_frame("
            "frame:record PushedFrame{label:string,data:bytes,width:u32,height:u32,"
            "format:enum PixelFormat{Jpeg,I420,Rgb,Bgr},captured_us_ago:u64},"
            "why:optional<enum SafeStateReasonFfi{Starvation,Estop,LeaseLost,TransportLost,RobotFault,Manual,Stalled}>"
            ")->map<string,f64>"
            "!error TeleopError{Transport{msg:string},Config{msg:string},Driver{msg:string},Io{msg:string},"
            "State{msg:string},NotAligned{msg:string},Api{msg:string}}");
  // The argument keeps only the record's name; the expansion lives in the signature alone.
  EXPECT_EQ(c.args[0].type, "PushedFrame");
  // With no arguments and no returns() the text reads ()->void, and async() appends a trailing
  // async.
  EXPECT_EQ(Decl::func("f").async().done().signature(), "func f()->void async");
}

TEST(Table, ChecksumIsFnv1aFoldedTo16Bits) {
  // This is the 32-bit FNV-1a hash with its high and low halves XORed: the empty string hashes to
  // the offset basis 0x811C9DC5, which folds to 0x811C ^ 0x9DC5 = 0x1CD9.
  EXPECT_EQ(checksum16(""), 0x811C ^ 0x9DC5);
  EXPECT_EQ(checksum16("a"), 0xE40C ^ 0x292C);
  // A field changed inside a record changes the checksum of whatever carries it.
  const auto before = Decl::func("f").arg<std::vector<probe::Before>>("x").done();
  const auto after = Decl::func("f").arg<std::vector<probe::After>>("x").done();
  EXPECT_EQ(before.args[0].type, after.args[0].type);
  // The type names match, but the expanded text says u32 in one and u64 in the other, so the
  // checksums differ.
  EXPECT_NE(before.checksum(), after.checksum());
}

TEST(Table, TheManifestCarriesEveryCallableWithItsTextAndChecksum) {
  const auto m = nlohmann::ordered_json::parse(manifest_json());
  // Pins the contract version and positions: the first record is SessionConfig, and its sixth
  // field is loopback.
  EXPECT_EQ(m.at("contract_version"), 30);
  EXPECT_EQ(m.at("records").at(0).at("name"), "SessionConfig");
  EXPECT_EQ(m.at("records").at(0).at("fields").at(5), (nlohmann::ordered_json{{"name", "loopback"}, {"type", "bool"}}));
  EXPECT_EQ(m.at("errors").at(0).at("variants").size(), 7u);
  const auto& wire = m.at("functions").at(0);
  EXPECT_EQ(wire.at("symbol"), "tarnwick_teleop_ffi_fn_func_wire_version");
  EXPECT_EQ(wire.at("signature"), "func wire_version()->u32");
  EXPECT_EQ(wire.at("checksum"), checksum16("func wire_version()->u32"));
  // The manifest's checksum, the one recomputed from the text and the library's exported checksum
  // function must all agree.
  EXPECT_EQ(wire.at("checksum"), tarnwick_teleop_ffi_checksum_func_wire_version());
  // Code 7 is a marker: the successful call below leaves the status untouched rather than
  // resetting it to 0.
  CallStatus st{7, {}};
  EXPECT_EQ(tarnwick_teleop_ffi_fn_func_wire_version(&st), 2u);
  EXPECT_EQ(st.code, 7);
}

// ---- the shared library's exports ----

std::string run(const std::string& command) {
  // pclose as the deleter closes the pipe on every path; if popen fails, p is null, the loop never
  // runs and the empty result trips the callers' ASSERT_FALSE.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

std::set<std::string> declared_in_public_headers() {
  std::set<std::string> names, types;
  // Matches any prefixed identifier followed by an opening parenthesis, which also catches a
  // struct type named as a function pointer's return type.
  const std::regex decl(R"(\b((?:teleop_|tarn_audio_buffer_)\w+)\s*\()");
  for (const auto& f : std::filesystem::directory_iterator(TELEOP_SOURCE_DIR "/include")) {
    std::ifstream in(f.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), decl), end; it != end; ++it) names.insert((*it)[1]);
    // A structure returned by a function-pointer member is a type, not a function.
    const std::regex type(R"(\btypedef\s+struct\s+(\w+))");
    for (std::sregex_iterator it(s.begin(), s.end(), type), end; it != end; ++it) types.insert((*it)[1]);
  }
  // Types are removed only after every header is read, so a struct typedef'd in one header is also
  // dropped when it was matched in another.
  for (const std::string& t : types) names.erase(t);
  return names;
}

TEST(ExportedSymbols, ExactlyTheTablesExportsAndThePublicHeadersAndNoCxx) {
  // -D lists the dynamic symbol table and --defined-only skips imports; each line ends in the
  // symbol name after its last space.
  const std::string out = run("nm -D --defined-only '" TELEOP_SHARED_LIB "'");
  ASSERT_FALSE(out.empty()) << "nm gave nothing for " TELEOP_SHARED_LIB;
  std::set<std::string> ffi, c_api, other;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(line.find_last_of(' ') + 1);
    if (name.starts_with("tarnwick_teleop_ffi_")) {
      ffi.insert(name);
    } else if (name.starts_with("teleop_") || name.starts_with("tarn_audio_buffer_")) {
      c_api.insert(name);
    } else {
      other.insert(name);
    }
  }
  const auto table = exported_symbols();
  // The check runs both ways: an export missing from the table fails just as one the table lists
  // but the library lacks.
  EXPECT_EQ(ffi, std::set<std::string>(table.begin(), table.end()));
  EXPECT_EQ(c_api, declared_in_public_headers());
  // Anything without the three prefixes lands here, a mangled C++ name for example.
  EXPECT_THAT(other, ::testing::IsEmpty()) << "C++ or stray symbols are exported";
}

// The C interface's armed fault and the seams of the handle and the runtime
// live in the test build alone: the library's whole symbol table, hidden
// symbols included, names none of them.
TEST(ExportedSymbols, TheLibraryCarriesNoTestSeam) {
  // Without -D, nm reads the full symbol table rather than only the exports, and -C demangles so
  // that a seam inside a C++ name shows as its plain word.
  const std::string out = run("nm -C --defined-only '" TELEOP_SHARED_LIB "'");
  ASSERT_FALSE(out.empty()) << "nm gave nothing for " TELEOP_SHARED_LIB;
  const std::string_view seams[] = {"fail_next_call", "before_forward", "t_fail_armed",
                                    "break_core_lock", "set_episode_seed", "TestSeam"};
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    for (std::string_view word : seams) {
      // A substring match anywhere on the line, so a seam word inside a longer demangled name
      // still counts.
      EXPECT_EQ(line.find(word), std::string::npos) << line;
    }
  }
}

}  // namespace
