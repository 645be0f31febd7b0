#include "tarnvale/common.hpp"

#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace tarnvale {

int max_threads() {
  int machine = omp_get_max_threads();
  if (const char* env = std::getenv("TARNVALE_NUM_THREADS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && v > 0) return static_cast<int>(v < machine ? v : machine);
  }
  return machine;
}

std::string format_bytes(long double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int u = 0;
  while (bytes >= 1024.0L && u < 6) { bytes /= 1024.0L; ++u; }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1Lf %s", bytes, units[u]);
  return buf;
}

void advise_huge_pages(void* ptr, std::size_t bytes) {
  const std::uintptr_t page = 4096;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(ptr) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(ptr) + bytes) & ~(page - 1);
  if (bytes >= (std::size_t(4) << 20) && end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // failure is harmless
}

void check_memory(long double bytes, const std::string& what) {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  long double physical = (pages > 0 && page > 0) ? static_cast<long double>(pages) * page : 0.0L;
  if (physical > 0 && bytes > physical) {
    throw MemoryLimitError(what + " needs " + format_bytes(bytes) + ", more than the machine's " +
                           format_bytes(physical) + " of memory");
  }
}

}  // namespace tarnvale
