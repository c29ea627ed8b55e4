/*
 * Passes inputs from many posters to one reader through a ring guarded by one mutex. Posters fill
 * the slot after the last queued input, the reader empties the one at head_, and each side wakes
 * the other after unlocking. busy_ covers an input between Take and Done, so an empty queue alone
 * does not count as idle.
 */
#include "pet/inbox.h"

namespace cvl::pet {

PetInbox::PetInbox(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity), ring_(capacity_) {}

PetInbox::Offer PetInbox::TryPost(PetInput input) {
  {
    MutexLock l(mu_);
    if (closed_) return Offer::Closed;
    if (count_ == capacity_) return Offer::Full;
    // With capacity 4, head_ 3 and count_ 2, slots 3 and 0 are taken and the input goes to slot 1.
    ring_[(head_ + count_) % capacity_].emplace(std::move(input));
    ++count_;
  }
  notEmpty_.NotifyOne();
  return Offer::Taken;
}

bool PetInbox::PostWaiting(PetInput input) {
  {
    MutexLock l(mu_);
    notFull_.Wait(mu_,
                  [this]() NO_THREAD_SAFETY_ANALYSIS { return closed_ || count_ < capacity_; });
    if (closed_) return false;
    ring_[(head_ + count_) % capacity_].emplace(std::move(input));
    ++count_;
  }
  notEmpty_.NotifyOne();
  return true;
}

std::optional<PetInput> PetInbox::Take() {
  std::optional<PetInput> input;
  {
    MutexLock l(mu_);
    // Asking for the next input also ends the previous one, even without Done.
    busy_ = false;
    if (count_ == 0) idle_.NotifyAll();
    notEmpty_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return closed_ || count_ > 0; });
    if (closed_) return std::nullopt;
    input = std::move(ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    --count_;
    busy_ = true;
  }
  notFull_.NotifyOne();
  return input;
}

void PetInbox::Done() {
  MutexLock l(mu_);
  busy_ = false;
  if (count_ == 0) idle_.NotifyAll();
}

void PetInbox::Close() {
  {
    MutexLock l(mu_);
    closed_ = true;
    busy_ = false;
  }
  notEmpty_.NotifyAll();
  notFull_.NotifyAll();
  idle_.NotifyAll();
}

bool PetInbox::AwaitIdle(std::chrono::milliseconds patience) {
  MutexLock l(mu_);
  return idle_.WaitUntil(
      mu_, std::chrono::steady_clock::now() + patience,
      [this]() NO_THREAD_SAFETY_ANALYSIS { return closed_ || (count_ == 0 && !busy_); });
}

}  // namespace cvl::pet
