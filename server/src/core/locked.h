// A value together with the blocking lock that guards it.
//
// The value can only be reached through a guard, and the guard holds the
// lock, so the lock can't be forgotten. These are blocking locks: take them
// for a few statements and never keep a guard across a co_await (a task would
// stall every thread that wants the lock, and could resume on another thread
// than the one that locked it).
#pragma once

#include <concepts>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quillmar {

// A value behind a std::mutex.
template <typename T>
class Locked {
 public:
  // clang-format 14 breaks a requires clause apart.
  // clang-format off
  Locked() requires std::default_initializable<T> = default;
  // clang-format on
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Locked;
    Guard(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // Blocks until the lock is free.
  [[nodiscard]] Guard lock() { return Guard(mu_, value_); }

 private:
  std::mutex mu_;
  T value_;
};

// A value behind a std::shared_mutex: many readers or one writer.
template <typename T>
class RwLocked {
 public:
  // clang-format 14 breaks a requires clause apart.
  // clang-format off
  RwLocked() requires std::default_initializable<T> = default;
  // clang-format on
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    ReadGuard(std::shared_mutex& mu, const T& value) : lock_(mu), value_(&value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    WriteGuard(std::shared_mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  [[nodiscard]] ReadGuard read() const { return ReadGuard(mu_, value_); }
  [[nodiscard]] WriteGuard write() { return WriteGuard(mu_, value_); }

 private:
  mutable std::shared_mutex mu_;
  T value_;
};

}  // namespace quillmar
