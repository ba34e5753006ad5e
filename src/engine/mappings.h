// Pages the library maps for itself (compiles' arenas and large blocks, searches' match stacks)
// and a pool of them kept for the next to ask, so that work which needs a mapping every time does
// not make and unmake one every time.
#ifndef ZELVORA_MAPPINGS_H
#define ZELVORA_MAPPINGS_H

#include <unistd.h>

#include <cstddef>
#include <mutex>

namespace zelvora_impl {

inline const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Fresh zeroed pages, or null. Both this and unmap() first tell the work clock that the thread
// may wait in the kernel (work_clock.h).
void* map_pages(std::size_t length) noexcept;
void unmap(void* start, std::size_t length) noexcept;

// Pages for mappings of up to `most` bytes, cut one after the other from a larger mapping of
// `region` bytes, so that work which maps many short-lived blocks makes one system call for many
// of them (each mmap() and munmap() holds the process's memory map locked, which every other
// thread's page faults wait for) and adds no mapping of its own to the kernel's count. The pages
// ahead of the last one cut, up to `ahead` bytes, are faulted in in one call
// (MADV_POPULATE_WRITE, on kernels that have it), where each page would otherwise fault alone.
// What is cut is the caller's, to unmap or pool as a mapping of its own; the region's rest, not
// yet cut, is charged to nobody: at most `ahead` bytes of it are resident.
class PageRegion {
 public:
  PageRegion(std::size_t region, std::size_t most, std::size_t ahead) noexcept
      : region_(region), most_(most), ahead_(ahead) {}

  // Fresh zeroed pages of `length` bytes (a multiple of the page), or null.
  void* take(std::size_t length) noexcept;
  // Unmaps what is not yet cut.
  void drain() noexcept;

 private:
  const std::size_t region_, most_, ahead_;
  std::mutex lock_;
  unsigned char* next_ = nullptr;   // the first byte not cut
  unsigned char* ready_ = nullptr;  // the first byte not faulted in ahead
  unsigned char* end_ = nullptr;
  bool populate_ = true;  // the kernel takes MADV_POPULATE_WRITE
};

constexpr unsigned kPoolClasses = 10;
// Mappings given back lately, of lengths `first` << i for i below kPoolClasses, kept for the next
// to ask for one of the same length (on any thread), so that work that needs one every time does
// not map and unmap it, and fault its pages in again, every time. Up to `cap` bytes are kept
// charged to nobody. A pool given a `spare` keeps more, up to `most`, each byte past `cap`
// charged through spare.charge (a mapping it refuses is let go of) and uncharged when the pool
// lets go of it; trim() unmaps everything past `cap`.
class MappingPool {
 public:
  struct Spare {
    bool (*charge)(std::size_t bytes) noexcept;
    void (*uncharge)(std::size_t bytes) noexcept;
  };

  constexpr MappingPool(std::size_t first, std::size_t cap) noexcept
      : first_(first), cap_(cap), most_(cap), spare_{nullptr, nullptr} {}
  constexpr MappingPool(std::size_t first, std::size_t cap, std::size_t most, Spare spare) noexcept
      : first_(first), cap_(cap), most_(most), spare_(spare) {}

  // A kept mapping of `length` bytes, or null.
  void* take(std::size_t length) noexcept {
    const unsigned i = index(length);
    if (i == kPoolClasses) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    Free* f = heads_[i];
    if (f == nullptr) return nullptr;
    heads_[i] = f->next;
    bytes_ -= length;
    settle();
    return f;
  }

  // The largest mapping kept, its length in `length`; null if there is none.
  void* take_largest(std::size_t& length) noexcept {
    std::lock_guard<std::mutex> hold(lock_);
    for (unsigned i = kPoolClasses; i-- > 0;) {
      if (Free* f = heads_[i]) {
        heads_[i] = f->next;
        length = first_ << i;
        bytes_ -= length;
        settle();
        return f;
      }
    }
    return nullptr;
  }

  // Keeps the mapping, or unmaps it when it is of no kept length. A full pool makes room by
  // letting go of mappings of other lengths, the largest first: what work asks for changes (a
  // few large compiles fill the pool with chunks that short ones never take), and a pool that
  // kept the old lengths would make every later mapping fresh.
  void give(void* start, std::size_t length) noexcept {
    const unsigned i = index(length);
    if (i == kPoolClasses || length > most_) {
      unmap(start, length);
      return;
    }
    Free* dropped = nullptr;
    bool kept = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      dropped = drop_to(most_ - length, i, nullptr);
      bool fits = bytes_ + length <= most_;
      const std::size_t past = bytes_ + length > cap_ ? bytes_ + length - cap_ : 0;
      if (fits && past > charged_) {
        if (spare_.charge(past - charged_)) {
          charged_ = past;
        } else {
          // The bound has no room for more: the mapping is kept within `cap`, if at all.
          dropped = drop_to(cap_ > length ? cap_ - length : 0, i, dropped);
          settle();
          fits = bytes_ + length <= cap_;
        }
      }
      if (fits) {
        auto* f = static_cast<Free*>(start);
        f->next = heads_[i];
        heads_[i] = f;
        bytes_ += length;
        kept = true;
      }
      settle();
    }
    unmap_all(dropped);
    if (!kept) unmap(start, length);
  }

  // Lets go of what is kept past `cap`; returns its bytes.
  std::size_t trim() noexcept {
    Free* dropped = nullptr;
    std::size_t before = 0, after = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      before = bytes_;
      dropped = drop_to(cap_, kPoolClasses, nullptr);
      settle();
      after = bytes_;
    }
    unmap_all(dropped);
    return before - after;
  }

  void drain() noexcept {
    Free* dropped = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      dropped = drop_to(0, kPoolClasses, nullptr);
      settle();
    }
    unmap_all(dropped);
  }

  // What the pool keeps, and what of it is charged through its spare.
  std::size_t bytes() noexcept {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
  }
  std::size_t charged() noexcept {
    std::lock_guard<std::mutex> hold(lock_);
    return charged_;
  }

 private:
  struct Free {
    Free* next;
    std::size_t length;  // while it is being let go of
  };
  unsigned index(std::size_t length) const noexcept {
    unsigned i = 0;
    while (i < kPoolClasses && (first_ << i) != length) ++i;
    return i;
  }
  // Under the lock: takes mappings of lengths other than the `spared` one off the lists, the
  // largest first, until the pool keeps at most `room` bytes, and returns them before `dropped`.
  Free* drop_to(std::size_t room, unsigned spared, Free* dropped) noexcept {
    for (unsigned j = kPoolClasses; bytes_ > room && j-- > 0;) {
      while (j != spared && bytes_ > room && heads_[j] != nullptr) {
        Free* f = heads_[j];
        heads_[j] = f->next;
        bytes_ -= first_ << j;
        f->length = first_ << j;
        f->next = dropped;
        dropped = f;
      }
    }
    return dropped;
  }
  // Under the lock: gives back the charge of what is no longer kept past `cap`.
  void settle() noexcept {
    const std::size_t past = bytes_ > cap_ ? bytes_ - cap_ : 0;
    if (past < charged_) {
      spare_.uncharge(charged_ - past);
      charged_ = past;
    }
  }
  static void unmap_all(Free* f) noexcept {
    while (f != nullptr) {
      Free* next = f->next;
      unmap(f, f->length);
      f = next;
    }
  }
  const std::size_t first_;
  const std::size_t cap_, most_;
  const Spare spare_;
  std::mutex lock_;
  Free* heads_[kPoolClasses] = {};
  std::size_t bytes_ = 0;
  std::size_t charged_ = 0;  // of what is kept past cap_
};

}  // namespace zelvora_impl

#endif
