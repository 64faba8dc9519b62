#include "common/stop_signals.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace common {

struct StopSignals::Impl {
  boost::asio::io_context ioc;
  boost::asio::signal_set signals{ioc};
  std::function<void(const std::string&)> on_stop;
  std::atomic<int> requests{0};
  std::thread thread;
#if defined(_WIN32)
  std::function<void(int, const std::string&)> console_request;
#endif

  void request(int number, const std::string& name) {
    if (requests.fetch_add(1) > 0) std::_Exit(128 + number);
    on_stop(name);
  }

  void arm() {
    signals.async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;  // cancelled: the instance goes away
      request(number, number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "signal");
      arm();
    });
  }
};

#if defined(_WIN32)
namespace {
// The live instance's request function, for the console handler.
std::atomic<std::function<void(int, const std::string&)>*> g_console_target{nullptr};

// Ctrl-C arrives as SIGINT through the C runtime; Ctrl-Break and closing the console window
// only as console events. Windows ends the process a few seconds after a close event
// returns, so the handler gives the run that time to finish.
BOOL WINAPI console_event(DWORD event) {
  auto* target = g_console_target.load();
  if (!target) return FALSE;
  switch (event) {
    case CTRL_BREAK_EVENT:
      (*target)(SIGINT, "Ctrl-Break");
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      (*target)(SIGTERM, "console close");
      Sleep(4500);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace
#endif

StopSignals::StopSignals(std::function<void(const std::string& name)> on_stop)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_stop = std::move(on_stop);
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  impl_->arm();
#if defined(_WIN32)
  impl_->console_request = [impl = impl_.get()](int number, const std::string& name) {
    impl->request(number, name);
  };
  g_console_target = &impl_->console_request;
  SetConsoleCtrlHandler(console_event, TRUE);
#endif
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

StopSignals::~StopSignals() {
#if defined(_WIN32)
  SetConsoleCtrlHandler(console_event, FALSE);
  g_console_target = nullptr;
#endif
  // The handler arms the next wait after on_stop returns, on the signal thread: a cancel from
  // here while on_stop runs would come before that wait and leave run() going for ever.
  // Stopping the context ends run() once the running handler has returned, whatever waits.
  impl_->ioc.stop();
  impl_->thread.join();
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
  impl_->signals.clear(ignored);
}

void ignore_broken_pipes() {
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace common
