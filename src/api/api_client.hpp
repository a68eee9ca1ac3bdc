#pragma once
// The client of the hosted service's REST interface: rooms, cloud
// recordings and their conversions. One client per call, blocking the
// calling thread; it never follows a redirect, retries only a GET, once,
// within the one time limit, and writes nothing to any log.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/readers.hpp"

namespace teleop::api {

inline constexpr std::string_view kTokenVariable = "TARNWICK_TOKEN";
inline constexpr std::string_view kBaseVariable = "TARNWICK_API_BASE";
inline constexpr double kDefaultTimeoutS = 15.0;
inline constexpr double kMaxTimeoutS = 600.0;
// A longer body is refused rather than held in memory.
inline constexpr std::size_t kMaxBodyBytes = 16u * 1024u * 1024u;

enum class Method { Get, Post };

class ApiClient {
 public:
  // The token argument trimmed, else TARNWICK_TOKEN trimmed; the base
  // argument trimmed, else TARNWICK_API_BASE, normalised, else the
  // deployment's REST origin; a time limit that is not positive and finite
  // is 15 s, and none is longer than 600 s.
  [[nodiscard]] static Result<ApiClient> create(std::string_view token, std::string_view base, double timeout_s);

  ApiClient(ApiClient&& o) noexcept;
  ApiClient& operator=(ApiClient&& o) noexcept;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;
  ~ApiClient();

  const std::string& base() const { return base_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

  [[nodiscard]] Result<std::string> create_room();
  [[nodiscard]] Result<RecordingRef> start_cloud_recording(std::string_view room_id,
                                                           const std::optional<nlohmann::json>& dataset);
  [[nodiscard]] Result<RecordingRef> end_cloud_recording(std::string_view room_id);
  [[nodiscard]] Result<nlohmann::json> start_conversion(std::string_view recording_id, const nlohmann::json& dataset);
  [[nodiscard]] Result<std::vector<nlohmann::json>> list_conversions(std::string_view recording_id);

  // The one place that talks HTTP: base + path, the token as Authorization,
  // `body` (when given) as compact JSON.
  [[nodiscard]] Result<Answer> request(Method method, std::string_view path, const nlohmann::json* body,
                                       std::string_view op);

 private:
  ApiClient(std::string token, std::string base, std::chrono::nanoseconds timeout, void* handle);

  Result<Answer> attempt(Method method, const std::string& url, const std::string* body, std::string_view op,
                         std::chrono::steady_clock::time_point deadline);

  std::string token_;
  std::string base_;
  std::chrono::nanoseconds timeout_;
  void* handle_ = nullptr;  // CURL*
};

// The time limit the client uses for `timeout_s`.
std::chrono::nanoseconds effective_timeout(double timeout_s);

}  // namespace teleop::api
