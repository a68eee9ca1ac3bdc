#include "rt/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "rt/wake.hpp"
#include "util/forced_unwind.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace teleop::rt {
namespace {

// Where a runtime's count of live tasks is, kept as a service of its context
// so that a task spawned on any executor of that context (a strand, say)
// finds it. The count itself outlives the context: a task spawned after
// shutdown is destroyed with the context's last services, after this one.
class LiveCount : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LiveCount(asio::execution_context& owner, std::atomic<std::size_t>* count = nullptr)
      : asio::execution_context::service(owner), live(count) {}
  std::atomic<std::size_t>* const live;

 private:
  void shutdown() override {}
};
asio::execution_context::id LiveCount::id;

// io_context keeps its shutdown (stop every service and destroy what is
// pending) for its destructor; the runtime needs it at shutdown() while
// executors handed out stay valid until the runtime object goes.
class Context : public asio::io_context {
 public:
  Context(int concurrency, std::string runtime_name, std::atomic<std::size_t>& live)
      : asio::io_context(concurrency),
        name(std::move(runtime_name)),
        gate(asio::use_service<detail::WakeGate>(*this)) {
    asio::make_service<LiveCount>(*this, &live);
  }
  void destroy_pending() { asio::execution_context::shutdown(); }

  const std::string name;
  // Made here, not at a first use that might fall in the teardown, which
  // walks the services without the lock that adding one takes.
  detail::WakeGate& gate;
};

// Runtime::spawn's completion: counted as any detached task, and an
// exception that ended the task is logged.
struct SpawnDone {
  detail::LiveTask live;
  const Context* context;
  void operator()(std::exception_ptr e) const {
    if (e) {
      util::log::error(util::log::kTeleop, "task on {} ended by an internal failure: {}", context->name,
                       detail::describe(e).text);
    }
  }
};

}  // namespace

struct Runtime::Core : std::enable_shared_from_this<Core> {
  std::string name;
  std::atomic<std::size_t> live_tasks{0};  // before the context: it outlives every task's completion
  Context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::mutex lifecycle;  // shutdown's own; never held while a task runs
  std::vector<util::NamedThread> threads;
  std::atomic<bool> stopped{false};

  // Blocking jobs whose completions come here (detail::BlockingClaim).
  std::mutex jobs_m;
  std::condition_variable jobs_changed;
  std::size_t jobs = 0;                                    // guarded by jobs_m
  std::list<std::shared_ptr<std::atomic<bool>>> job_stops;  // guarded by jobs_m
  bool drained = false;  // the teardown emptied the queues; guarded by jobs_m
  std::mutex late;       // one late completion's end at a time

  explicit Core(std::string n, std::size_t workers)
      : name(std::move(n)), context(static_cast<int>(workers), name, live_tasks) {}

  void run_worker() {
    util::set_runtime_worker_mark(this);
    current = this;
    for (;;) {
      try {
        context.run();
        break;
      } catch (const std::exception& e) {
        // A completion handler (not a task: tasks catch their own) threw;
        // the worker goes on serving the others.
        util::log::error(util::log::kTeleop, "{} worker: internal failure: {}", name, e.what());
      }
    }
    current = nullptr;
    util::set_runtime_worker_mark(nullptr);
  }

  // Joins every worker, then destroys what is still pending.
  void join_and_destroy(std::vector<util::NamedThread> joined) {
    for (auto& t : joined) t.join();
    wait_for_blocking_jobs();
    context.gate.close();
    context.destroy_pending();
    {
      std::lock_guard<std::mutex> lock(jobs_m);
      drained = true;
    }
    jobs_changed.notify_all();
  }

  // Lets the blocking jobs still running post their completions, so that
  // those are destroyed with the rest; a stoppable one is asked to stop. The
  // job this thread runs, if it is one of them, is not waited for.
  void wait_for_blocking_jobs() {
    const std::size_t own = detail::running_blocking_job_of == this ? 1 : 0;
    std::size_t left = 0;
    {
      std::unique_lock<std::mutex> lock(jobs_m);
      for (auto& stop : job_stops) stop->store(true);
      jobs_changed.wait_for(lock, Runtime::kBlockingJobsWait, [&] { return jobs <= own; });
      left = jobs - std::min(jobs, own);
    }
    if (left > 0) {
      util::log::warn(util::log::kTeleop, "{}: {} blocking job(s) still running at shutdown; their results are dropped",
                      name, left);
    }
  }

  static thread_local Core* current;
};

thread_local Runtime::Core* Runtime::Core::current = nullptr;

Runtime::Runtime(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::expected<std::shared_ptr<Runtime>, Error> Runtime::start(std::string name, std::size_t workers) {
  if (workers == 0) workers = 1;
  auto core = std::make_shared<Core>(std::move(name), workers);
  std::shared_ptr<Runtime> rt(new Runtime(core));
  for (std::size_t i = 0; i < workers; ++i) {
    std::string error;
    auto t = util::NamedThread::spawn(core->name, [c = core.get()] { c->run_worker(); }, &error);
    if (!t.joinable()) {
      rt->shutdown();
      return std::unexpected(Error{std::move(error)});
    }
    core->threads.push_back(std::move(t));
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return core_->context.get_executor(); }
const std::string& Runtime::name() const { return core_->name; }

void Runtime::spawn(Task<void> task) {
  if (core_->stopped.load(std::memory_order_acquire)) return;
  asio::co_spawn(core_->context, std::move(task), SpawnDone{detail::LiveTask(&core_->live_tasks), &core_->context});
}

std::size_t Runtime::live_tasks() const { return core_->live_tasks.load(std::memory_order_relaxed); }

bool Runtime::on_worker() { return util::on_runtime_worker(); }

std::optional<Error> Runtime::refuse_block_on() const {
  if (on_worker()) return Error{"block_on called on a runtime worker: the wait could never end"};
  if (core_->stopped.load(std::memory_order_acquire)) return Error{"the runtime " + core_->name + " is shut down"};
  return std::nullopt;
}

void Runtime::shutdown() {
  std::vector<util::NamedThread> threads;
  {
    std::lock_guard<std::mutex> lock(core_->lifecycle);
    if (core_->stopped.exchange(true)) return;
    threads = std::move(core_->threads);
  }
  core_->work.reset();
  core_->context.stop();
  if (Core::current == core_.get()) {
    // This worker is inside the context's run(): hand the join, and the
    // context's end, to a thread that outlives it.
    std::string error;
    auto joiner = util::NamedThread::spawn(
        core_->name + "-join",
        [core = core_, threads = std::make_shared<std::vector<util::NamedThread>>(std::move(threads))]() mutable {
          core->join_and_destroy(std::move(*threads));
        },
        &error);
    if (!joiner.joinable()) {
      util::log::error(util::log::kTeleop, "{}: its workers are left running: {}", core_->name, error);
      return;
    }
    joiner.detach();
    return;
  }
  core_->join_and_destroy(std::move(threads));
}

Task<void> sleep(std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

asio::execution_context::id WakeGate::id;

WakeGate& wake_gate(const asio::any_io_executor& ex) {
  return asio::use_service<WakeGate>(asio::query(ex, asio::execution::context));
}

WakeGate& wake_gate(asio::execution_context& context) { return asio::use_service<WakeGate>(context); }

BlockingClaim BlockingClaim::take(asio::execution_context& context, std::shared_ptr<std::atomic<bool>> stop) {
  BlockingClaim claim;
  auto* core = Runtime::Core::current;
  if (core == nullptr || &context != static_cast<asio::execution_context*>(&core->context)) return claim;
  claim.core_ = core->shared_from_this();
  claim.gate_ = &core->context.gate;
  std::lock_guard<std::mutex> lock(core->jobs_m);
  ++core->jobs;
  if (stop) claim.stop_ = core->job_stops.insert(core->job_stops.end(), std::move(stop));
  return claim;
}

BlockingClaim::BlockingClaim(BlockingClaim&& other) noexcept
    : core_(std::move(other.core_)),
      gate_(std::exchange(other.gate_, nullptr)),
      stop_(std::exchange(other.stop_, std::nullopt)) {}

void BlockingClaim::release() noexcept {
  if (!core_) return;
  const auto core = std::move(core_);  // the runtime may go with the last of these
  gate_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(core->jobs_m);
    --core->jobs;
    if (stop_) core->job_stops.erase(*std::exchange(stop_, std::nullopt));
  }
  core->jobs_changed.notify_all();
}

void BlockingClaim::drop_late(std::move_only_function<void()> dropped) {
  auto& core = *core_;
  {
    std::unique_lock<std::mutex> lock(core.jobs_m);
    core.jobs_changed.wait(lock, [&] { return core.drained; });
  }
  // Destroying the waiting coroutine posts its unwinding to the runtime,
  // whose queue nobody will empty again before the context goes: empty it
  // here. The claim keeps the context alive meanwhile.
  std::lock_guard<std::mutex> lock(core.late);
  dropped = nullptr;
  core.context.destroy_pending();
}

std::atomic<std::size_t>* live_count(asio::execution_context& context) noexcept {
  if (!asio::has_service<LiveCount>(context)) return nullptr;
  return asio::use_service<LiveCount>(context).live;
}

std::shared_ptr<void> current_runtime_keepalive() {
  auto* c = Runtime::Core::current;
  return c != nullptr ? std::shared_ptr<void>(c->shared_from_this()) : nullptr;
}

Error describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error{x.what()};
  } catch (...) {
    util::pass_forced_unwind();
    return Error{"unknown exception"};
  }
}

}  // namespace detail
}  // namespace teleop::rt
