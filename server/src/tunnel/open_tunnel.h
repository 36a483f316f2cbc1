// One attempt at the relay tunnel: the upgrade request to the account
// service, then HTTP/2 as the server over the upgraded connection.
//
// The request goes to "{base}/servers/{server_id}/tunnel" over HTTPS (or
// plain HTTP for an http base), directly or through the proxy the proxy
// variables name, and is verified against the same roots as the JSON
// client. The connection, the proxy's CONNECT and the TLS handshake must be
// done within 15 s; the answer has no limit. After a 101 the same
// connection carries HTTP/2 with the relay as the client, served by the
// engine's HTTP/2 connection with a keep-alive PING after 25 s of silence
// and a 20 s limit on its acknowledgement.
//
// Runs on the supervisor's strand; the HTTP/2 connection and its request
// streams run on strands of their own.
#pragma once

#include <memory>

#include "core/error.h"
#include "core/task.h"
#include "http/message.h"
#include "tunnel/attempt_stop.h"
#include "tunnel/pace.h"

namespace quillmar::shared {
struct AppState;
}
namespace quillmar::tessary {
class TessaryClient;
}

namespace quillmar::tunnel {

// Success when the relay ended an open tunnel in an orderly way; otherwise
// "server isn't claimed yet", the transport's error ("error sending request
// for url ({url})" with its reason), the refusal ("Tessary answered {status}:
// {message}"), "Tessary didn't open the tunnel" for an answer from 200 to
// 299, or the HTTP/2 connection's error. Sets `relay_connected` once the
// tunnel is open and never clears it. Never throws. `stop` ends the attempt
// before the tunnel is open; cancelling the task ends it at any time.
Task<Status> open_relay_tunnel(std::shared_ptr<shared::AppState> state, std::shared_ptr<tessary::TessaryClient> client,
                               const http::Handler& router, std::shared_ptr<AttemptStop> stop, const Pace& pace);

}  // namespace quillmar::tunnel
