/*
 * Tracks live playbacks by stream key and estimates how far each has played. start_stream finds or
 * creates the session and returns a guard, which feeds byte counts and the in-flight count into
 * the session's atomics until it is destroyed. session_view turns those atomics into a position,
 * which start_stream also uses to recognise seeks. stop_stream and start_stream rely on opposite
 * orders: a stop blocks the key before removing the session, while a start registers before
 * checking the block.
 */
#include "sessions/sessions.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/clock.h"
#include "sessions/device.h"

namespace quillmar::sessions {

namespace {

// Truncates toward zero, saturating at 0 below and at the largest value above.
uint64_t saturating_u64(double v) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first double too large for the cast, whose result would be undefined
  // from there on.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Where `byte` lies in a file of `size` bytes (not 0) lasting `duration`.
double seconds_at(uint64_t byte, uint64_t size, double duration) {
  // The cap keeps an offset past the end at the full duration. Byte 500 of 1000 in a 7200 second
  // file gives 3600.
  return std::min(static_cast<double>(byte) / static_cast<double>(size), 1.0) * duration;
}

// Caller holds registry.sessions_mu.
void purge_idle(Sessions& registry, int64_t now) {
  std::erase_if(registry.sessions, [now](const auto& entry) {
    const Session& s = *entry.second;
    // An answer in flight keeps its session however long it sends nothing. With none, 120 idle
    // seconds still keep it and 121 remove it.
    return s.in_flight.load() == 0 && now - s.last_active.load() > IDLE_SECONDS;
  });
}

std::shared_ptr<Session> new_session(const std::string& key, const StreamRequest& request, int64_t now) {
  auto s = std::make_shared<Session>();
  s->id = key;
  s->username = request.username;
  s->title = request.title;
  s->address = request.address;
  s->user_id = request.user_id;
  s->item_id = request.item_id;
  s->away = request.away;
  s->via_relay = request.via_relay;
  s->duration_secs = request.duration_secs;
  s->device = describe_device(request.user_agent);
  s->started_at = now;
  s->size_bytes = request.size_bytes < 0 ? 0 : static_cast<uint64_t>(request.size_bytes);
  // Without a positive duration the bitrate stays absent. For example, 1,000,000,000 bytes over
  // 4000 seconds give 2,000,000 bits per second.
  if (request.duration_secs && *request.duration_secs > 0) {
    s->bitrate_bps = saturating_u64(static_cast<double>(s->size_bytes) * 8.0 / *request.duration_secs);
  }
  s->head.store(request.start);
  s->anchor_byte.store(request.start);
  s->anchor_time.store(now);
  s->last_active.store(now);
  return s;
}

}  // namespace

StreamGuard::StreamGuard(std::shared_ptr<Session> session, uint64_t offset)
    : session_(std::move(session)), offset_(offset) {
  session_->in_flight.fetch_add(1);
}

// The move empties the other guard's session, so only one of the two destructors lowers the
// in-flight count. The emptied guard must not be asked to count or to report a stop.
StreamGuard::StreamGuard(StreamGuard&& other) noexcept : session_(std::move(other.session_)), offset_(other.offset_) {}

StreamGuard::~StreamGuard() {
  if (session_) session_->in_flight.fetch_sub(1);
}

bool StreamGuard::stopped() const { return session_->stopped.load(); }

void StreamGuard::count(uint64_t n) {
  offset_ += n;
  // Relaxed order is enough because no other data is published through these values; each is a
  // separate figure for display and idling.
  session_->bytes_sent.fetch_add(n, std::memory_order_relaxed);
  session_->head.store(offset_, std::memory_order_relaxed);
  session_->last_active.store(unix_now(), std::memory_order_relaxed);
}

std::string stream_key(const std::optional<std::string>& ticket, int64_t user_id, int64_t item_id,
                       std::string_view user_agent) {
  std::string text;
  if (ticket) {
    text = *ticket;
  } else {
    // The line breaks keep the ids apart: user 1 with item 23 and user 12 with item 3 would
    // otherwise produce the same text.
    text = std::to_string(user_id) + "\n" + std::to_string(item_id) + "\n" + std::string(user_agent);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 8; ++i) {
    key += HEX[digest[i] >> 4];
    key += HEX[digest[i] & 0xf];
  }
  return key;
}

std::optional<Started> start_stream(Sessions& registry, const std::string& key, const StreamRequest& request,
                                    int64_t now) {
  std::shared_ptr<Session> session;
  bool is_new = false;
  {
    // Lookup and insertion share one lock, so two simultaneous first requests for a key end up in
    // the same session.
    std::lock_guard lock(registry.sessions_mu);
    purge_idle(registry, now);
    auto it = registry.sessions.find(key);
    if (it != registry.sessions.end()) {
      session = it->second;
    } else {
      session = new_session(key, request, now);
      registry.sessions.emplace(key, session);
      is_new = true;
    }
  }
  {
    std::lock_guard lock(session->mu);
    session->away = request.away;
    session->via_relay = request.via_relay;
    if (request.address) session->address = request.address;
  }
  if (!is_new) {
    // Taken before the head moves below, because the position is capped by the head. It also comes
    // before the session's mutex is locked, since session_view locks that mutex itself.
    std::optional<double> position = session_view(*session, now).position_secs;
    std::optional<double> target;
    {
      std::lock_guard lock(session->mu);
      if (session->duration_secs && session->size_bytes != 0) {
        target = seconds_at(request.start, session->size_bytes, *session->duration_secs);
      }
    }
    // Take 1,000,000 bytes lasting 1000 seconds, with an estimated position of 100. A request at
    // byte 600,000 points to second 600 and moves the anchor; one at byte 120,000 points to 120,
    // only 20 away, and leaves it.
    if (position && target && std::fabs(*target - *position) > SEEK_SECONDS) {
      session->anchor_byte.store(request.start);
      session->anchor_time.store(now);
    }
  }
  session->head.store(request.start);
  session->last_active.store(now);
  Started started{StreamGuard(session, request.start), is_new};

  // A stop may have landed between the caller's check and the registration:
  // it blocked the key first, so looking again here can't miss it.
  // A session found here is being removed by that stop; one made here is
  // removed now. Either way no answer of it goes out.
  if (is_stream_stopped(registry, key, now)) {
    if (is_new) {
      std::lock_guard lock(registry.sessions_mu);
      auto it = registry.sessions.find(key);
      // The key may hold a different session by now, so only the one made here is removed.
      if (it != registry.sessions.end() && it->second == session) registry.sessions.erase(it);
    }
    return std::nullopt;
  }
  return started;
}

SessionView session_view(Session& session, int64_t now) {
  SessionView v;
  {
    std::lock_guard lock(session.mu);
    v.id = session.id;
    v.user_id = session.user_id;
    v.username = session.username;
    v.item_id = session.item_id;
    v.title = session.title;
    v.device = session.device;
    v.address = session.address;
    v.away = session.away;
    v.via_relay = session.via_relay;
    v.method = session.method;
    v.started_at = session.started_at;
    v.duration_secs = session.duration_secs;
    v.bitrate_bps = session.bitrate_bps;
  }
  // The atomics are read one by one while answers may still be counting, so the figures can come
  // from slightly different moments.
  v.bytes_sent = session.bytes_sent.load();
  v.last_active = session.last_active.load();
  v.sending = session.in_flight.load() != 0;
  const uint64_t anchor_byte = session.anchor_byte.load();
  const int64_t anchor_time = session.anchor_time.load();
  const uint64_t head = session.head.load();
  if (v.duration_secs && session.size_bytes != 0) {
    const double duration = *v.duration_secs;
    // A clock that went backwards counts as no time passed.
    const double since_anchor = std::max(static_cast<double>(now) - static_cast<double>(anchor_time), 0.0);
    const double estimate = since_anchor + seconds_at(anchor_byte, session.size_bytes, duration);
    // Playback can't be further than the bytes sent. Anchored at 0 for 100 seconds, a head worth
    // 500 seconds gives position 100, but one worth 80 gives 80.
    const double sent = seconds_at(head, session.size_bytes, duration);
    // fmin gives the other value when one is not a number.
    v.position_secs = std::round(std::fmin(estimate, sent));
  }
  return v;
}

bool session_order(const SessionView& a, const SessionView& b) {
  if (a.started_at != b.started_at) return a.started_at < b.started_at;
  return a.id < b.id;
}

std::vector<SessionView> snapshot_sessions(Sessions& registry, int64_t now) {
  std::vector<SessionView> views;
  std::lock_guard lock(registry.sessions_mu);
  purge_idle(registry, now);
  views.reserve(registry.sessions.size());
  for (auto& [key, session] : registry.sessions) views.push_back(session_view(*session, now));
  std::sort(views.begin(), views.end(), session_order);
  return views;
}

bool is_stream_stopped(Sessions& registry, const std::string& key, int64_t now) {
  std::lock_guard lock(registry.stopped_streams_mu);
  // A stop no longer counts in its expiry second itself: expiry 100 blocks at 99 but not at 100.
  std::erase_if(registry.stopped_streams, [now](const auto& entry) { return entry.second <= now; });
  return registry.stopped_streams.contains(key);
}

std::shared_ptr<Session> stop_stream(Sessions& registry, const std::string& key, int64_t expiry) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(registry.sessions_mu);
    auto it = registry.sessions.find(key);
    if (it == registry.sessions.end()) return nullptr;
    session = it->second;
  }
  // Block first, so that a request registering from now on finds the block
  // when it looks again (start_stream), then remove what is under the key.
  {
    std::lock_guard lock(registry.stopped_streams_mu);
    registry.stopped_streams.insert_or_assign(key, expiry);
  }
  std::shared_ptr<Session> current;
  {
    std::lock_guard lock(registry.sessions_mu);
    // Between the two locks the session may have been purged, or purged and replaced by a new one,
    // so the key is looked up again and a replacement is marked stopped too.
    auto it = registry.sessions.find(key);
    if (it != registry.sessions.end()) {
      current = std::move(it->second);
      registry.sessions.erase(it);
    }
  }
  if (current && current != session) current->stopped.store(true);
  // Of two stops racing for one session, the first to mark it answers.
  if (session->stopped.exchange(true)) return nullptr;
  return session;
}

}  // namespace quillmar::sessions
