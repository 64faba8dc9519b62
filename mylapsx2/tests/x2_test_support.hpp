#pragma once
// A context wired to the fake SDK and a passing channel whose receiver the test reads.

#include <utility>
#include <vector>

#include "common/broadcast.hpp"
#include "common/cancellation.hpp"
#include "mylapsx2/context.hpp"
#include "mylapsx2/testing/fake_sdk.hpp"
#include "p3/passing.hpp"

namespace mylapsx2::testing {

struct Harness {
  explicit Harness(fake::FakeScript script = {}, std::size_t capacity = 1024)
      : channel(common::broadcast_channel<p3::Passing>(capacity)),
        context(token, channel.first) {
    fake::reset(std::move(script));
    context.api = &api;
  }

  // Every passing sent so far, in order.
  std::vector<p3::Passing> sent() {
    std::vector<p3::Passing> out;
    while (auto r = channel.second.try_recv()) out.push_back(*r.value);
    return out;
  }

  common::CancellationToken token;
  sdk::Api api = fake::api();
  std::pair<common::Sender<p3::Passing>, common::Receiver<p3::Passing>> channel;
  X2Context context;
};

}  // namespace mylapsx2::testing
