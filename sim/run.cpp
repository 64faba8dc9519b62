/*
 * Wires the simulator together, runs it and takes it down. After the startup delay two loop
 * threads start, then the listener and its accept loop are set up, and worker threads run the
 * io_context behind them. The main thread then blocks on the exit signal. Returns go through
 * finish, because the threads refer to local variables of run_simulator and must be joined before
 * those are destroyed.
 */
#include "sim/run.hpp"

#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "logs/log.hpp"
#include "sim/cli.hpp"
#include "sim/client_hub.hpp"
#include "sim/exit_signal.hpp"
#include "sim/generator.hpp"
#include "sim/status_timer.hpp"
#include "sim/task_failure.hpp"

namespace sim {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kRunTarget = "norvoc_sim";

// Runs a blocking loop on a thread of its own; a failure escaping it ends the run with code 1.
std::thread loop_thread(std::string name, ExitSignal& exit, std::function<void()> body) {
  // An exception leaving a std::thread's function would terminate the process, hence the
  // catch-all. The signal is held by reference, so it must outlive the thread.
  return std::thread([name = std::move(name), &exit, body = std::move(body)] {
    common::set_thread_name(name);
    try {
      body();
    } catch (...) {
      common::report_panic(std::current_exception());
      exit.request(1);
    }
  });
}

}  // namespace

int run_simulator(const SimParams& settings, RunConfig config) {
  auto clock = config.clock ? config.clock : system_clock_source();
  auto random = config.random ? config.random : default_random();
  auto exit = config.exit ? config.exit : std::make_shared<ExitSignal>();
  ClientHub hub(config.client_queue_capacity);

  asio::io_context io;
  // Keeps io.run() from returning while no work is pending.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  std::vector<std::thread> loops;
  const auto finish = [&](int code) {
    // The first request wins, so the returned code may differ from the argument: if the generator
    // has asked for 1 before the listener fails, finish(101) returns 1. The request also wakes the
    // generator from its pause, which its join would otherwise have to sit out.
    exit->request(code);
    const int final_code = *exit->code();
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    for (auto& t : loops) t.join();
    hub.close_all();  // the queues must go before the runtime they belong to
    return final_code;
  };

  logs::debug(kRunTarget, "Startup delay");
  // wait_for returns true only when a code is already set, so the 0 is ignored and that code is
  // returned.
  if (exit->wait_for(std::chrono::seconds(settings.startup_delay_secs))) return finish(0);
  loops.push_back(loop_thread("passing generator", *exit, [&, settings] {
    passing_generator_loop(settings, hub, *exit, clock, random);
  }));
  logs::debug(kRunTarget, "Creating status timer");
  loops.push_back(loop_thread("status timer", *exit, [&, settings] {
    status_timer_loop(settings, hub, *exit, config.status_period);
  }));

  auto listener = open_listener(io.get_executor(), config.tcp_port.value_or(settings.tcp_port));
  if (!listener) {
    logs::error("panic", "Port opening error: {}", listener.error());
    return finish(101);
  }
  const std::uint16_t port = listener->local_endpoint().port();
  logs::info(kRunTarget, "Listening on: {}", port);

  if (settings.decoder_type == SimDecoderType::AMB) {
    if (settings.my_ip) {
      if (auto err = start_discovery_responder(io.get_executor(), *settings.my_ip,
                                               settings.decoder_id, config.discovery)) {
        logs::error("panic", "{}", *err);
        return finish(101);
      }
    } else {
      logs::info(kRunTarget, "Use '-m <IP address>' to enable auto-discovery mode");
    }
  }

  ClientStyle style;
  if (settings.decoder_type == SimDecoderType::AMB) {
    style.hex_dump = true;
    style.answerer = [id = settings.decoder_id] { return p3_answerer(id); };
  } else {
    style.hex_dump = false;
  }
  // Only queues the accept loop; it starts once a worker calls io.run().
  asio::co_spawn(io, accept_clients(std::move(*listener), hub, std::move(style)),
                 task_failure_logger());

  try {
    // A setting of 0 still gives one worker, as otherwise no thread would run the io_context.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, config.worker_threads); ++i) {
      workers.emplace_back([&io, &exit] {
        try {
          io.run();
        } catch (...) {
          task_failure_logger()(std::current_exception());
          exit->request(1);
        }
      });
    }
  } catch (const std::system_error& e) {
    // A thread couldn't be created; finish joins the workers that did start.
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return finish(101);
  }
  if (config.on_listening) config.on_listening(port);

  return finish(exit->wait());
}

}  // namespace sim
