#pragma once
// The one declaration of the binding interface: its records, enumerations
// and error, its callback interfaces, objects and free functions. The
// exports read their argument names here, the checksum exports and the
// manifest the host is built against are generated from it, so library and
// host cannot drift apart without a test noticing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/codec.hpp"

namespace teleop::ffi {

struct ArgDecl {
  std::string name;
  std::string type;      // as the host's codec reads it: "optional<u64>", "FollowerSettings"
  std::string expanded;  // every record, enumeration and error spelled out
};

// One constructor, method, free function or callback method.
struct Callable {
  std::string kind;   // "constructor", "method" or "func"
  std::string owner;  // the object or callback interface ("FollowerHandle"); empty for a func
  bool callback = false;
  std::string name;
  std::vector<ArgDecl> args;
  std::string result;  // empty: no result
  std::string result_expanded;
  bool throws = false;  // declares TeleopError
  bool async = false;

  // "func_wire_version", "method_followerhandle_tick": the suffix of its
  // checksum export and of its function export.
  [[nodiscard]] std::string symbol() const;
  // The canonical text its checksum covers, e.g.
  // "method followerhandle.tick(now_us:u64)->record TickPlan{...}!error TeleopError{...}".
  [[nodiscard]] std::string signature() const;
  [[nodiscard]] std::uint16_t checksum() const;
  // The declared name of argument i, for the lift failure's text.
  [[nodiscard]] std::string_view arg(std::size_t i) const { return args.at(i).name; }
};

// FNV-1a 32 over `text`, folded to 16 bits: (h >> 16) xor (h & 0xFFFF).
std::uint16_t checksum16(std::string_view text);

// Builds one table entry.
class Decl {
 public:
  static Decl func(std::string_view name) { return Decl("func", "", false, name); }
  static Decl constructor(std::string_view object, std::string_view name) {
    return Decl("constructor", object, false, name);
  }
  static Decl method(std::string_view object, std::string_view name) { return Decl("method", object, false, name); }
  static Decl callback(std::string_view interface, std::string_view name) {
    return Decl("method", interface, true, name);
  }

  template <class T>
  Decl&& arg(std::string_view name) && {
    c_.args.push_back({std::string(name), type_text<T>(false), type_text<T>(true)});
    return std::move(*this);
  }
  template <class T>
  Decl&& returns() && {
    c_.result = type_text<T>(false);
    c_.result_expanded = type_text<T>(true);
    return std::move(*this);
  }
  Decl&& throws() && {
    c_.throws = true;
    return std::move(*this);
  }
  Decl&& async() && {
    c_.async = true;
    return std::move(*this);
  }
  [[nodiscard]] Callable done() && { return std::move(c_); }

 private:
  Decl(std::string_view kind, std::string_view owner, bool callback, std::string_view name) {
    c_.kind = kind;
    c_.owner = owner;
    c_.callback = callback;
    c_.name = name;
  }
  Callable c_;
};

struct TableEntry {
  std::string_view symbol;  // as the checksum export spells it
  Callable callable;
};

// Every callable, in declaration order.
const std::vector<TableEntry>& callables();
// The entry whose symbol() is `symbol`; throws InternalFailure when absent.
const Callable& callable(std::string_view symbol);
// Every export under "tarnwick_teleop_ffi_" the table accounts for: the
// buffer and version exports, each callable's function and checksum export.
std::vector<std::string> exported_symbols();

// The table as the host reads it: indented JSON with the contract version,
// records, enumerations, errors, callback interfaces, objects and functions,
// and per callable its symbols, canonical text and checksum.
std::string manifest_json();

}  // namespace teleop::ffi
