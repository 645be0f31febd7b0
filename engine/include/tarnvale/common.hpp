// Shared types, errors, memory and threading policy of the engine.
//
// Qubit order: amplitude index i holds qubit q in bit (n - 1 - q), so qubit 0 is
// the most significant bit. Writing i in binary with n digits therefore gives the
// bitstring with qubit 0 leftmost, the order the library uses everywhere; no
// conversion is needed at the boundary. Qiskit orders the other way round.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace tarnvale {

using cplx = std::complex<double>;
using index_t = std::uint64_t;

// Maps to ValueError in Python.
using ValueError = std::invalid_argument;

// Maps to MemoryError in Python; the message names the size that did not fit.
struct MemoryLimitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Largest register any dense routine accepts; beyond this sizes overflow 64 bits.
inline constexpr int kMaxQubits = 40;

// Largest MATRIX gate, in qubits (its matrix has 4^k entries).
inline constexpr int kMaxMatrixQubits = 12;

// Work below this many amplitudes (or rows) stays on one thread: below it a parallel
// region's start and barrier cost more than the pass itself, worst on a busy machine.
inline constexpr index_t kParallelThreshold = index_t(1) << 17;

// Threads to use: TARNVALE_NUM_THREADS when set and positive, else OpenMP's default.
// In a process forked from one that has run the engine, always 1: GNU OpenMP's thread
// pool does not survive fork, and a child that asked it for a team would wait forever
// for threads that exist only in the parent. Every parallel region of the engine takes
// its thread count from here (or from threads_for), so a child runs serially and completes.
int max_threads();

// Whether this process is a fork child (set by a pthread_atfork handler).
bool in_forked_child();

// Threads for a loop of `work` items.
inline int threads_for(index_t work) { return work >= kParallelThreshold ? max_threads() : 1; }

// Runs body(part, begin, end) for each of `parts` contiguous, nearly equal ranges of
// [0, count), asking for `parts` threads. OpenMP may grant fewer (a thread limit, dynamic
// teams, a nested region): state kept per part, never per thread, and combined in part
// order gives the same result, bit for bit, whatever team runs the loop.
inline std::int64_t part_begin(std::int64_t count, int parts, int part) {
  const std::int64_t step = count / parts, extra = count % parts;
  return part * step + (part < extra ? part : extra);
}

template <class Body>
void for_each_part(std::int64_t count, int parts, Body&& body) {
#pragma omp parallel for schedule(static) num_threads(parts) if (parts > 1)
  for (int p = 0; p < parts; ++p) body(p, part_begin(count, parts, p), part_begin(count, parts, p + 1));
}

// Throws MemoryLimitError when `bytes` exceeds the memory available now (the kernel's
// MemAvailable, and the address-space limit when one is set). Callers count the buffers
// the result will need next (probabilities, a copy for numpy) into `bytes`.
void check_memory(long double bytes, const std::string& what);

// Bytes the process may still allocate, as far as the machine tells: the smaller of the
// kernel's MemAvailable and the room left under RLIMIT_AS. 0 when unknown.
long double available_memory();

// Catches the first exception thrown inside a parallel region (an exception escaping an
// OpenMP region calls std::terminate) so it can be rethrown once the region has ended.
class ErrorTrap {
 public:
  template <class F>
  void run(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
  }
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

std::string format_bytes(long double bytes);

// Asks the kernel for huge pages under a large buffer (fewer TLB misses per pass); only a hint.
void advise_huge_pages(void* ptr, std::size_t bytes);

inline constexpr index_t dim_of(int n_qubits) { return index_t(1) << n_qubits; }

// Bit of qubit q in an n-qubit index.
inline constexpr index_t qubit_bit(int n_qubits, int q) { return index_t(1) << (n_qubits - 1 - q); }

// 64-byte aligned, uninitialised buffer that can hand its memory to another owner.
template <class T>
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t count, const std::string& what = "buffer") : size_(count) {
    long double bytes = static_cast<long double>(count) * sizeof(T);
    check_memory(bytes, what);
    const std::size_t align = count * sizeof(T) >= (std::size_t(4) << 20) ? (std::size_t(2) << 20) : 64;
    std::size_t rounded = ((count * sizeof(T) + align - 1) / align) * align;
    if (rounded == 0) rounded = align;
    data_ = static_cast<T*>(std::aligned_alloc(align, rounded));
    if (!data_) throw MemoryLimitError(what + " of " + format_bytes(bytes) + " could not be allocated");
    advise_huge_pages(data_, rounded);
  }
  AlignedBuffer(AlignedBuffer&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; o.size_ = 0; }
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) { std::free(data_); data_ = o.data_; size_ = o.size_; o.data_ = nullptr; o.size_ = 0; }
    return *this;
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  // Gives up ownership; free the pointer with std::free.
  T* release() { T* p = data_; data_ = nullptr; size_ = 0; return p; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarnvale
