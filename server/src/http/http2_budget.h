// What an HTTP/2 client may cost in frames that do no work.
//
// A frame that serves no stream (WINDOW_UPDATE, PRIORITY, SETTINGS, PING, a
// type the server doesn't know, DATA without payload or END_STREAM, a header
// fragment without header bytes) costs the server a little each, and some of
// them (unknown types, frames of closed streams) reach no callback of the
// session at all. So the bytes a client sends are walked here frame by frame
// before the session reads them, and the frames that do no work are counted
// against an allowance per window of time: a fixed part, which no real
// client comes near, and a part earned by the frames that serve a stream in
// either direction (a download's client answers its DATA with window
// updates). A connection past its allowance is ended.
//
// Threads: the connection's.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmar::http::h2 {

class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Frames that do no work allowed per window, before what served frames earn.
  static constexpr uint64_t FREE_IDLE_FRAMES = 1000;
  // Each frame that serves a stream allows this many more.
  static constexpr uint64_t IDLE_PER_SERVED = 4;
  static constexpr std::chrono::seconds WINDOW{10};

  // `preface`: the bytes before the first frame (the client's 24-byte
  // connection preface when the stream starts with it).
  explicit FrameBudget(size_t preface) : skip_(preface), window_start_(Clock::now()) {}

  // Walks `bytes`, which follow those walked before; false once the frames
  // that do no work pass the allowance (and from then on).
  bool take(std::span<const char> bytes, Clock::time_point now);
  // A frame the server sent that serves a stream (HEADERS, DATA).
  void sent_served() { ++served_; }

  // The current window's counts, for saying why a connection ended.
  uint64_t idle_frames() const { return idle_; }
  uint64_t served_frames() const { return served_; }

 private:
  void header_done();
  // Counts the frame whose header was read; its first payload byte (the pad
  // length of a padded frame) when `pad` is given.
  void classify(int pad);
  bool exceeded() const { return idle_ > FREE_IDLE_FRAMES + IDLE_PER_SERVED * served_; }

  size_t skip_;  // preface bytes still to pass over
  std::array<uint8_t, 9> header_{};
  size_t header_have_ = 0;
  uint32_t length_ = 0;
  uint8_t type_ = 0;
  uint8_t flags_ = 0;
  // The frame's payload bytes still to pass over.
  uint64_t payload_left_ = 0;
  // The frame is padded and its pad length (its first payload byte) is
  // still to come before it can be counted.
  bool wants_pad_ = false;
  Clock::time_point window_start_;
  uint64_t idle_ = 0;
  uint64_t served_ = 0;
  bool over_ = false;
};

}  // namespace quillmar::http::h2
