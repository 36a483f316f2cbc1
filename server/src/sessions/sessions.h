// The registry of live playback sessions, held by the shared state.
//
// One `Session` per live playback: who watches which item on which device,
// from where, how many bytes went out, where in the file the player is and an
// estimate of the playback position. The stream route registers every
// successful answer with `start_stream` and counts the answer's data through
// the `StreamGuard` it gets back; the session routes list sessions and stop
// them. A session is found by its stream key, so the many range requests of
// one playback land in one session. Memory only: a restart forgets every
// session and every stop.
//
// Threads: any thread may call any operation, many requests of one session
// at once. Locks: the `sessions` mutex before a session's own mutex (only
// `snapshot_sessions` holds both); the `stopped_streams` mutex is never held
// with another lock; no lock is held across a wait or with the database
// mutex. Counting data frames takes no lock at all: atomics only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "sessions/person_streams.h"

namespace quillmar::sessions {

// A session with nothing in flight is forgotten once it has been idle for
// longer than this many seconds.
inline constexpr int64_t IDLE_SECONDS = 120;

// A seek is a request whose start lies this many seconds or more away from
// the estimated position.
inline constexpr double SEEK_SECONDS = 30.0;

struct Session {
  // Guards the members down to `via_relay`.
  std::mutex mu;
  std::string id;  // the stream key
  std::string username;
  std::string title;
  std::string device;
  std::optional<std::string> address;  // replaced by every request that has one
  std::string method = "direct_play";
  int64_t user_id = 0;
  int64_t item_id = 0;
  int64_t started_at = 0;
  std::optional<double> duration_secs;
  std::optional<uint64_t> bitrate_bps;
  bool away = false;       // replaced by every request
  bool via_relay = false;  // replaced by every request

  // Fixed at creation: the item's size (a negative size counts as 0).
  uint64_t size_bytes = 0;

  // Answers whose body is still alive.
  std::atomic<uint64_t> in_flight{0};
  // Body bytes sent by all its answers.
  std::atomic<uint64_t> bytes_sent{0};
  // The first byte of the latest request, then the offset reached by the
  // latest data frame of any of its answers.
  std::atomic<uint64_t> head{0};
  // Where playback last started or jumped, and when.
  std::atomic<uint64_t> anchor_byte{0};
  std::atomic<int64_t> anchor_time{0};
  // Unix second of the last request or data frame.
  std::atomic<int64_t> last_active{0};
  // Set by the owner's stop; live answers end at their next frame.
  std::atomic<bool> stopped{false};
};

// The registry: two maps, each behind its own mutex, and the streams each
// person holds.
struct Sessions {
  // Stream key -> live session.
  std::mutex sessions_mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;  // guarded by sessions_mu

  // Stream key -> Unix second at which its stop expires.
  std::mutex stopped_streams_mu;
  std::map<std::string, int64_t> stopped_streams;  // guarded by stopped_streams_mu

  // Every stream from its person's check to its answer's end, by person.
  PersonStreams person_streams;
};

// What the stream route knows of a successful answer.
struct StreamRequest {
  std::optional<double> duration_secs;
  std::string username;
  std::string title;
  std::string user_agent;  // possibly empty
  std::optional<std::string> address;
  int64_t user_id = 0;
  int64_t item_id = 0;
  int64_t size_bytes = 0;
  uint64_t start = 0;  // the first byte asked for
  bool away = false;
  bool via_relay = false;
};

// A copy of one session at a given second.
struct SessionView {
  std::string id;
  int64_t user_id = 0;
  std::string username;
  int64_t item_id = 0;
  std::string title;
  std::string device;
  std::optional<std::string> address;
  bool away = false;
  bool via_relay = false;
  std::string method;
  int64_t started_at = 0;
  int64_t last_active = 0;
  bool sending = false;
  std::optional<double> position_secs;  // whole seconds
  std::optional<double> duration_secs;
  uint64_t bytes_sent = 0;
  std::optional<uint64_t> bitrate_bps;
};
inline auto json_record(json::Tag<SessionView>) {
  using V = SessionView;
  return json::record<V>("SessionView", json::field("id", &V::id), json::field("user_id", &V::user_id),
                         json::field("username", &V::username), json::field("item_id", &V::item_id),
                         json::field("title", &V::title), json::field("device", &V::device),
                         json::field("address", &V::address), json::field("away", &V::away),
                         json::field("via_relay", &V::via_relay), json::field("method", &V::method),
                         json::field("started_at", &V::started_at), json::field("last_active", &V::last_active),
                         json::field("sending", &V::sending), json::field("position_secs", &V::position_secs),
                         json::field("duration_secs", &V::duration_secs), json::field("bytes_sent", &V::bytes_sent),
                         json::field("bitrate_bps", &V::bitrate_bps));
}

// Counts one answer's body into its session while the body lives. Its
// destruction (the answer completed, failed, or the client went away) ends
// the answer's in-flight count. Move-only; used by one task at a time.
class StreamGuard {
 public:
  StreamGuard(std::shared_ptr<Session> session, uint64_t offset);
  StreamGuard(StreamGuard&& other) noexcept;
  StreamGuard& operator=(StreamGuard&&) = delete;
  StreamGuard(const StreamGuard&) = delete;
  ~StreamGuard();

  // Whether the owner stopped the session.
  bool stopped() const;
  // One data frame of `n` bytes went out: moves the offset and the session's
  // head, adds to its bytes sent and marks it active now.
  void count(uint64_t n);

  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  std::shared_ptr<Session> session_;
  uint64_t offset_;
};

// The stream key, 16 lowercase hex digits of SHA-256: over the ticket text
// when there is one, else over "{user id}\n{item id}\n{user agent}".
std::string stream_key(const std::optional<std::string>& ticket, int64_t user_id, int64_t item_id,
                       std::string_view user_agent);

struct Started {
  StreamGuard guard;
  bool is_new = false;
};

// Registers an answer of the stream `key` at `now`: finds or creates its
// session (after purging idle ones), takes the request's client facts,
// moves the position anchor on a seek and counts the answer in flight.
// Nothing when the key is found stopped after registering: a stop that
// raced with this request wins, and the answer must not go out.
std::optional<Started> start_stream(Sessions& registry, const std::string& key, const StreamRequest& request,
                                    int64_t now);

// A copy of `session` at `now`, with its position estimate.
SessionView session_view(Session& session, int64_t now);

// Every live session at `now`, idle ones purged first, in `session_order`.
std::vector<SessionView> snapshot_sessions(Sessions& registry, int64_t now);

// By `started_at`, then by `id` in byte order.
bool session_order(const SessionView& a, const SessionView& b);

// Whether `key` is blocked at `now`; forgets every stop that has expired.
bool is_stream_stopped(Sessions& registry, const std::string& key, int64_t now);

// Blocks `key` until `expiry`, then removes its session and marks it stopped;
// nothing (and nothing blocked) when no session has that key.
std::shared_ptr<Session> stop_stream(Sessions& registry, const std::string& key, int64_t expiry);

}  // namespace quillmar::sessions
