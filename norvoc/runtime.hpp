#pragma once
// The asynchronous runtime of a converter: one io_context run by a pool of worker threads.
// Tasks are coroutines spawned onto strands of it (see task_set.hpp); blocking work gets
// threads of its own and never runs on a worker.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace norvoc {

// The number of worker threads: the machine's hardware threads, at least 2.
std::size_t default_worker_threads();

class Runtime {
 public:
  // Starts the workers; throws std::system_error when a thread can't be started.
  explicit Runtime(std::size_t threads = default_worker_threads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // Stops the io_context and joins the workers. Coroutines still suspended are destroyed
  // with the io_context. Idempotent; not to be called from a worker.
  void shutdown();

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace norvoc
