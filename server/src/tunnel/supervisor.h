// The relay supervisor: the one task that keeps the relay tunnel open while
// the server has an account-service client, is linked and has the relay on.
//
// It runs one attempt at a time (open_tunnel.h), races each against the
// owner's switch-off, logs every outcome under quillmar_server::tunnel and
// paces reconnection with the back-off of pace.h. It meets the rest of the
// server only through the shared state: `client`, the link, `relay_enabled`
// and its wake-up `relay_changed`, and `relay_connected`, which it clears
// after every attempt.
//
// Threads: the supervisor and its attempt run on a strand of their own; the
// tunnel's HTTP/2 connection and each request on it run as tasks of their own.
#pragma once

#include <memory>

#include "core/task.h"
#include "http/message.h"

namespace quillmar::shared {
struct AppState;
}

namespace quillmar::tunnel {

// Runs for the life of the process and never returns. `relay_router` is the
// API alone; every request the tunnel hands it is marked as coming through
// the relay and carries no peer address.
Task<void> relay_supervisor(std::shared_ptr<shared::AppState> state, http::Handler relay_router);

// `inner` with every request marked `via_relay` and its peer address removed.
http::Handler mark_via_relay(http::Handler inner);

}  // namespace quillmar::tunnel
