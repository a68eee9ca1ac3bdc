#include "util/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace teleop::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  int level = 0;       // 0 = off
};

struct State {
  std::mutex mu;
  std::vector<Directive> directives;  // most specific match wins
  int default_level = 0;
  int max_level = 0;  // fast path: nothing above this is ever written
  Sink sink = nullptr;
};

State& state() {
  static State s;
  return s;
}

std::atomic<int> g_max_level{0};

std::optional<int> parse_level(std::string_view w) {
  if (w == "off") return 0;
  if (w == "error") return 1;
  if (w == "warn") return 2;
  if (w == "info") return 3;
  if (w == "debug") return 4;
  if (w == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void default_sink(std::string_view, Level level, std::string_view line) {
  (void)level;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// A directive names a target and every target below it ("a" covers "a::b").
bool covers(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

bool set_filter(std::string_view filter) {
  std::vector<Directive> parsed;
  int def = 0;
  std::size_t start = 0;
  while (start <= filter.size()) {
    std::size_t comma = filter.find(',', start);
    if (comma == std::string_view::npos) comma = filter.size();
    std::string_view item = trim(filter.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) {
        def = *l;
      } else {
        parsed.push_back({std::string(item), 5});  // a bare target: everything
      }
      continue;
    }
    auto l = parse_level(trim(item.substr(eq + 1)));
    if (!l) return false;
    parsed.push_back({std::string(trim(item.substr(0, eq))), *l});
  }
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.directives = std::move(parsed);
  s.default_level = def;
  int mx = def;
  for (const auto& d : s.directives) mx = d.level > mx ? d.level : mx;
  s.max_level = mx;
  g_max_level.store(mx, std::memory_order_relaxed);
  return true;
}

void clear_filter() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.directives.clear();
  s.default_level = 0;
  s.max_level = 0;
  g_max_level.store(0, std::memory_order_relaxed);
}

bool enabled(std::string_view target, Level level) {
  const int l = static_cast<int>(level);
  if (l > g_max_level.load(std::memory_order_relaxed)) return false;
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  int best = s.default_level;
  std::size_t best_len = 0;
  bool found = false;
  for (const auto& d : s.directives) {
    if (covers(d.target, target) && (!found || d.target.size() >= best_len)) {
      best = d.level;
      best_len = d.target.size();
      found = true;
    }
  }
  return l <= best;
}

void write(std::string_view target, Level level, std::string_view message) {
  std::string line = "[tarnwick] ";
  line += level == Level::Error ? "error" : level == Level::Warn ? "warning" : "note";
  line += ": ";
  line += message;
  Sink sink;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    sink = s.sink;
  }
  (sink != nullptr ? sink : default_sink)(target, level, line);
}

void set_sink(Sink sink) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.sink = sink;
}

}  // namespace teleop::log
