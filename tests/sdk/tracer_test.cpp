// The tracer: acceptance, fan-out, spans, levels and outputs, with a
// captured console and recording outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tracer_support.hpp"
#include "util/text.hpp"

namespace teleop::sdk {
namespace {

using test_tracer::Call;
using test_tracer::Captured;
using test_tracer::kAllLevels;
using test_tracer::RecordingOutput;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every call level, in the order in which the acceptance table builds its digit strings.
constexpr CallLevel kCallLevels[] = {CallLevel::Debug, CallLevel::Trace, CallLevel::Info,
                                     CallLevel::Warn,  CallLevel::Error, CallLevel::Critical};

TEST(TracerLevels, AcceptanceTableIsNotAnOrder) {
  // The accepted call levels by number, per log level.
  const struct {
    LogLevel level;
    std::string accepted;
  } table[] = {{LogLevel::None, ""},       {LogLevel::Error, "56"},     {LogLevel::Warn, "456"},
               {LogLevel::Info, "3456"},   {LogLevel::Debug, "13456"},  {LogLevel::All, "123456"}};
  // Debug accepts 1 but not 2, while All accepts both, so no single cut-off reproduces the rows.
  for (const auto& row : table) {
    std::string got;
    for (CallLevel c : kCallLevels) {
      // '0' plus the enum value gives one digit per accepted level, in kCallLevels order.
      if (accepts(row.level, c)) got += static_cast<char>('0' + static_cast<int>(c));
    }
    EXPECT_EQ(got, row.accepted) << level_name(row.level);
  }
  EXPECT_EQ(level_name(LogLevel::All), "ALL");
  EXPECT_EQ(component_name(LogComponent::Participant), "PARTICIPANT");
}

// Which of three outputs shaped like the console (every level, tracer level
// applies), the backend (6, 5, 4) and the null output (3, 5, 1) see an event.
TEST(TracerLevels, FanOutAcceptanceOverLevelAndMask) {
  // Without a mask (0) the console follows the tracer's level, while backend and null follow only
  // their own sets: at None an Error call reaches both of them but not the console.
  const struct {
    LogLevel tracer;
    CallLevel call;
    std::uint32_t mask;
    bool console, backend, null;
  } cases[] = {
      {LogLevel::Info, CallLevel::Trace, 0, false, false, false},
      {LogLevel::All, CallLevel::Trace, 0, true, false, false},
      {LogLevel::Info, CallLevel::Debug, 0, false, false, true},
      {LogLevel::Debug, CallLevel::Debug, 0, true, false, true},
      {LogLevel::Info, CallLevel::Info, 0, true, false, true},
      {LogLevel::None, CallLevel::Error, 0, false, true, true},
      {LogLevel::None, CallLevel::Critical, 0, false, true, false},
      {LogLevel::Error, CallLevel::Warn, 0, false, true, false},
      {LogLevel::None, CallLevel::Info, 8, true, false, false},
      {LogLevel::None, CallLevel::Trace, 16, false, true, false},
      {LogLevel::Info, CallLevel::Info, 9, true, false, false},
      {LogLevel::All, CallLevel::Critical, 32, false, false, true},
      {LogLevel::All, CallLevel::Info, 1, false, false, false},
      {LogLevel::None, CallLevel::Debug, 8 | 16 | 32, true, true, true},
  };
  // With a mask the rows show the bits alone deciding: 16 brings a Trace call to the backend
  // outside its set, 8 reaches the console at tracer level None, 1 reaches nobody, and 9 reaches
  // only the console.
  for (const auto& c : cases) {
    Captured lines;
    // A fresh tracer per case, so no earlier output or level carries over.
    Tracer t(lines.sink());
    auto console = std::make_shared<RecordingOutput>(kAllLevels, false, true, kConsoleCategory);
    auto backend = std::make_shared<RecordingOutput>(LevelSet{CallLevel::Critical, CallLevel::Error, CallLevel::Warn},
                                                     false, false, kBackendCategory);
    auto null = std::make_shared<RecordingOutput>(LevelSet{CallLevel::Info, CallLevel::Error, CallLevel::Debug}, true,
                                                  false, kNullCategory);
    t.set_level(c.tracer);
    for (const auto& o : {console, backend, null}) t.add_output(o);
    (void)console->take(), (void)backend->take(), (void)null->take();
    if (c.mask == 0) {
      t.log("m", std::nullopt, {}, std::nullopt, c.call);
    } else {
      t.log_at(c.mask, "m", std::nullopt, std::nullopt, c.call);
    }
    const auto where = ::testing::Message() << level_name(c.tracer) << " call " << static_cast<int>(c.call) << " mask "
                                            << c.mask;
    EXPECT_EQ(console->count(Call::Kind::Event), c.console ? 1u : 0u) << where;
    EXPECT_EQ(backend->count(Call::Kind::Event), c.backend ? 1u : 0u) << where;
    EXPECT_EQ(null->count(Call::Kind::Event), c.null ? 1u : 0u) << where;
  }
}

// Spans and events share one line format: a mark, the component from the attributes in brackets,
// the text, then the other attributes sorted by key in braces.
TEST(ConsoleOutput, PrintsTheDocumentedLinesByteForByte) {
  Captured lines;
  ConsoleOutput console(lines.sink());
  console.on_span_start("s1", "Creating Send Media Transport", std::nullopt,
                        {{"component", AttributeValue::Text("TRANSPORT")}}, CallLevel::Info);
  // The event naming s1 as parent is indented one step while s1 is open; below, the float 2.0
  // prints as 2.
  console.on_event("Participant joined",
                   {{"component", AttributeValue::Text("PARTICIPANT")}, {"peerId", AttributeValue::Text("p1")}}, "s1",
                   CallLevel::Info, false);
  console.on_span_end("s1", "Creating Send Media Transport", CallLevel::Info, 120, true,
                      "Send Transport Created Successfully", {}, false);
  console.on_event("Event", {{"b", AttributeValue::Int(1)}, {"a", AttributeValue::Bool(true)}, {"component", AttributeValue::Text("MEDIA")}},
                   std::nullopt, CallLevel::Info, false);
  console.on_event("Only component", {{"component", AttributeValue::Text("MEDIA")}}, std::nullopt, CallLevel::Info,
                   false);
  console.on_event("No component", {{"f", AttributeValue::Float(2.0)}, {"g", AttributeValue::Float(-0.5)}},
                   std::nullopt, CallLevel::Info, false);
  // The sink appends under this mutex, so reading lines directly needs it too.
  std::lock_guard lock(lines.mutex);
  EXPECT_THAT(lines.lines,
              ElementsAre("Tarnwick: \xE2\x96\xB6 [TRANSPORT] Creating Send Media Transport\n",
                          "Tarnwick: |   \xE2\x9A\xA1 [PARTICIPANT] Participant joined { peerId: p1 }\n",
                          "Tarnwick: \xE2\x97\x80 [TRANSPORT] Creating Send Media Transport (120 ms \xE2\x9C\x93) - Send "
                          "Transport Created Successfully\n",
                          "Tarnwick: \xE2\x9A\xA1 [MEDIA] Event { a: true, b: 1 }\n",
                          "Tarnwick: \xE2\x9A\xA1 [MEDIA] Only component\n",
                          "Tarnwick: \xE2\x9A\xA1 No component { f: 2, g: -0.5 }\n"));
}

// An empty message and the exact text SUCCESS leave off both message and attributes; lowercase
// success is kept, and a failure shows its message and attributes with the failure mark.
TEST(ConsoleOutput, EndDetailOnlyForARealMessage) {
  const struct {
    std::string_view message;
    bool success;
    std::string_view tail;
  } cases[] = {{"", true, "(5 ms \xE2\x9C\x93)"},
               {"SUCCESS", true, "(5 ms \xE2\x9C\x93)"},
               {"success", true, "(5 ms \xE2\x9C\x93) - success { k: v }"},
               {"boom", false, "(5 ms \xE2\x9C\x97) - boom { k: v }"}};
  for (const auto& c : cases) {
    const std::string line =
        console_line::span_end(0, "MEETING", "S", 5, c.success, c.message, {{"k", AttributeValue::Text("v")}});
    EXPECT_EQ(line, "Tarnwick: \xE2\x97\x80 [MEETING] S " + std::string(c.tail)) << c.message;
  }
}

// A start's parent sets the depth: B under A is one step in and the event in B two; an unknown
// parent id still prints one step in, with the default MEETING.
TEST(Tracer, NestingOrphansDoubleEndsAndFlush) {
  Captured lines;
  Tracer t(lines.sink());
  const Span a = t.start_span("A");
  const Span b = t.start_span("B", std::nullopt, a, LogComponent::Transport);
  t.log("in B", std::nullopt, b, LogComponent::Participant);
  t.log("orphan", std::nullopt, "no-such-span");
  // The first end of B finds its entry and prints at B's depth with B's TRANSPORT.
  t.end_span(b, std::nullopt, std::nullopt, true, "done");
  // The second end finds no entry: depth 0, MEETING unless the end names one.
  t.end_span(b, std::nullopt, std::nullopt, true, "again");
  // A component attribute on an entry-less end picks its bracket; success false gives the failure
  // mark.
  t.end_span(b, std::nullopt, Attributes{{"component", AttributeValue::Text("MEDIA")}}, false, "third");
  // flush leaves A open: its end still prints after it.
  t.flush();
  // An empty message adds no tail after the timing.
  t.end_span(a, std::nullopt, std::nullopt, true, "");
  // An end with no span prints nothing at all, even at Error with attributes and a failure.
  t.end_span(std::nullopt, CallLevel::Error, Attributes{{"x", AttributeValue::Int(1)}}, false, "nothing");
  EXPECT_THAT(lines.take(),
              ElementsAre("Tarnwick: \xE2\x96\xB6 [MEETING] A", "Tarnwick: |   \xE2\x96\xB6 [TRANSPORT] B",
                          "Tarnwick: |   |   \xE2\x9A\xA1 [PARTICIPANT] in B",
                          "Tarnwick: |   \xE2\x9A\xA1 [MEETING] orphan",
                          "Tarnwick: |   \xE2\x97\x80 [TRANSPORT] B (N ms \xE2\x9C\x93) - done",
                          "Tarnwick: \xE2\x97\x80 [MEETING] B (N ms \xE2\x9C\x93) - again",
                          "Tarnwick: \xE2\x97\x80 [MEDIA] B (N ms \xE2\x9C\x97) - third",
                          "Tarnwick: \xE2\x97\x80 [MEETING] A (N ms \xE2\x9C\x93)"));
  EXPECT_EQ(t.console()->open_spans(), 0u);
}

TEST(ConsoleOutput, GateUsesTheStartLevelOrTheOrphanEndLevel) {
  Captured lines;
  ConsoleOutput console(lines.sink());
  console.set_level(LogLevel::Error);
  console.on_span_start("s", "Quiet", std::nullopt, {}, CallLevel::Info);
  EXPECT_EQ(console.open_spans(), 1u);  // recorded though not printed
  // Under Error the Info start is kept but not printed, and this Error end is silenced too,
  // because the start's Info decides.
  console.on_span_end("s", "Quiet", CallLevel::Error, 1, false, "failed", {}, false);
  EXPECT_THAT(lines.take(), IsEmpty());
  // No entry now: the end's own level decides.
  console.on_span_end("s", "Quiet", CallLevel::Error, 1, false, "failed", {}, false);
  // Info does not pass the Error gate, so only the first entry-less end appears.
  console.on_span_end("s", "Quiet", CallLevel::Info, 1, true, "", {}, false);
  EXPECT_THAT(lines.take(), ElementsAre("Tarnwick: \xE2\x97\x80 [MEETING] Quiet (N ms \xE2\x9C\x97) - failed"));
}

// Category mask 9 at level None keeps the span on the console's books, so open_spans counts it and
// the end clears it, but neither line is printed.
TEST(Tracer, CategoryMaskedSpanAtNoneIsRecordedButNotPrinted) {
  Captured lines;
  Tracer t(lines.sink());
  t.set_level(LogLevel::None);
  const Span s = t.start_span("Initializing the meeting", std::nullopt, {}, std::nullopt, CallLevel::Info, 9);
  EXPECT_EQ(t.console()->open_spans(), 1u);
  t.end_span(s, CallLevel::Error, std::nullopt, false, "x");
  EXPECT_EQ(t.console()->open_spans(), 0u);
  EXPECT_THAT(lines.take(), IsEmpty());
}

TEST(Tracer, SetLevelAnnouncesThroughTheOldConsoleLevel) {
  // The rows show the announcement needs Info accepted by the old level (None to Info prints
  // nothing) and by the new one (Info to None and Info to Error print nothing).
  const struct {
    LogLevel from, to;
    bool printed;
  } cases[] = {{LogLevel::Info, LogLevel::None, false},  {LogLevel::Info, LogLevel::Debug, true},
               {LogLevel::Info, LogLevel::Error, false}, {LogLevel::Info, LogLevel::All, true},
               {LogLevel::Debug, LogLevel::Info, true},  {LogLevel::None, LogLevel::Info, false}};
  for (const auto& c : cases) {
    Captured lines;
    Tracer t(lines.sink());
    t.set_level(c.from);
    (void)lines.take();
    t.set_level(c.to);
    const auto got = lines.take();
    if (c.printed) {
      EXPECT_THAT(got, ElementsAre("Tarnwick: \xE2\x9A\xA1 [MEETING] Tarnwick Log Level set to: " +
                                   std::string(level_name(c.to))));
    } else {
      EXPECT_THAT(got, IsEmpty()) << level_name(c.from) << " to " << level_name(c.to);
    }
    // Either way the tracer and its console both take the new level.
    EXPECT_EQ(t.level(), c.to);
    EXPECT_EQ(t.console()->level(), c.to);
  }
}

TEST(Tracer, ComponentIsTheCallsAndOutputsAreAddedOnce) {
  Captured lines;
  Tracer t(lines.sink());
  t.set_level(LogLevel::Debug);
  (void)lines.take();
  auto raw = std::make_shared<RecordingOutput>(kAllLevels, true, false, 64);
  // Adding the same output twice registers it once: it gets a single Level call, carrying the
  // tracer's Debug.
  t.add_output(raw);
  t.add_output(raw);
  auto calls = raw->take();
  ASSERT_EQ(calls.size(), 1u);  // set to the tracer's level once, before it joined
  EXPECT_EQ(calls[0].kind, Call::Kind::Level);
  EXPECT_EQ(calls[0].log_level, LogLevel::Debug);

  const Attributes mine{{"component", AttributeValue::Text("MINE")}, {"token", AttributeValue::Text("abcdefghijk")}};
  // log, log_at and start_span each set the component themselves, overriding the caller's MINE:
  // MEETING by default, INTERNAL for a masked call, and the named component for the span.
  t.log("e", mine);
  t.log_at(64, "f", std::nullopt, mine);
  (void)t.start_span("s", mine, {}, LogComponent::Media);
  calls = raw->take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].attributes.at("component"), AttributeValue::Text("MEETING"));
  EXPECT_EQ(calls[1].attributes.at("component"), AttributeValue::Text("INTERNAL"));
  EXPECT_EQ(calls[2].attributes.at("component"), AttributeValue::Text("MEDIA"));
  // Raw output: unredacted.
  EXPECT_EQ(calls[0].attributes.at("token"), AttributeValue::Text("abcdefghijk"));
  // The console gets the redacted copy, the caller's map is untouched.
  EXPECT_THAT(lines.take(), ElementsAre("Tarnwick: \xE2\x9A\xA1 [MEETING] e { token: abc***ijk }",
                                        "Tarnwick: \xE2\x96\xB6 [MEDIA] s { token: abc***ijk }"));
  // Redaction keeps three characters at each end, so abcdefghijk prints as abc***ijk; the masked
  // call f is not printed at all.
  EXPECT_EQ(mine.at("token"), AttributeValue::Text("abcdefghijk"));
}

TEST(Tracer, EndSpanTimesAndSpanIds) {
  Captured lines;
  Tracer t(lines.sink());
  auto raw = std::make_shared<RecordingOutput>(kAllLevels, true, false, 64);
  t.add_output(raw);
  (void)raw->take();
  // Ending no span sends no call to any output.
  t.end_span(std::nullopt);
  EXPECT_THAT(raw->take(), IsEmpty());

  Span s = t.start_span("s");
  // Span ids are 36-character texts, different for each span.
  EXPECT_EQ(s.id.size(), 36u);
  EXPECT_NE(s.id, t.start_span("s2").id);
  // start_ms is in wall-clock epoch milliseconds, well past 1.6e12.
  EXPECT_GT(s.start_ms, 1'600'000'000'000);
  s.start_ms += 3'600'000;  // read as ending before it started
  t.end_span(s, std::nullopt, Attributes{{"k", AttributeValue::Int(1)}});
  const auto calls = raw->take();
  ASSERT_EQ(calls.back().kind, Call::Kind::End);
  // An end before its start gives elapsed 0, not a negative count.
  EXPECT_EQ(calls.back().elapsed_ms, 0);
  EXPECT_EQ(calls.back().level, CallLevel::Info);  // the span's own
  EXPECT_EQ(calls.back().attributes, (Attributes{{"k", AttributeValue::Int(1)}}));  // no component added
}

// Span::finish reads message() from the error type; this one always says Channel closed.
struct StandInError {
  std::string_view message() const { return "Channel closed"; }
};

TEST(Tracer, SpanFinishReportsTheErrorsDisplayText) {
  Captured lines;
  Tracer t(lines.sink());
  auto raw = std::make_shared<RecordingOutput>(kAllLevels, true, false, 64);
  t.add_output(raw);
  (void)raw->take();
  const Span s = t.start_span("Creating Send Media Transport", std::nullopt, {}, LogComponent::Transport);
  Span::finish(t, s, std::expected<int, StandInError>(std::unexpected(StandInError{})), "Created",
               "Failed to create send transport");
  const Span ok = t.start_span("Step", std::nullopt, {}, std::nullopt, CallLevel::Warn);
  Span::finish(t, ok, std::expected<void, StandInError>(), "Done", "Failed");
  auto calls = raw->take();
  // Four calls: the start and end of each span, so the ends sit at 1 and 3.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].level, CallLevel::Error);
  EXPECT_FALSE(calls[1].success);
  // The failed end is raised to Error, joins the failure text and the error's message with a
  // colon, and adds an error attribute.
  EXPECT_EQ(calls[1].message, "Failed to create send transport: Channel closed");
  EXPECT_EQ(calls[1].attributes, (Attributes{{"error", AttributeValue::Text("Channel closed")}}));
  // A success keeps the span's own Warn level and adds nothing.
  EXPECT_EQ(calls[3].level, CallLevel::Warn);
  EXPECT_TRUE(calls[3].success);
  EXPECT_EQ(calls[3].message, "Done");
  EXPECT_TRUE(calls[3].attributes.empty());
  const auto printed = lines.take();
  ASSERT_GE(printed.size(), 2u);
  EXPECT_EQ(printed[1],
            "Tarnwick: \xE2\x97\x80 [TRANSPORT] Creating Send Media Transport (N ms \xE2\x9C\x97) - Failed to create "
            "send transport: Channel closed { error: Channel closed }");
}

// Throws from events, level changes and flushes, while span calls still record through the base
// class.
class ThrowingOutput : public RecordingOutput {
 public:
  ThrowingOutput() : RecordingOutput(kAllLevels, true, false, 64) {}
  void on_event(std::string_view, const Attributes&, std::optional<std::string_view>, CallLevel, bool) override {
    throw std::runtime_error("output failed");
  }
  void set_level(LogLevel) override { throw std::runtime_error("output failed"); }
  void flush() override { throw std::logic_error("output failed"); }
};

TEST(Tracer, AThrowingOutputLosesOnlyItsOwnCall) {
  Captured lines;
  Tracer t(lines.sink());
  auto bad = std::make_shared<ThrowingOutput>();
  auto good = std::make_shared<RecordingOutput>(kAllLevels, true, false, 64);
  EXPECT_THROW(t.add_output(bad), std::runtime_error);  // its own set_level, called by nobody else
  t.add_output(good);
  t.set_level(LogLevel::Info);
  t.log("one");
  t.flush();
  t.log("two");
  const auto calls = good->take();
  // good still sees three events and the console prints three lines, the two logs among them, so
  // the throwing output costs only its own calls.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.kind == Call::Kind::Event; }), 3);
  EXPECT_EQ(lines.take().size(), 3u);
}

}  // namespace
}  // namespace teleop::sdk

namespace teleop::sdk {
namespace {

// Eight threads log nested spans into one pipe at once, with lines longer
// than the pipe's atomic write size; a reader drains it meanwhile.
TEST(TracerThreads, ConcurrentLinesStayWhole) {
  // A pipe stands in for the console's file descriptor; the reader drains it while the workers
  // write, so they never stall on a full pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string read_back;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      read_back.append(buf, static_cast<std::size_t>(n));
    }
  });
  constexpr int kThreads = 8, kRounds = 50;
  {
    // The tracer lives in this block, so it is gone before the write end is closed.
    Tracer t(ConsoleOutput::fd_sink(fds[1]));
    t.set_level(LogLevel::All);
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
      workers.emplace_back([&t, w] {
        const std::string big(6000, static_cast<char>('a' + w));
        for (int r = 0; r < kRounds; ++r) {
          const Span outer = t.start_span("outer", Attributes{{"w", AttributeValue::Int(w)}});
          const Span inner = t.start_span("inner", std::nullopt, outer, LogComponent::Media);
          // A Trace event, printed because All accepts every call level.
          t.log("event", Attributes{{"big", AttributeValue::Text(big)}}, inner, std::nullopt, CallLevel::Trace);
          t.end_span(inner);
          t.end_span(outer, std::nullopt, std::nullopt, true, "SUCCESS");
        }
      });
    }
    for (auto& th : workers) th.join();
  }
  ::close(fds[1]);
  // Closing the write end gives the reader end of file, read returns 0, and its loop ends.
  reader.join();
  ::close(fds[0]);
  // Valid UTF-8 throughout shows that no multi-byte mark was split by another thread's write.
  ASSERT_TRUE(util::is_valid_utf8(read_back));
  std::size_t lines = 0, pos = 0;
  while (pos < read_back.size()) {
    const auto nl = read_back.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string_view line(read_back.data() + pos, nl - pos);
    ASSERT_TRUE(line.starts_with("Tarnwick: ")) << line.substr(0, 80);
    // An event line carries one thread's letters only, all 6000 of them.
    if (const auto at = line.find("{ big: "); at != std::string_view::npos) {
      // 7 is the length of "{ big: ", so this is exactly the 6000 letters.
      const std::string_view big = line.substr(at + 7, 6000);
      ASSERT_EQ(big.find_first_not_of(big[0]), std::string_view::npos);
      ASSERT_EQ(line.substr(at + 7 + 6000), " }");
    }
    ++lines;
    pos = nl + 1;
  }
  // Five lines per round (outer and inner start, the event, inner and outer end), plus the one
  // line set_level(All) prints.
  EXPECT_EQ(lines, 1u + static_cast<std::size_t>(kThreads) * kRounds * 5);
}

}  // namespace
}  // namespace teleop::sdk
