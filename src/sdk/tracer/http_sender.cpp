/*
 * Implements the uploader behind the header's queue. `send` serialises the record and appends it
 * under `mutex_`, evicting the front item when the queue is full, and it starts the thread on
 * first use. The thread loops in `run`: it takes one item at a time out of the lock and posts it
 * with a single libcurl handle that it reuses. The destructor sets `stopping_` and `abort_`, so
 * `run` leaves its loop at its next wait, and the progress callback cuts off any transfer in
 * flight. The handle is cleaned up on the uploader thread itself.
 */
#include "sdk/tracer/http_sender.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "sdk/tracer/tracer.hpp"
#include "util/json_write.hpp"

namespace teleop::sdk {
namespace {

// libcurl's process-wide set-up, before the first handle (reference
// counted by libcurl, so the REST client's own set-up does not clash).
bool curl_ready() {
  // Evaluated once, on the first call; a failed init is remembered, and every later post is
  // skipped.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Claims every byte, so libcurl does not write the response anywhere.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Ends the transfer in flight once the sender is stopping.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort the transfer; `user` is `&abort_`, which the destructor
  // sets.
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

HttpRecordSender::HttpRecordSender() : HttpRecordSender(Options{}) {}

HttpRecordSender::HttpRecordSender(Options options) : options_(options) {
  // The full check in `send` compares with `>=`, so a capacity of at least 1 guarantees there is
  // an item to evict.
  if (options_.queue_capacity == 0) options_.queue_capacity = 1;
}

HttpRecordSender::~HttpRecordSender() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Set outside the lock because the progress callback reads it without the lock, in the middle of
  // a transfer.
  abort_.store(true);
  wake_.notify_all();
  thread_.join();
}

void HttpRecordSender::send(std::string_view endpoint, const nlohmann::json& record) {
  if (!util::in_async_runtime()) return;
  // Serialised before the lock is taken, so the dump does not hold up the uploader thread.
  Item item{std::string(endpoint), util::json::dump(record)};
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Example: with capacity 256 and 256 items waiting, the oldest is removed and the new one
    // appended, leaving 256.
    if (queue_.size() >= options_.queue_capacity) {
      queue_.pop_front();
      ++dropped_;
      ++unreported_drops_;
    }
    queue_.push_back(std::move(item));
    if (!started_) {
      started_ = true;
      // Started under the lock, so exactly one caller spawns the thread.
      thread_ = util::NamedThread::spawn("teleop-trace-up", [this] { run(); });
    }
  }
  wake_.notify_one();
}

std::uint64_t HttpRecordSender::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t HttpRecordSender::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::uint64_t HttpRecordSender::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void HttpRecordSender::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a non-empty queue, so waiting records are abandoned, not sent.
      if (stopping_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    post(item);
    std::uint64_t report = 0;
    {
      std::lock_guard lock(mutex_);
      ++completed_;
      // Drops are reported only when the queue has drained, as one sum since the last report; the
      // log call runs after the lock is released because it reaches every tracer output.
      if (queue_.empty()) report = std::exchange(unreported_drops_, 0);
    }
    if (report > 0) {
      tracer::global().log(fmt::format("Dropped {} trace records: the upload queue was full", report), std::nullopt,
                           {}, LogComponent::Internal, CallLevel::Debug);
    }
  }
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
  handle_ = nullptr;
}

void HttpRecordSender::post(const Item& item) {
  if (!curl_ready()) return;
  if (handle_ == nullptr) handle_ = curl_easy_init();
  auto* h = static_cast<CURL*>(handle_);
  if (h == nullptr) return;
  // Clears the options of the previous request and keeps the handle's connection cache.
  curl_easy_reset(h);
  // Only our content type: libcurl's own Accept and Expect headers are
  // removed (an empty value deletes a default header).
  curl_slist* headers = nullptr;
  for (const char* line : {"Content-Type: application/json", "Accept:", "Expect:"}) {
    curl_slist* next = curl_slist_append(headers, line);
    // If an append fails, the partial list is freed and nothing is posted.
    if (next == nullptr) {
      curl_slist_free_all(headers);
      return;
    }
    headers = next;
  }
  if (curl_easy_setopt(h, CURLOPT_URL, item.endpoint.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(item.body.size()));
    // libcurl reads this buffer during `curl_easy_perform` without copying it, and `item.body`
    // outlives that call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, item.body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abort_);
    (void)curl_easy_perform(h);  // the answer, whatever it is, is ignored; there is no retry
  }
  // Detached before freeing, so the kept handle holds no pointer to the freed list.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
}

}  // namespace teleop::sdk
