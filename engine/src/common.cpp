/*
 * Supplies shared runtime helpers: a thread count for parallel regions, human-readable byte sizes,
 * huge-page advice for large buffers, and a memory guard. A handler registered with pthread_atfork
 * at load time marks any child created by fork, and max_threads then returns 1 in that child.
 * available_memory combines the system's MemAvailable figure with the room left under RLIMIT_AS,
 * using 0 to mean unknown. check_memory relies on that value and throws MemoryLimitError only when
 * a known limit would be exceeded.
 */
#include "tarnvale/common.hpp"

#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

namespace tarnvale {

namespace {
// Set only in the child of a fork; relaxed ordering is enough because it is a standalone flag.
std::atomic<bool> forked_child{false};

void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library loads, before any parallel region can run.
const bool fork_handler_registered = [] { return pthread_atfork(nullptr, nullptr, mark_forked_child) == 0; }();
}  // namespace

bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

int max_threads() {
  (void)fork_handler_registered;
  if (in_forked_child()) return 1;
  int machine = omp_get_max_threads();
  // The variable's leading decimal integer is used only when it is positive, and it is capped at
  // the OpenMP maximum: "8x" on a 4-thread machine gives 4, while "0" or "abc" falls back to the
  // machine count.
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
  // Divides until the value is below 1024 or the unit is EiB, so 1536 gives "1.5 KiB".
  while (bytes >= 1024.0L && u < 6) { bytes /= 1024.0L; ++u; }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1Lf %s", bytes, units[u]);
  return buf;
}

void advise_huge_pages(void* ptr, std::size_t bytes) {
  const std::uintptr_t page = 4096;
  // Rounds begin up and end down to 4096-byte boundaries, so only whole pages inside the buffer
  // are advised.
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(ptr) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(ptr) + bytes) & ~(page - 1);
  if (bytes >= (std::size_t(4) << 20) && end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // failure is harmless
}

namespace {
// MemAvailable from /proc/meminfo (what can be allocated without swapping), else free pages.
long double system_available() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long double kib = 0;
  std::string unit;
  // Reads "key value unit" triples until MemAvailable is found; a missing file or key falls
  // through to sysconf.
  while (meminfo >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024.0L;
  const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  return (pages > 0 && page > 0) ? static_cast<long double>(pages) * page : 0.0L;
}

// Room left under the address-space limit, or 0 when there is none.
long double address_space_left() {
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0.0L;
  std::ifstream statm("/proc/self/statm");
  long double vm_pages = 0;
  if (!(statm >> vm_pages)) return 0.0L;
  const long double used = vm_pages * sysconf(_SC_PAGE_SIZE);
  const long double limit = static_cast<long double>(lim.rlim_cur);
  // Returns 1 rather than 0 when usage has reached the limit, so callers see a known, nearly full
  // space instead of "no limit".
  return limit > used ? limit - used : 1.0L;
}
}  // namespace

long double available_memory() {
  const long double system = system_available(), room = address_space_left();
  // Takes the smaller figure when both are known; returns 0 only when neither is.
  if (system > 0 && room > 0) return system < room ? system : room;
  return system > 0 ? system : room;
}

void check_memory(long double bytes, const std::string& what) {
  // Small requests are left to the allocator: reading /proc for each would cost more than they do.
  if (bytes < (64.0L * 1024 * 1024)) return;
  const long double available = available_memory();
  // An unknown amount (0) never throws.
  if (available > 0 && bytes > available) {
    throw MemoryLimitError(what + " needs " + format_bytes(bytes) + ", more than the " + format_bytes(available) +
                           " of memory available");
  }
}

}  // namespace tarnvale
