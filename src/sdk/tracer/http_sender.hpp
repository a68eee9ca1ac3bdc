#pragma once
// Posts trace records to the service over HTTP. One uploader thread
// ("teleop-trace-up", started on first use) works through a bounded queue:
// a hanging endpoint costs one request at a time, each with a time limit,
// and when the queue is full the oldest record gives way and is counted.
// `send` never blocks its caller.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "sdk/tracer/backend.hpp"
#include "util/thread.hpp"

namespace teleop::sdk {

class HttpRecordSender final : public RecordSender {
 public:
  struct Options {
    std::size_t queue_capacity = 256;
    std::chrono::milliseconds request_timeout{10'000};
  };
  HttpRecordSender();
  explicit HttpRecordSender(Options options);
  // Stops the uploader, abandoning the request in flight and the queue.
  ~HttpRecordSender() override;
  HttpRecordSender(const HttpRecordSender&) = delete;
  HttpRecordSender& operator=(const HttpRecordSender&) = delete;

  // A record from a thread outside the asynchronous runtime is discarded:
  // a host's control thread must never feed the uploader.
  void send(std::string_view endpoint, const nlohmann::json& record) override;

  // Records dropped because the queue was full, since construction.
  std::uint64_t dropped() const;
  // Records waiting (not counting one in flight).
  std::size_t pending() const;
  // Requests finished (answered or failed), since construction.
  std::uint64_t completed() const;

 private:
  struct Item {
    std::string endpoint;
    std::string body;
  };
  void run();
  void post(const Item& item);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  bool started_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_drops_ = 0;
  std::uint64_t completed_ = 0;
  std::atomic<bool> abort_{false};
  void* handle_ = nullptr;  // the uploader's libcurl handle, kept across requests
  util::NamedThread thread_;
};

}  // namespace teleop::sdk
