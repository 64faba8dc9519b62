// The AMB converter against the private MariaDB server: the last stored passing number
// read at start-up reaches the decoder as a resend request.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "db/mysql/mysql_client.hpp"
#include "db/store.hpp"
#include "db/tests/server_env.hpp"
#include "norvoc/decoder_task.hpp"
#include "norvoc/params_parse.hpp"
#include "norvoc/run.hpp"
#include "norvoc/runtime.hpp"
#include "p3/lib.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A match anywhere in the haystack counts, because TCP keeps no frame boundaries: the wanted frame
// may follow other bytes or arrive split over several reads.
bool contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Two sides run at once. This thread plays the decoder on `io`, while a second thread runs the
// whole converter with its real decoder task. The converter would go on after the request, so the
// test ends it through a copy of its cancellation token.
TEST(StoreResend, AmbConverterAsksTheDecoderToResendFromTheLastStoredPassing) {
  std::string url;
  NORVOC_REQUIRE_ENV(url, "NORVOC_TEST_MYSQL_URL");

  // A fresh table holding a stored passing 41 and a later resend row 42.
  {
    auto config = db::mysql::parse_mysql_url(url);
    ASSERT_TRUE(config) << config.error();
    auto admin = db::mysql::open_connection(*config);
    ASSERT_TRUE(admin) << admin.error();
    // Dropping the table first keeps rows of an earlier run from supplying another last number. A
    // false result means the statement succeeded.
    ASSERT_FALSE(db::mysql::execute(**admin, "DROP TABLE IF EXISTS passings", *config));
    auto store = db::connect_store(url, 2000, 1);
    ASSERT_TRUE(store) << store.error();
    p3::Passing p = p3::default_passing();
    p.passing_number = 41;
    p.resend = false;
    ASSERT_EQ((*store)->insert(p), std::nullopt);
    // The higher number sits in a row flagged as a resend. If the start-up query ignored that
    // flag, the converter would ask from 42 and the frame built for 41 would never arrive.
    p.passing_number = 42;
    p.resend = true;
    ASSERT_EQ((*store)->insert(p), std::nullopt);
  }

  // The decoder: accepts one connection and collects what the converter writes.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor already listens when the converter
  // thread starts, so an early connection waits in the backlog instead of being refused.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const auto expected = p3::resend_from_frame(41);
  tcp::socket socket(io);
  std::array<std::uint8_t, 1024> buffer{};
  std::vector<std::uint8_t> received;
  bool found = false;
  // Held in a named std::function so that the handler can pass itself to the next read. It
  // captures locals by reference, so they have to outlive the run of `io`.
  std::function<void(boost::system::error_code, std::size_t)> on_read =
      [&](boost::system::error_code ec, std::size_t n) {
        // An error ends the chain of reads. With no work left `io` returns before its 30 seconds
        // are over and `found` stays false.
        if (ec) return;
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (contains(received, expected)) {
          found = true;
          io.stop();
          return;
        }
        socket.async_read_some(asio::buffer(buffer), on_read);
      };
  acceptor.async_accept(socket, [&](boost::system::error_code ec) {
    if (!ec) socket.async_read_some(asio::buffer(buffer), on_read);
  });

  // The converter with its real parts, but no logger set-up or telemetry in the test
  // process; the test keeps the run's token to end it.
  norvoc::RunParts parts = norvoc::default_run_parts();
  parts.install_crash_hook = [](common::DecoderKind) {};
  parts.install_panic_log_hook = [] {};
  parts.parse_params = [](common::DecoderKind kind, int argc, char** argv) -> common::Result<norvoc::Params> {
    norvoc::ParseHooks hooks = norvoc::process_hooks();
    hooks.init_logger = [](bool, bool) {};
    hooks.sleep = [](std::uint32_t) {};
    hooks.start_telemetry = [](std::string, std::string, std::string, std::string) {};
    auto outcome = norvoc::parse_params_args(kind, std::vector<std::string>(argv, argv + argc), hooks);
    // A parse that stops early becomes an ordinary error carrying its whole text, so it goes back
    // to the run as a failed parse instead of ending the test process.
    if (auto* stop = std::get_if<norvoc::ParseStop>(&outcome)) return common::make_error(stop->err + stop->out);
    return std::get<common::Result<norvoc::Params>>(std::move(outcome));
  };
  std::mutex token_mutex;
  std::optional<common::CancellationToken> run_token;
  // The wrapper copies the token before handing everything on to the real task. The copy and the
  // original share one cancellation state. The mutex is needed because this is called from the run
  // and read by the test thread.
  parts.decoder_task = [&token_mutex, &run_token](
                           common::DecoderKind kind, norvoc::Params params, norvoc::InitialMessages init,
                           common::Sender<p3::Passing> tx, common::Sender<common::DecoderRequest> requests,
                           common::CancellationToken token) {
    {
      std::lock_guard lock(token_mutex);
      run_token = token;
    }
    return norvoc::decoder_task(kind, std::move(params), std::move(init), std::move(tx), std::move(requests),
                                token);
  };
  std::string arg_url = url;
  std::vector<std::string> args{"norvoc_amb", address, "--db", arg_url, "--requery_db", "--skip_telemetry_upload"};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, so `args` must not be changed or destroyed
  // while the converter runs.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  norvoc::Runtime runtime(2);
  std::optional<std::string> run_result;
  std::thread run_thread([&] {
    run_result = norvoc::run_converter(common::DecoderKind::amb, {}, static_cast<int>(args.size()),
                                       argv.data(), parts, runtime);
  });
  io.run_for(std::chrono::seconds(30));
  {
    std::lock_guard lock(token_mutex);
    // Still empty if the decoder task was never started; then there is nothing to cancel.
    if (run_token) run_token->cancel();
  }
  run_thread.join();

  EXPECT_TRUE(found) << "the decoder never received the resend request from 41";
  // Read without a lock, which is sound only after the join above.
  EXPECT_EQ(run_result, std::nullopt);
}

}  // namespace
