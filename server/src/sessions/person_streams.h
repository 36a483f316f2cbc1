// How many media streams each person holds open at once.
//
// A stream is held from the moment its request is known to be a person's
// (before its file is looked at) until its answer ends, over every
// connection, both protocols and the relay, so that one viewer can't take
// the server's descriptors or memory by opening streams that never finish.
// A household's players hold a few each (a browser seeking opens a new
// range request before the old one ends); the bound is far above that.
//
// Threads: any thread; one mutex, held for a map update.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmar::sessions {

inline constexpr size_t STREAMS_PER_PERSON = 32;

class PersonStreams;

// One stream a person holds; gives it back when destroyed. Move-only.
class StreamSlot {
 public:
  StreamSlot(StreamSlot&& other) noexcept;
  StreamSlot& operator=(StreamSlot&& other) noexcept;
  StreamSlot(const StreamSlot&) = delete;
  ~StreamSlot() { release(); }

 private:
  friend class PersonStreams;
  struct Counts;
  StreamSlot(std::shared_ptr<Counts> counts, int64_t user_id);
  void release();

  std::shared_ptr<Counts> counts_;  // shared: a slot may outlive its registry
  int64_t user_id_;
};

class PersonStreams {
 public:
  explicit PersonStreams(size_t limit = STREAMS_PER_PERSON);

  // The bound from now on; streams held past it stay until they end.
  void set_limit(size_t limit);
  size_t limit() const;

  // A slot for `user_id`, or nothing when that person holds the bound's
  // number of streams already.
  std::optional<StreamSlot> hold(int64_t user_id);

  // How many streams `user_id` holds now.
  size_t held(int64_t user_id) const;

 private:
  std::shared_ptr<StreamSlot::Counts> counts_;
};

}  // namespace quillmar::sessions
