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
// not map and unmap it, and fault its pages in again, every time. What a pool holds is charged to
// nobody; it is never more than its `cap`.
class MappingPool {
 public:
  MappingPool(std::size_t first, std::size_t cap) noexcept : first_(first), cap_(cap) {}

  // A kept mapping of `length` bytes, or null.
  void* take(std::size_t length) noexcept {
    const unsigned i = index(length);
    if (i == kPoolClasses) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    Free* f = heads_[i];
    if (f == nullptr) return nullptr;
    heads_[i] = f->next;
    bytes_ -= length;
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
    if (i == kPoolClasses || length > cap_) {
      unmap(start, length);
      return;
    }
    Free* dropped = nullptr;
    bool kept = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (unsigned j = kPoolClasses; bytes_ + length > cap_ && j-- > 0;) {
        while (j != i && bytes_ + length > cap_ && heads_[j] != nullptr) {
          Free* f = heads_[j];
          heads_[j] = f->next;
          bytes_ -= first_ << j;
          f->length = first_ << j;
          f->next = dropped;
          dropped = f;
        }
      }
      if (bytes_ + length <= cap_) {
        auto* f = static_cast<Free*>(start);
        f->next = heads_[i];
        heads_[i] = f;
        bytes_ += length;
        kept = true;
      }
    }
    while (dropped != nullptr) {
      Free* next = dropped->next;
      unmap(dropped, dropped->length);
      dropped = next;
    }
    if (!kept) unmap(start, length);
  }

  void drain() noexcept {
    std::lock_guard<std::mutex> hold(lock_);
    for (unsigned i = 0; i < kPoolClasses; ++i) {
      while (Free* f = heads_[i]) {
        heads_[i] = f->next;
        unmap(f, first_ << i);
      }
    }
    bytes_ = 0;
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
  const std::size_t first_;
  const std::size_t cap_;
  std::mutex lock_;
  Free* heads_[kPoolClasses] = {};
  std::size_t bytes_ = 0;
};

}  // namespace zelvora_impl

#endif
