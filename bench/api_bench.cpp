// A room creation against a local server, beside a bare libcurl request with
// the same headers and body on a fresh handle (the ratio is the client's own
// cost), and the reading of a 1 MB error body beside a UTF-8 check of the same
// bytes (the ratio shows the excerpt stays linear and cheap).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>
#include <vector>

#include "api/readers.hpp"
#include "binding/rest.hpp"
#include "support/rest_server.hpp"
#include "util/text.hpp"

namespace teleop {
namespace {

constexpr int kRequests = 1500;
constexpr std::string_view kToken = "bench-token";

std::vector<testing::Step> script() {
  return std::vector<testing::Step>(kRequests + 1, testing::Step::json(200, R"({"roomId":"room-1"})"));
}

std::size_t discard(char*, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->clear();
  return size * n;
}

void BM_BareCurlPost(benchmark::State& state) {
  testing::RestServer server(script());
  const std::string url = server.base() + "/v2/rooms";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string sink;
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: bench-token");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
}
BENCHMARK(BM_BareCurlPost)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

void BM_CreateRoom(benchmark::State& state) {
  testing::RestServer server(script());
  const std::string base = server.base();
  for (auto _ : state) {
    auto id = binding::create_room(kToken, base, 5.0);
    if (!id) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_CreateRoom)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

// Text with two- and three-byte characters, as a broken proxy or a verbose
// service might send: 1 MB unless the benchmark's argument says otherwise.
std::string big_plain_body(std::size_t bytes = 1'000'000) {
  std::string s;
  while (s.size() < bytes) s += "Fehler: Dienst nicht verf\xC3\xBCgbar \xE2\x80\x94 bitte sp\xC3\xA4ter. ";
  return s;
}
std::string big_json_body(std::size_t bytes = 1'000'000) {
  return "{\"detail\":\"" + big_plain_body(bytes) + "\",\"code\":\"5003\"}";
}

void BM_Utf8CheckPlain(benchmark::State& state) {
  const std::string body = big_plain_body();
  for (auto _ : state) benchmark::DoNotOptimize(util::is_valid_utf8(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Utf8CheckPlain)->Unit(benchmark::kMicrosecond);

void BM_ErrorExcerptPlain(benchmark::State& state) {
  const std::string body = big_plain_body();
  for (auto _ : state) benchmark::DoNotOptimize(api::read_error_body(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ErrorExcerptPlain)->Unit(benchmark::kMicrosecond);

void BM_Utf8CheckJson(benchmark::State& state) {
  const std::string body = big_json_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(util::is_valid_utf8(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Utf8CheckJson)->Arg(250'000)->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMicrosecond);

// An object without "message" or "error": parsed whole, then excerpted.
void BM_ErrorExcerptJson(benchmark::State& state) {
  const std::string body = big_json_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(api::read_error_body(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ErrorExcerptJson)->Arg(250'000)->Arg(1'000'000)->Arg(4'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace teleop

BENCHMARK_MAIN();
