// Locking helpers: a re-entrant critical section and its scoped guards.
#pragma once

#include <memory>
#include <mutex>

namespace locker_space {

// A critical section: re-entrant for its owning thread. Spin counts are
// accepted for compatibility and ignored.
class c_aux_locker {
 public:
  c_aux_locker() = default;
  explicit c_aux_locker(unsigned /*spinCount*/) {}
  c_aux_locker(const c_aux_locker&) = delete;
  c_aux_locker& operator=(const c_aux_locker&) = delete;

  void lock() { section_.lock(); }
  void unlock() { section_.unlock(); }
  bool try_lock() { return section_.try_lock(); }
  std::recursive_mutex& section() { return section_; }

 private:
  std::recursive_mutex section_;
};

// Enters the locker on construction, leaves it on destruction.
template <class L>
class CScopedLock {
 public:
  explicit CScopedLock(L& locker) : locker_(locker) { locker_.lock(); }
  ~CScopedLock() { locker_.unlock(); }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;

 private:
  L& locker_;
};

// Leaves a held section on construction and enters it again on destruction,
// also when an exception passes.
class CScopedUnlock {
 public:
  explicit CScopedUnlock(std::recursive_mutex& section) : section_(section) { section_.unlock(); }
  ~CScopedUnlock() { section_.lock(); }
  CScopedUnlock(const CScopedUnlock&) = delete;
  CScopedUnlock& operator=(const CScopedUnlock&) = delete;

 private:
  std::recursive_mutex& section_;
};

}  // namespace locker_space

namespace vr_util {

// An object together with the locker that guards it.
template <class T, class L = locker_space::c_aux_locker>
class safethread_obj : public T {
 public:
  using T::T;
  L& locker() { return locker_; }

 private:
  L locker_;
};

// Holds a shared locker until the last copy of the handle is gone; keeps the
// locker alive even when its owner is destroyed first.
struct ScopedLockHandle {
  std::shared_ptr<locker_space::c_aux_locker> locker;
  std::shared_ptr<locker_space::CScopedLock<locker_space::c_aux_locker>> lock;
};

ScopedLockHandle makeScopedLock(const std::shared_ptr<locker_space::c_aux_locker>& locker);

}  // namespace vr_util
