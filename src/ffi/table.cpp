/*
 * Builds the declaration table once from callables.inc and derives everything the host checks from
 * it. From each Callable come its export symbol, its canonical signature text and a 16-bit
 * checksum of that text. exported_symbols() lists every export the table accounts for.
 * manifest_json() renders the records, enumerations, error and callables as JSON, grouping
 * callables by owner. The order of callables.inc decides manifest order and the numbering of
 * callback slots.
 */
#include "ffi/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "binding/teleop_error.hpp"
#include "ffi/abi.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/enums.hpp"
#include "ffi/records.hpp"
#include "ffi/types.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop::ffi {

using binding::InternalFailure;
namespace {

// Casts each char to unsigned char so bytes above 0x7F never reach tolower as negative values. For
// example, "FollowerHandle" becomes "followerhandle".
std::string lower_case(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The manifest's entry of one record field.
struct FieldsJson {
  // The JSON array owned by the caller, here record_json's `fs`, to which each field's entry is
  // appended.
  util::json::Record& out;
  // Called once per field by fields(). The field's value is ignored; only its type M matters,
  // rendered in the short form, e.g. "optional<u64>".
  template <class M>
  void operator()(std::string_view name, const M&, Default d = {}) {
    util::json::Record f;
    f["name"] = std::string(name);
    f["type"] = type_text<M>(false);
    // A field given no Default has empty json and gets no "default" key.
    if (!d.json.empty()) f["default"] = util::json::Record::parse(d.json);
    out.push_back(std::move(f));
  }
};

template <class R>
util::json::Record record_json() {
  util::json::Record r;
  r["name"] = std::string(record_name(Tag<R>{}));
  util::json::Record fs = util::json::Record::array();
  FieldsJson v{fs};
  // A value-initialised record only serves as the target of fields(): its values are never read,
  // but R must be default-constructible.
  R probe{};
  fields(probe, v);
  r["fields"] = std::move(fs);
  return r;
}

template <class E>
util::json::Record enum_json() {
  util::json::Record e;
  e["name"] = std::string(EnumInfo<E>::name);
  util::json::Record vs = util::json::Record::array();
  for (std::string_view v : EnumInfo<E>::variants) vs.push_back(std::string(v));
  e["variants"] = std::move(vs);
  return e;
}

// The fold pushes one entry per type in TypeList order, so the manifest lists records and enums in
// the order types.hpp declares them.
template <class... R>
util::json::Record records_json(TypeList<R...>) {
  util::json::Record a = util::json::Record::array();
  (a.push_back(record_json<R>()), ...);
  return a;
}
template <class... E>
util::json::Record enums_json(TypeList<E...>) {
  util::json::Record a = util::json::Record::array();
  (a.push_back(enum_json<E>()), ...);
  return a;
}

// Every TeleopError variant gets the same shape: a single field "msg" of type string.
util::json::Record error_json() {
  util::json::Record e;
  e["name"] = "TeleopError";
  util::json::Record vs = util::json::Record::array();
  for (std::string_view v : Codec<binding::TeleopError>::kVariants) {
    util::json::Record variant;
    variant["name"] = std::string(v);
    util::json::Record field;
    field["name"] = "msg";
    field["type"] = "string";
    variant["fields"] = util::json::Record::array({field});
    vs.push_back(std::move(variant));
  }
  e["variants"] = std::move(vs);
  return e;
}

util::json::Record callable_json(const Callable& c, std::size_t slot) {
  util::json::Record j;
  j["kind"] = c.kind;
  j["name"] = c.name;
  // `slot` is written only for callback methods; other callers pass 0 and it is dropped.
  if (c.callback) j["slot"] = slot;
  j["symbol"] = "tarnwick_teleop_ffi_fn_" + c.symbol();
  j["checksum_symbol"] = "tarnwick_teleop_ffi_checksum_" + c.symbol();
  util::json::Record args = util::json::Record::array();
  for (const ArgDecl& a : c.args) {
    util::json::Record arg;
    arg["name"] = a.name;
    arg["type"] = a.type;
    args.push_back(std::move(arg));
  }
  j["args"] = std::move(args);
  // No result becomes JSON null rather than an empty string; `error` follows the same rule.
  j["result"] = c.result.empty() ? util::json::Record(nullptr) : util::json::Record(c.result);
  j["error"] = c.throws ? util::json::Record("TeleopError") : util::json::Record(nullptr);
  j["async"] = c.async;
  j["signature"] = c.signature();
  j["checksum"] = c.checksum();
  return j;
}

// The exports that are no callable of the table.
constexpr std::string_view kPlainExports[] = {
    "tarnwick_teleop_ffi_buffer_alloc",   "tarnwick_teleop_ffi_buffer_from_bytes",
    "tarnwick_teleop_ffi_buffer_free",    "tarnwick_teleop_ffi_buffer_reserve",
    "tarnwick_teleop_ffi_contract_version",
    "tarnwick_teleop_ffi_fn_init_callback_vtable_armcallbacks",
    "tarnwick_teleop_ffi_fn_init_callback_vtable_operatorcallbacks",
    "tarnwick_teleop_ffi_fn_init_callback_vtable_rpccallback",
    "tarnwick_teleop_ffi_fn_init_callback_vtable_cloudhooks",
    "tarnwick_teleop_ffi_fn_clone_armcallbacks",
    "tarnwick_teleop_ffi_fn_clone_operatorcallbacks",
    "tarnwick_teleop_ffi_fn_clone_rpccallback",
    "tarnwick_teleop_ffi_fn_clone_cloudhooks",
    "tarnwick_teleop_ffi_fn_free_armcallbacks",
    "tarnwick_teleop_ffi_fn_free_operatorcallbacks",
    "tarnwick_teleop_ffi_fn_free_rpccallback",
    "tarnwick_teleop_ffi_fn_free_cloudhooks",
    "tarnwick_teleop_ffi_fn_clone_followerhandle",
    "tarnwick_teleop_ffi_fn_clone_recorderhandle",
    "tarnwick_teleop_ffi_fn_free_followerhandle",
    "tarnwick_teleop_ffi_fn_free_recorderhandle",
    "tarnwick_teleop_ffi_fn_clone_leaderhandle",
    "tarnwick_teleop_ffi_fn_free_leaderhandle",
};

// The result kinds of the future exports, one set of four each.
constexpr std::string_view kFutureKinds[] = {"u8",  "i8",  "u16", "i16", "u32",    "i32",
                                             "u64", "i64", "f32", "f64", "buffer", "void"};

}  // namespace

// kind "method", owner "FollowerHandle", name "tick" gives "method_followerhandle_tick". A func
// "wire_version" gives "func_wire_version".
std::string Callable::symbol() const {
  return owner.empty() ? kind + "_" + name : kind + "_" + lower_case(owner) + "_" + name;
}

// Arguments are joined by ',' with no spaces, each as name:expanded type, and no result prints
// "void". Since the checksum hashes this text, any change to its spelling changes every checksum.
std::string Callable::signature() const {
  std::string s = kind + " ";
  if (!owner.empty()) s += lower_case(owner) + ".";
  s += name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) s += ',';
    s += args[i].name + ":" + args[i].expanded;
  }
  s += ")->";
  s += result.empty() ? "void" : result_expanded;
  if (throws) s += "!" + type_text<binding::TeleopError>(true);
  if (async) s += " async";
  return s;
}

// Folds the 32-bit hash by xor of its halves. For example, h = 0xAABBCCDD gives 0xAABB ^ 0xCCDD =
// 0x6666.
std::uint16_t checksum16(std::string_view text) {
  const std::uint32_t h = util::fnv1a_feed(util::kFnvBasis, text);
  return static_cast<std::uint16_t>((h >> 16) ^ (h & 0xFFFFu));
}

std::uint16_t Callable::checksum() const { return checksum16(signature()); }

const std::vector<TableEntry>& callables() {
  // A function-local static, built once on first call with thread-safe initialisation. Each
  // entry's symbol is the stringified `sym` token from callables.inc, not a value computed by
  // symbol().
  static const std::vector<TableEntry> all = [] {
    std::vector<TableEntry> v;
#define TELEOP_FFI_CALLABLE(sym, decl) v.push_back({#sym, (decl).done()});
#include "ffi/callables.inc"
#undef TELEOP_FFI_CALLABLE
    return v;
  }();
  return all;
}

// A linear scan that compares against that stringified symbol; with duplicates, the first entry
// wins.
const Callable& callable(std::string_view symbol) {
  for (const TableEntry& e : callables())
    if (e.symbol == symbol) return e.callable;
  throw InternalFailure(fmt::format("the declaration table has no {}", symbol));
}

// 23 plain names, plus 12 result kinds times 4 operations (48 future exports, e.g.
// "tarnwick_teleop_ffi_future_poll_u8"), plus two per callable. The whole list is then sorted by
// byte order, not declaration order.
std::vector<std::string> exported_symbols() {
  std::vector<std::string> out(std::begin(kPlainExports), std::end(kPlainExports));
  for (std::string_view kind : kFutureKinds)
    for (std::string_view op : {"poll", "complete", "cancel", "free"})
      out.push_back(fmt::format("tarnwick_teleop_ffi_future_{}_{}", op, kind));
  for (const TableEntry& e : callables()) {
    out.push_back("tarnwick_teleop_ffi_fn_" + std::string(e.symbol));
    out.push_back("tarnwick_teleop_ffi_checksum_" + std::string(e.symbol));
  }
  std::ranges::sort(out);
  return out;
}

std::string manifest_json() {
  util::json::Record m;
  m["contract_version"] = kContractVersion;
  m["records"] = records_json(Records{});
  m["enums"] = enums_json(Enums{});
  m["errors"] = util::json::Record::array({error_json()});

  // Objects and callback interfaces in the order their first entry appears.
  util::json::Record interfaces = util::json::Record::array();
  util::json::Record objects = util::json::Record::array();
  util::json::Record functions = util::json::Record::array();
  // Finds the entry by name or appends a new one. The returned reference is used only until the
  // next call on the same list, because appending may move entries.
  auto group = [](util::json::Record& list, const std::string& name) -> util::json::Record& {
    for (auto& g : list)
      if (g["name"] == name) return g;
    util::json::Record g;
    g["name"] = name;
    list.push_back(std::move(g));
    return list.back();
  };
  for (const TableEntry& e : callables()) {
    const Callable& c = e.callable;
    if (c.owner.empty()) {
      functions.push_back(callable_json(c, 0));
    } else if (c.callback) {
      util::json::Record& g = group(interfaces, c.owner);
      if (!g.contains("methods")) g["methods"] = util::json::Record::array();
      // The first callback method of each interface gets slot 2, the next 3, and so on, in table
      // order.
      g["methods"].push_back(callable_json(c, g["methods"].size() + 2));  // slots 0 and 1: free and clone
    } else {
      util::json::Record& g = group(objects, c.owner);
      // Any kind other than "constructor" is filed under methods.
      const char* key = c.kind == "constructor" ? "constructors" : "methods";
      // Both arrays are created the first time an object appears, so every object has both keys,
      // even if one is empty.
      if (!g.contains("constructors")) g["constructors"] = util::json::Record::array();
      if (!g.contains("methods")) g["methods"] = util::json::Record::array();
      g[key].push_back(callable_json(c, 0));
    }
  }
  m["callback_interfaces"] = std::move(interfaces);
  m["objects"] = std::move(objects);
  m["functions"] = std::move(functions);
  // dump_pretty's output gets a trailing newline appended.
  return util::json::dump_pretty(m) + "\n";
}

}  // namespace teleop::ffi
