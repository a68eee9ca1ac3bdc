/*
 * Implements the tracer. Each call adds the component attribute. Then `fan_out` snapshots the key
 * sets, the mask style, the output list and the level, and delivers the call to every output that
 * accepts it. Attributes are redacted at most once, and only for outputs that do not take raw
 * attributes. Shared state sits in shared_ptr-to-const fields, each read or replaced under its own
 * shared mutex, so no tracer lock is held while an output runs. `accepted_levels_` caches which
 * call levels any output takes without a mask.
 */
#include "sdk/tracer/tracer.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "util/forced_unwind.hpp"
#include "util/uuid.hpp"

namespace teleop::sdk {
namespace {

std::int64_t wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Clamped so that a clock set before the epoch gives 0.
  return std::max<std::int64_t>(ms, 0);
}

template <class T>
std::shared_ptr<const T> read_locked(std::shared_mutex& m, const std::shared_ptr<const T>& field) {
  std::shared_lock lock(m);
  return field;
}

}  // namespace

Tracer::Tracer(ConsoleOutput::Sink console_sink)
    : mask_keys_(std::make_shared<const KeySet>(redact::default_mask_keys())),
      drop_keys_(std::make_shared<const KeySet>(redact::default_drop_keys())),
      style_(std::make_shared<const MaskStyle>()),
      null_(std::make_shared<NullOutput>()),
      console_(std::make_shared<ConsoleOutput>(std::move(console_sink))) {
  outputs_ = std::make_shared<const OutputList>(OutputList{null_, console_});
  refresh_accepted();
}

void Tracer::refresh_accepted() {
  // Serialised, and reading the newest level and list, so the last refresh
  // after concurrent changes sees all of them.
  std::lock_guard guard(refresh_mutex_);
  const auto list = outputs();
  const LogLevel current = level();
  std::uint32_t bits = 0;
  for (const auto& output : *list) {
    // Call levels 1 to 6. Example: the null output alone sets bits 1, 3 and 5 (Debug, Info and
    // Error) at any level, since it ignores the tracer's level.
    for (int l = 1; l <= 6; ++l) {
      try {
        if (accepted_by(*output, current, static_cast<CallLevel>(l), 0)) bits |= 1u << l;
      } catch (...) {
        util::pass_forced_unwind();
        bits |= 1u << l;  // undecided: let the full check run
      }
    }
  }
  accepted_levels_.store(bits, std::memory_order_relaxed);
}

LogLevel Tracer::level() const {
  std::shared_lock lock(level_mutex_);
  return level_;
}

std::shared_ptr<const Tracer::OutputList> Tracer::outputs() const { return read_locked(outputs_mutex_, outputs_); }

bool Tracer::accepted_by(const LogOutput& output, LogLevel level, CallLevel call, std::uint32_t mask) const {
  // A non-zero mask bypasses every level rule: mask 8 reaches only outputs whose category has bit
  // 8.
  if (mask != 0) return (output.category() & mask) != 0;
  if (!output.config().contains(call)) return false;
  return !output.uses_global_level() || accepts(level, call);
}

template <class F>
void Tracer::fan_out(CallLevel call, std::uint32_t mask, const Attributes& attributes, F&& deliver) {
  const Settings settings{read_locked(mask_keys_mutex_, mask_keys_), read_locked(drop_keys_mutex_, drop_keys_),
                          read_locked(style_mutex_, style_)};
  const auto list = outputs();
  const LogLevel level = this->level();
  // Built lazily, at most once per call, and shared by every output that takes redacted
  // attributes.
  std::optional<Attributes> redacted;
  for (const auto& output : *list) {
    // An output that throws loses this call; the others and the caller
    // carry on, and no tracer lock is held here to be left broken.
    try {
      if (!accepted_by(*output, level, call, mask)) continue;
      if (output->takes_raw_attributes()) {
        deliver(*output, attributes);
        continue;
      }
      if (!redacted) redacted = redact::format_attributes(attributes, *settings.mask_keys, *settings.drop_keys, *settings.style);
      deliver(*output, *redacted);
    } catch (...) {
      util::pass_forced_unwind();
    }
  }
}

Attributes Tracer::with_component(std::optional<Attributes> attributes, LogComponent component) {
  Attributes out = attributes ? std::move(*attributes) : Attributes{};
  // Overwrites any component entry that the caller supplied.
  out.insert_or_assign(std::string(kComponentKey), AttributeValue::Text(std::string(component_name(component))));
  return out;
}

Span Tracer::start_span(std::string_view name, std::optional<Attributes> attributes, ParentRef parent,
                        std::optional<LogComponent> component, CallLevel level, std::uint32_t mask) {
  const Attributes attrs = with_component(std::move(attributes), component.value_or(LogComponent::Meeting));
  // `start_ms` is stamped after the outputs have run, so their time is not counted. The span keeps
  // its level and mask for `end_span`.
  Span span{util::uuid_v4(), std::string(name), 0, level, mask};
  fan_out(level, mask, attrs, [&](LogOutput& o, const Attributes& a) { o.on_span_start(span.id, span.name, parent.id, a, level); });
  span.start_ms = wall_ms();
  return span;
}

void Tracer::end_span(const std::optional<Span>& span, std::optional<CallLevel> level,
                      std::optional<Attributes> attributes, bool success, std::string_view message, bool dashboard) {
  if (!span) return;
  // Clamped at 0 in case the wall clock moved back between start and end.
  const std::int64_t elapsed = std::max<std::int64_t>(wall_ms() - span->start_ms, 0);
  const CallLevel call = level.value_or(span->level);
  const Attributes attrs = attributes ? std::move(*attributes) : Attributes{};
  fan_out(call, span->mask, attrs, [&](LogOutput& o, const Attributes& a) {
    o.on_span_end(span->id, span->name, call, elapsed, success, message, a, dashboard);
  });
}

void Tracer::log(std::string_view message, std::optional<Attributes> attributes, ParentRef parent,
                 std::optional<LogComponent> component, CallLevel level, bool dashboard) {
  // A call no output takes costs neither a lock nor an allocation.
  if ((accepted_levels_.load(std::memory_order_relaxed) & (1u << static_cast<unsigned>(level))) == 0) return;
  const Attributes attrs = with_component(std::move(attributes), component.value_or(LogComponent::Meeting));
  fan_out(level, 0, attrs,
          [&](LogOutput& o, const Attributes& a) { o.on_event(message, a, parent.id, level, dashboard); });
}

void Tracer::log_at(std::uint32_t mask, std::string_view message, std::optional<LogComponent> component,
                    std::optional<Attributes> attributes, CallLevel level, bool dashboard) {
  // No early return on `accepted_levels_` here: that cache assumes mask 0, and a masked call
  // ignores levels.
  const Attributes attrs = with_component(std::move(attributes), component.value_or(LogComponent::Internal));
  fan_out(level, mask, attrs,
          [&](LogOutput& o, const Attributes& a) { o.on_event(message, a, std::nullopt, level, dashboard); });
}

void Tracer::error(std::uint32_t mask, std::string_view message, std::optional<LogComponent> component,
                   std::optional<Attributes> attributes, bool dashboard) {
  log_at(mask, message, component, std::move(attributes), CallLevel::Error, dashboard);
}

void Tracer::set_level(LogLevel level) {
  {
    std::unique_lock lock(level_mutex_);
    level_ = level;
  }
  // Refreshed before the announcement, so the new level decides whether it is logged.
  refresh_accepted();
  log(fmt::format("Tarnwick Log Level set to: {}", level_name(level)), std::nullopt, {}, LogComponent::Meeting,
      CallLevel::Info);
  for (const auto& output : *outputs()) {
    try {
      output->set_level(level);
    } catch (...) {
      util::pass_forced_unwind();
    }
  }
}

void Tracer::flush() {
  for (const auto& output : *outputs()) {
    try {
      output->flush();
    } catch (...) {
      util::pass_forced_unwind();
    }
  }
}

void Tracer::add_output(const std::shared_ptr<LogOutput>& output) {
  if (!output) return;
  const auto registered = [&](const OutputList& list) { return std::ranges::find(list, output) != list.end(); };
  if (registered(*outputs())) return;
  // The output's level is set outside every tracer lock: an output may log.
  output->set_level(level());
  std::unique_lock lock(outputs_mutex_);
  // Checked again under the write lock, because another thread may have added the same output
  // since the first check.
  if (registered(*outputs_)) return;
  // Copy-on-write: readers that hold the old list keep it alive and unchanged.
  auto next = std::make_shared<OutputList>(*outputs_);
  next->push_back(output);
  outputs_ = std::move(next);
  lock.unlock();
  // Must run after the unlock: it takes a shared lock on `outputs_mutex_`, which this thread held
  // exclusively.
  refresh_accepted();
}

std::shared_ptr<BackendOutput> Tracer::backend_output(std::shared_ptr<RecordSender> sender) {
  std::shared_ptr<BackendOutput> created;
  {
    std::unique_lock lock(backend_mutex_);
    // Only the first call's sender is used; later senders are ignored.
    if (backend_) return backend_;
    backend_ = created = std::make_shared<BackendOutput>(std::move(sender));
  }
  add_output(created);
  return created;
}

std::shared_ptr<NullOutput> Tracer::null_output() {
  std::shared_ptr<NullOutput> created;
  {
    std::unique_lock lock(null_mutex_);
    if (null_) return null_;
    null_ = created = std::make_shared<NullOutput>();
  }
  add_output(created);
  return created;
}

void Tracer::set_session_id(std::optional<std::string> session_id) {
  std::shared_ptr<BackendOutput> backend;
  {
    std::shared_lock lock(backend_mutex_);
    backend = backend_;
  }
  // Without a backend output, the session id is discarded.
  if (backend) backend->set_session_id(std::move(session_id));
}

void Span::finish_with(Tracer& tracer, const std::optional<Span>& span, const std::optional<std::string>& error,
                       std::string_view success_message, std::string_view failure_prefix) {
  if (!error) {
    // Success ends at the span's own level, with no attributes.
    tracer.end_span(span, std::nullopt, std::nullopt, true, success_message, false);
    return;
  }
  Attributes attrs;
  attrs.emplace("error", AttributeValue::Text(*error));
  // Failure ends at Error level, with the error also stored as the "error" attribute. Example:
  // prefix "Join failed" and error "timeout" give "Join failed: timeout".
  tracer.end_span(span, CallLevel::Error, std::move(attrs), false, fmt::format("{}: {}", failure_prefix, *error), false);
}

namespace tracer {
Tracer& global() {
  // Never destroyed: threads (the uploader among them) may still log while
  // the process exits, after function-local statics are gone.
  static Tracer* const t = new Tracer();
  return *t;
}
}  // namespace tracer

}  // namespace teleop::sdk
