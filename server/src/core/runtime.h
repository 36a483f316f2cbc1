// The process's asynchronous runtime: one I/O context per worker thread, and
// the blocking pool.
//
// Built once by the process entry. The worker count comes from
// QUILLMAR_WORKER_THREADS, else the CPUs this process may use (affinity and
// cgroup quota honoured). Each worker thread runs an I/O context of its own
// (concurrency hint 1), so a task stays on the thread it was started on and
// needs no strand: the listener hands each connection to the next worker in
// turn, and everything the connection starts runs there. Blocking work goes
// to the pool (its lanes sized for the CPUs, see BlockingPool::limits_for)
// and resumes on the awaiting task's worker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"

namespace quillmar::runtime {

// Reads QUILLMAR_WORKER_THREADS: nothing when unset, else the count or the
// message that stops the process.
Result<std::optional<size_t>> worker_threads_from_env();

// CPUs this process may run on: its affinity mask, limited by a cgroup CPU
// quota; nothing when neither can be read. The cgroup files (/proc/self/cgroup
// and those under /sys/fs/cgroup) are looked up under `root`, so the host
// view can be pointed at a folder of fixtures.
std::optional<size_t> available_cpus(std::string_view root = "/");

// A CPU quota ("max 100000" or "200000 100000" of cgroup v2 cpu.max) as whole CPUs.
std::optional<size_t> cpus_from_quota(std::string_view cpu_max);

// The executor of the worker this is called on; called from any other
// thread, the next worker's in turn.
boost::asio::any_io_executor executor();

// The next worker's I/O context, in turn (where the listener places a new
// connection). Any thread.
boost::asio::io_context& next_context();

// Builds the runtime with `workers` threads, runs `main` to completion and
// shuts down: pending tasks are dropped, running blocking jobs are waited for.
Status run(size_t workers, Task<Status> (*main)());

}  // namespace quillmar::runtime
