#include "tunnel/supervisor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <variant>

#include "core/log.h"
#include "shared/app_state.h"
#include "shared/link.h"
#include "tunnel/attempt_stop.h"
#include "tunnel/open_tunnel.h"
#include "tunnel/pace.h"

namespace quillmar::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds LINK_LOOK{2000};
constexpr milliseconds RELAY_OFF_LOOK{30000};
constexpr milliseconds LONG_LIVED{60000};

Task<http::Response> serve_marked(std::shared_ptr<const http::Handler> inner, http::Request& request) {
  request.via_relay = true;
  request.peer.reset();
  co_return co_await (*inner)(request);
}

// Completes once it finds the relay switched off after a wake-up, and stops
// the attempt. `since` was taken before the supervisor last read the switch,
// so a switch-off in between is not lost.
Task<void> switch_off_watcher(shared::AppState& state, Notify::Ticket since, std::shared_ptr<AttemptStop> stop) {
  while (true) {
    co_await state.relay_changed.wait(since);
    // Taken before the read: a switch-off right after it wakes the next wait.
    since = state.relay_changed.ticket();
    if (!state.relay_enabled.load()) {
      stop->stop();
      co_return;
    }
  }
}

Task<void> supervise(std::shared_ptr<shared::AppState> state, std::shared_ptr<const http::Handler> router, Pace pace) {
  Backoff backoff;
  while (true) {
    std::shared_ptr<tessary::TessaryClient> client = state->client;
    if (!client || !shared::is_linked(*state)) {
      co_await sleep_for(pace(LINK_LOOK));
      continue;
    }
    Notify::Ticket since = state->relay_changed.ticket();
    if (!state->relay_enabled.load()) {
      co_await (state->relay_changed.wait(since) || sleep_for(pace(RELAY_OFF_LOOK)));
      continue;
    }

    const auto started = std::chrono::steady_clock::now();
    auto stop = std::make_shared<AttemptStop>();
    // Whichever completes first wins; the other is cancelled and awaited.
    std::variant<Status, std::monostate> outcome =
        co_await (open_relay_tunnel(state, client, *router, stop, pace) || switch_off_watcher(*state, since, stop));
    if (outcome.index() == 0) {
      const Status& ended = std::get<0>(outcome);
      if (ended) {
        log::info(log::TUNNEL, "relay tunnel closed");
      } else {
        log::warn(log::TUNNEL, "relay tunnel: " + ended.error().to_string());
      }
    } else {
      log::info(log::TUNNEL, "relay turned off; closed the tunnel");
      backoff.reset();
    }
    state->relay_connected.store(false);

    const bool lived_long = std::chrono::steady_clock::now() - started > pace(LONG_LIVED);
    co_await sleep_for(pace(backoff.next_pause(lived_long)));
  }
}

}  // namespace

http::Handler mark_via_relay(http::Handler inner) {
  auto shared = std::make_shared<const http::Handler>(std::move(inner));
  return [shared](http::Request& request) { return serve_marked(shared, request); };
}

Task<void> relay_supervisor(std::shared_ptr<shared::AppState> state, http::Handler relay_router) {
  auto router = std::make_shared<const http::Handler>(mark_via_relay(std::move(relay_router)));
  // The attempt and its watcher share this strand, so the watcher's stop
  // never runs beside the attempt's own steps.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, supervise(std::move(state), std::move(router), Pace::from_env()),
                          asio::use_awaitable);
}

}  // namespace quillmar::tunnel
