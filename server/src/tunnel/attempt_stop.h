// Ends one tunnel attempt from outside before its HTTP/2 connection runs:
// the switch-off and the time limits close whatever the attempt is waiting
// on (the name lookup, the connection, the TLS handshake, the answer).
//
// Used only on the supervisor's strand, where the attempt and its watcher
// run; no lock. Once the HTTP/2 connection serves, the attempt ends through
// the cancellation of its task instead.
#pragma once

#include <functional>
#include <utility>

namespace quillmar::tunnel {

class AttemptStop {
 public:
  // Keeps a hook armed until destroyed.
  class [[nodiscard]] Armed {
   public:
    explicit Armed(AttemptStop* stop) : stop_(stop) {}
    Armed(Armed&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    Armed& operator=(Armed&&) = delete;
    ~Armed() { disarm(); }
    void disarm() {
      if (stop_) std::exchange(stop_, nullptr)->hook_ = nullptr;
    }

   private:
    AttemptStop* stop_;
  };

  AttemptStop() = default;
  AttemptStop(const AttemptStop&) = delete;
  AttemptStop& operator=(const AttemptStop&) = delete;

  // Runs the armed hook, once; the attempt checks `stopped` before each wait.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (auto hook = std::exchange(hook_, nullptr)) hook();
  }

  bool stopped() const { return stopped_; }

  // `hook` closes what the attempt is about to wait on.
  Armed arm(std::function<void()> hook) {
    hook_ = std::move(hook);
    return Armed(this);
  }

 private:
  bool stopped_ = false;
  std::function<void()> hook_;
};

}  // namespace quillmar::tunnel
