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
  unsigned char* cut = nullptr;
  unsigned char* fault_from = nullptr;
  unsigned char* fault_to = nullptr;
  unsigned char* old_rest = nullptr;
  std::size_t old_rest_length = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (static_cast<std::size_t>(end_ - next_) < length) {
      void* fresh = map_pages(region_);
      if (fresh == nullptr) return nullptr;
      // The old region's rest is too short for this, and is unmapped (outside the lock).
      old_rest = next_;
      old_rest_length = static_cast<std::size_t>(end_ - next_);
      next_ = ready_ = static_cast<unsigned char*>(fresh);
      end_ = next_ + region_;
    }
    cut = next_;
    next_ += length;
    if (populate_ && ahead_ != 0 && next_ > ready_) {
      fault_from = ready_;
      fault_to = static_cast<std::size_t>(end_ - next_) > ahead_ ? next_ + ahead_ : end_;
      ready_ = fault_to;
    }
  }
  if (old_rest_length != 0) unmap(old_rest, old_rest_length);
  if (fault_to != nullptr) {
    before_waiting();
    // The pages are faulted in on first touch all the same where the kernel refuses.
    if (madvise(fault_from, static_cast<std::size_t>(fault_to - fault_from), MADV_POPULATE_WRITE) != 0 &&
        errno == EINVAL) {
      std::lock_guard<std::mutex> hold(lock_);
      populate_ = false;
    }
  }
  return cut;
}

void PageRegion::drain() noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  if (end_ != next_) unmap(next_, static_cast<std::size_t>(end_ - next_));
  next_ = ready_ = end_ = nullptr;
}

}  // namespace zelvora_impl
