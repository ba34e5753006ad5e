#include "mappings.h"

#include <sys/mman.h>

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

}  // namespace zelvora_impl
