#include "core/runtime.h"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/blocking_pool.h"
#include "core/env.h"
#include "core/log.h"
#include "core/number.h"

namespace quillmar::runtime {

namespace asio = boost::asio;

namespace {

// A worker's I/O context that can drop its pending work without being
// destroyed yet: a connection placed on one context may still be held by an
// operation of another (an accept), so every context lets go of its work
// before the first one is destroyed.
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  void drop_pending_work() { shutdown(); }
};

// Filled before the workers start and cleared after they end; read-only
// while they run.
std::vector<std::unique_ptr<WorkerContext>> g_contexts;
std::atomic<size_t> g_next{0};
BlockingPool* g_pool = nullptr;
// The context the current thread runs, on a worker thread.
thread_local asio::io_context* t_context = nullptr;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The smallest quota along the cgroup path of this process and its parents,
// with every file looked up under `root` ("" for the real root).
std::optional<size_t> cgroup_cpus(const std::string& root) {
  auto cgroups = read_file(root + "/proc/self/cgroup");
  if (!cgroups) return std::nullopt;
  std::optional<size_t> best;
  auto consider = [&](std::optional<size_t> v) {
    if (v && (!best || *v < *best)) best = v;
  };
  std::istringstream lines(*cgroups);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool v2 = line.substr(0, first) == "0" && controllers.empty();
    bool v1_cpu = false;
    std::string v1_dir;
    if (!v2 && ("," + controllers + ",").find(",cpu,") != std::string::npos) {
      for (const char* dir : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        if (std::ifstream(root + dir + "/cpu.cfs_quota_us")) {
          v1_cpu = true;
          v1_dir = root + dir;
          break;
        }
      }
    }
    while (true) {
      if (v2) {
        if (auto max = read_file(root + "/sys/fs/cgroup" + path + "/cpu.max")) consider(cpus_from_quota(*max));
      } else if (v1_cpu) {
        auto quota = read_file(v1_dir + path + "/cpu.cfs_quota_us");
        auto period = read_file(v1_dir + path + "/cpu.cfs_period_us");
        if (quota && period) {
          std::string q = *quota, p = *period;
          while (!q.empty() && (q.back() == '\n' || q.back() == ' ')) q.pop_back();
          while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
          consider(cpus_from_quota(q + " " + p));
        }
      }
      if (path.empty() || path == "/") break;
      auto slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  return best;
}

}  // namespace

std::optional<size_t> cpus_from_quota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = number::parse_digits(cpu_max.substr(0, space));  // "max" and "-1" give nothing
  auto period = number::parse_digits(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  size_t cpus = static_cast<size_t>(*quota / *period);
  return cpus == 0 ? 1 : cpus;
}

std::optional<size_t> available_cpus(std::string_view root) {
  std::optional<size_t> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) cpus = static_cast<size_t>(n);
  }
  std::string prefix(root);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (auto quota = cgroup_cpus(prefix)) {
    if (!cpus || *quota < *cpus) cpus = quota;
  }
  return cpus;
}

Result<std::optional<size_t>> worker_threads_from_env() {
  if (!env::present("QUILLMAR_WORKER_THREADS")) return std::optional<size_t>{};
  auto value = env::get("QUILLMAR_WORKER_THREADS");
  if (!value) return Error("QUILLMAR_WORKER_THREADS must be a whole number above 0; its value isn't valid Unicode");
  auto n = number::parse_u64(*value);
  if (!n || *n == 0 || *n > 1'000'000) {
    return Error("QUILLMAR_WORKER_THREADS must be a whole number above 0, not \"" + *value + "\"");
  }
  return std::optional<size_t>{static_cast<size_t>(*n)};
}

asio::io_context& next_context() {
  return *g_contexts[g_next.fetch_add(1, std::memory_order_relaxed) % g_contexts.size()];
}

asio::any_io_executor executor() {
  if (t_context != nullptr) return t_context->get_executor();
  return next_context().get_executor();
}

Status run(size_t workers, Task<Status> (*main)()) {
  BlockingPool pool(BlockingPool::limits_for(available_cpus().value_or(workers)));
  g_pool = &pool;
  g_contexts.clear();
  for (size_t i = 0; i < workers; ++i) g_contexts.push_back(std::make_unique<WorkerContext>());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  guards.reserve(workers);
  for (auto& io : g_contexts) guards.push_back(asio::make_work_guard(*io));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    threads.emplace_back([io = g_contexts[i].get()] {
      t_context = io;
      while (true) {
        try {
          io->run();
          break;
        } catch (...) {
          // A handler outside any task failed; the worker goes on.
          log::error(log::MAIN, "a task failed: " + exception_text(std::current_exception()));
        }
      }
      t_context = nullptr;
    });
  }
  std::future<Status> done = asio::co_spawn(*g_contexts[0], main(), asio::use_future);
  Status outcome = ok_status();
  try {
    outcome = done.get();
  } catch (const std::exception& e) {
    outcome = Error(std::string("the start-up task failed: ") + e.what());
  }
  for (auto& io : g_contexts) io->stop();
  for (auto& t : threads) t.join();
  guards.clear();
  pool.shutdown();
  // Pending tasks are dropped with their contexts; a dropped task may still
  // hold blocking work, which the pool has finished above.
  for (auto& io : g_contexts) io->drop_pending_work();
  g_contexts.clear();
  g_pool = nullptr;
  return outcome;
}

}  // namespace quillmar::runtime

namespace quillmar {

namespace asio = boost::asio;

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void spawn_detached(Task<void> task) {
  asio::co_spawn(runtime::executor(), std::move(task), [](std::exception_ptr e) {
    if (e) log::error(log::MAIN, "a task failed: " + exception_text(e));
  });
}

namespace detail {

Task<void> run_blocking_erased(std::function<void()> job, BlockingLane lane) {
  std::exception_ptr failure;
  // The initiation captures references only: g++ 12 destroys a by-value
  // capture of a lambda handed to a coroutine twice. The completion goes back
  // to the awaiting task's own executor, taken from its handler.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&job, &failure, lane](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        // The pool takes copyable jobs; the completion handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto run = [job = std::move(job), &failure]() {
          try {
            job();
          } catch (...) {
            failure = std::current_exception();
          }
        };
        // Posted once the pool thread is free again, so the task's next
        // blocking job can take the same thread.
        auto resume = [ex, shared]() { asio::post(ex, std::move(*shared)); };
        runtime::g_pool->submit(std::move(run), lane, std::move(resume));
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail
}  // namespace quillmar
