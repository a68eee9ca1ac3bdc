#pragma once
// The interface every tracer output implements. The tracer calls outputs
// from any thread and without any lock of its own, so implementations must
// take concurrent calls.
#include <cstdint>
#include <optional>
#include <string_view>

#include "sdk/tracer/attributes.hpp"
#include "sdk/tracer/levels.hpp"

namespace teleop::sdk {

class LogOutput {
 public:
  virtual ~LogOutput() = default;

  // The call levels it accepts (when a call carries no category mask).
  virtual LevelSet config() const = 0;
  // True: it receives the caller's attributes; false: the redacted copy.
  virtual bool takes_raw_attributes() const = 0;
  // True: the tracer's level also gates calls to it.
  virtual bool uses_global_level() const = 0;
  virtual std::uint32_t category() const = 0;

  virtual void on_span_start(std::string_view span_id, std::string_view name, std::optional<std::string_view> parent_id,
                             const Attributes& attributes, CallLevel level) = 0;
  virtual void on_span_end(std::string_view span_id, std::string_view name, CallLevel level, std::int64_t elapsed_ms,
                           bool success, std::string_view message, const Attributes& attributes, bool dashboard) = 0;
  virtual void on_event(std::string_view message, const Attributes& attributes, std::optional<std::string_view> parent_id,
                        CallLevel level, bool dashboard) = 0;
  virtual void set_level(LogLevel level) = 0;
  virtual void flush() = 0;
};

}  // namespace teleop::sdk
