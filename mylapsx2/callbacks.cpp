/*
 * Receives the SDK's events and turns them into log lines, passing records and changes to the
 * X2Context handed over as an opaque pointer. Each handler runs its body through guarded, which
 * turns an exception into a logged, fatal end of the run. The passing and trigger handlers decode
 * raw records and feed x2_log_passing; the connect handler sets connected and decoder_id; the
 * connection state handler sets fatal and cancels the token. run_x2_sdk pumps the messages and
 * reads connected, fatal and the token to decide when to stop.
 */
#include "mylapsx2/callbacks.hpp"

#include <array>
#include <exception>
#include <string>

#include "common/base64.hpp"
#include "logs/log.hpp"
#include "mylapsx2/context.hpp"
#include "mylapsx2/records.hpp"
#include "mylapsx2/x2_passing.hpp"

namespace mylapsx2 {
namespace {

constexpr const char* kCallbacksTarget = "mylaps_x2::sdk::sdk";
constexpr sdk::BufferSize kCallbackTextBuffer = 128;

// Runs a callback body; an exception must not unwind into the library.
template <class Body>
void guarded(const char* callback, void* context, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logs::error(kCallbacksTarget, "{} failed: {}", callback, e.what());
    if (auto* ctx = static_cast<X2Context*>(context)) {
      // The first reason is kept: a later failure may just follow from it and must not replace the
      // text that run_x2_sdk returns. With a null context the failure is logged and nothing else.
      if (!ctx->fatal) ctx->fatal = std::string(callback) + " failed: " + e.what();
      ctx->token.cancel();
    }
  } catch (...) {
    logs::error(kCallbacksTarget, "{} failed", callback);
    if (auto* ctx = static_cast<X2Context*>(context)) {
      if (!ctx->fatal) ctx->fatal = std::string(callback) + " failed";
      ctx->token.cancel();
    }
  }
}

// Prefers the returned pointer and falls back to the buffer when it is null. Callers zero the
// buffer first, so an untouched one reads as empty text. The buffer size is passed as the limit
// for either source.
std::string text_of(const char* result, const std::array<char, kCallbackTextBuffer>& buffer) {
  return bounded_text(result != nullptr ? result : buffer.data(), kCallbackTextBuffer);
}

}  // namespace

void x2_on_passing(sdk::EventDataHandle handle, sdk::Kind kind, const void* const* records,
                   sdk::Count count, void* context) {
  guarded("Passing handler", context, [&] {
    logs::debug(kCallbacksTarget, "Passing received");
    auto* ctx = static_cast<X2Context*>(context);
    if (ctx == nullptr) {
      logs::error(kCallbacksTarget, "Context is null in handler");
      return;
    }
    if (records == nullptr) {
      logs::warn(kCallbacksTarget, "Passings null");
      return;
    }
    if (count == 0) logs::debug(kCallbacksTarget, "Passing count {}", count);
    for (sdk::Count i = 0; i < count; ++i) {
      // A null entry is skipped by itself, so the remaining records of the batch are still logged.
      if (records[i] == nullptr) {
        logs::warn(kCallbacksTarget, "Passing is NULL");
        continue;
      }
      const X2PassingRecord r = read_passing_record(records[i]);
      x2_log_passing(*ctx, handle, r.number, r.transponder_id, r.loop_value,
                     static_cast<double>(r.strength), r.time_us, passing_offset_seconds(r.flags),
                     kind != 1, r.flags);
    }
  });
}

void x2_on_passing_trigger(sdk::EventDataHandle handle, sdk::Kind kind,
                           const void* const* records, sdk::Count count, void* context) {
  guarded("Passing trigger handler", context, [&] {
    logs::debug(kCallbacksTarget, "Passing trigger received");
    auto* ctx = static_cast<X2Context*>(context);
    if (ctx == nullptr) {
      logs::error(kCallbacksTarget, "Context is null in handler");
      return;
    }
    if (records == nullptr) {
      logs::warn(kCallbacksTarget, "PTs null");
      return;
    }
    for (sdk::Count i = 0; i < count; ++i) {
      if (records[i] == nullptr) {
        logs::warn(kCallbacksTarget, "PassingTrigger null");
        continue;
      }
      const X2TriggerRecord r = read_trigger_record(records[i]);
      // The trigger path has no strength to pass: nullopt marks it as absent, where 0 would look
      // like a measured value. The flags are fixed at 0.
      x2_log_passing(*ctx, handle, r.number, r.transponder_id, r.loop_value, std::nullopt,
                     r.time_us, trigger_offset_seconds(r.utc_offset), kind != 1, 0);
    }
  });
}

void x2_on_connect(sdk::MtaHandle handle, sdk::Bool flag, void* context) {
  guarded("Connect handler", context, [&] {
    auto* ctx = static_cast<X2Context*>(context);
    if (ctx == nullptr) {
      logs::error(kCallbacksTarget, "Context is null in handler");
      return;
    }
    // Set whatever flag says and before the address lookup, so an unreadable address can't make
    // run_x2_sdk report a connection timeout.
    ctx->connected = true;
    const sdk::Mac mac = ctx->api->mta_get_macaddress(handle);
    std::array<char, kCallbackTextBuffer> buffer{};
    const std::string text =
        text_of(ctx->api->mdp_mac_to_string(buffer.data(), kCallbackTextBuffer, mac, 0), buffer);
    // An address that isn't valid UTF-8 is left out of the log and decoder_id keeps its earlier
    // value.
    if (common::is_valid_utf8(text)) {
      logs::debug(kCallbacksTarget, "MAC server address {}", text);
      ctx->decoder_id = text;
    }
    logs::debug(kCallbacksTarget, "Connected {}", flag != 0);
  });
}

void x2_on_connection_state(void* /*handle*/, sdk::State state, void* context) {
  guarded("Connection state handler", context, [&] {
    const char* message = nullptr;
    // A state ends the run unless its case clears this, as the progress states 1, 3 and 5 do.
    // State 7 ends it too, so a reconnect attempt isn't waited for.
    bool end = true;
    switch (state) {
      case 1:
        logs::debug(kCallbacksTarget, "Trying to connect to the server");
        end = false;
        break;
      case 2: message = "The connection failed to establish (end-point)"; break;
      case 3:
        logs::debug(kCallbacksTarget, "The connection is opened, trying to authenticate the user");
        end = false;
        break;
      case 4: message = "Failed to authenticate the user"; break;
      case 5:
        logs::info(kCallbacksTarget, "The client receives streaming data");
        end = false;
        break;
      case 6: message = "The client stopped receiving streaming data"; break;
      case 7: message = "Trying to reconnect to the server"; break;
      case 8: message = "The user explicitly killed the connection"; break;
      case 9: message = "Server forced a connection close"; break;
      default: break;
    }
    std::string reason;
    if (message != nullptr) {
      logs::error(kCallbacksTarget, "{}", message);
      reason = message;
    } else if (state == 0 || state >= 10) {
      // States 1, 3 and 5 have no message either, but the range test keeps them out of this
      // branch. State 0 is warned about and otherwise ignored, while 12, for example, ends the run
      // with "Unexpected connection state 12".
      logs::warn(kCallbacksTarget, "Unexpected connection state {}", state);
      end = state != 0;
      reason = "Unexpected connection state " + std::to_string(state);
    }
    if (!end) return;
    // The context is looked up this late so that the state is logged even when the pointer is
    // null.
    auto* ctx = static_cast<X2Context*>(context);
    if (ctx == nullptr) {
      logs::error(kCallbacksTarget, "Context is null in handler");
      return;
    }
    if (!ctx->fatal) ctx->fatal = reason;
    ctx->token.cancel();
  });
}

void x2_on_verify_appliance(void* /*handle*/, const char* hostname, sdk::Bool ok, const void* info,
                            void* context) {
  guarded("Verify handler", context, [&] {
    if (hostname == nullptr) {
      logs::error(kCallbacksTarget, "Hostname is null in notify_verify handler");
      return;
    }
    if (!common::is_valid_utf8(hostname)) {
      logs::error(kCallbacksTarget, "Unable to unwrap hostname, invalid UTF-8");
      return;
    }
    auto* ctx = static_cast<X2Context*>(context);
    if (ctx == nullptr) {
      logs::error(kCallbacksTarget, "Context is null in notify_verify handler");
      return;
    }
    // A failed verification is not reported here: run_x2_sdk learns of it from the return value of
    // mdp_sdk_appliance_verify.
    if (ok == 0 || info == nullptr) return;
    const X2ApplianceInfo a = read_appliance_info(info);
    std::array<char, kCallbackTextBuffer> buffer{};
    std::string version =
        text_of(ctx->api->mdp_version_to_string(buffer.data(), kCallbackTextBuffer, a.server_version, 1),
                buffer);
    // Text that isn't valid UTF-8 becomes "---", so one bad field doesn't cost the whole line.
    auto readable = [](std::string text) {
      return common::is_valid_utf8(text) ? text : std::string("---");
    };
    const char* kind = server_kind_text(a.server_kind);
    logs::info(kCallbacksTarget, "{}, build {}, release {} system setup {} timezone {} type {}", kind,
               readable(std::move(version)), readable(a.release), readable(a.system_setup),
               readable(a.timezone), kind);
  });
}

}  // namespace mylapsx2
