#include "mappings.h"

#include <sys/mman.h>

#include <cerrno>

#include "work_clock.h"

namespace zelvora_impl {

void* map_pages(std::size_t length) noexcept {
  before_waiting();
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap(void* start, std::size_t length) noexcept {
  before_waiting();
  munmap(start, length);
}

void* PageRegion::take(std::size_t length) noexcept {
  if (length > most_) return map_pages(length);
  unsigned char* old_rest = nullptr;
  std::size_t old_rest_length = 0;
  unsigned char* cut = nullptr;
  {
    // The faulting in ahead is done under the lock too, so that no range it covers can be
    // unmapped, and mapped again by another, while it runs.
    std::lock_guard<std::mutex> hold(lock_);
    if (static_cast<std::size_t>(end_ - next_) < length) {
      void* fresh = map_pages(region_);
      if (fresh == nullptr) return nullptr;
      // The old region's rest is too short for this: unmapped once the lock is let go of.
      old_rest = next_;
      old_rest_length = static_cast<std::size_t>(end_ - next_);
      next_ = ready_ = static_cast<unsigned char*>(fresh);
      end_ = next_ + region_;
    }
    cut = next_;
    next_ += length;
    if (populate_ && ahead_ != 0 && next_ > ready_) {
      unsigned char* to = static_cast<std::size_t>(end_ - next_) > ahead_ ? next_ + ahead_ : end_;
      before_waiting();
      // Where the kernel refuses, each page is faulted in when it is first written, as before.
      if (madvise(ready_, static_cast<std::size_t>(to - ready_), MADV_POPULATE_WRITE) != 0 &&
          errno == EINVAL)
        populate_ = false;
      ready_ = to;
    }
  }
  if (old_rest_length != 0) unmap(old_rest, old_rest_length);
  return cut;
}

void PageRegion::drain() noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  if (end_ != next_) unmap(next_, static_cast<std::size_t>(end_ - next_));
  next_ = ready_ = end_ = nullptr;
}

}  // namespace zelvora_impl
