#pragma once

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/types.h"
#include "core/zantho_exception.h"

namespace zantho {

// Dense row-major two-dimensional array: element (row, col) at row * ncols + col.
// A matrix either owns its 64-byte aligned buffer (freed on destruction) or is a view into a
// buffer owned elsewhere. Views copy freely; an owning matrix only moves, so a buffer can
// never be freed twice.
template <typename T>
class matrix {
 public:
  index_t ncols = 0;
  index_t nrows = 0;
  T* elements = nullptr;
  bool owner = false;

  matrix() = default;
  // A view (owner false) or an adopted buffer from alloc (owner true).
  matrix(index_t columns, index_t rows, T* data, bool owns = false)
      : ncols(columns), nrows(rows), elements(data), owner(owns) {}

  // An owning matrix of nrows x ncols elements, zero-filled.
  static matrix zeros(index_t nrows, index_t ncols) {
    const index_t n = checked_mul(nrows, ncols, "matrix size");
    T* p = alloc(n);
    std::memset(static_cast<void*>(p), 0, n * sizeof(T));
    return matrix(ncols, nrows, p, true);
  }

  matrix(const matrix& other) : ncols(other.ncols), nrows(other.nrows), elements(other.elements) {
    ZANTHO_ASSERT(!other.owner);
  }
  matrix& operator=(const matrix& other) {
    ZANTHO_ASSERT(!other.owner);
    if (this != &other) {
      release();
      ncols = other.ncols;
      nrows = other.nrows;
      elements = other.elements;
    }
    return *this;
  }
  matrix(matrix&& other) noexcept
      : ncols(other.ncols), nrows(other.nrows), elements(other.elements), owner(other.owner) {
    other.forget();
  }
  matrix& operator=(matrix&& other) noexcept {
    if (this != &other) {
      release();
      ncols = other.ncols;
      nrows = other.nrows;
      elements = other.elements;
      owner = other.owner;
      other.forget();
    }
    return *this;
  }
  ~matrix() { release(); }

  // A non-owning view of the same elements.
  matrix view() const { return matrix(ncols, nrows, elements, false); }

  // An uninitialised buffer of n elements aligned to 64 bytes.
  static T* alloc(index_t n) {
    const index_t bytes = checked_mul(n == 0 ? 1 : n, sizeof(T), "buffer size");
    void* p = nullptr;
    if (posix_memalign(&p, buffer_alignment, bytes) != 0 || p == nullptr)
      throw zantho_exception("memory allocation failed");
    return static_cast<T*>(p);
  }

  index_t nelements() const { return ncols * nrows; }

  T& operator()(index_t row, index_t col) {
    ZANTHO_ASSERT(row < nrows);
    ZANTHO_ASSERT(col < ncols);
    return elements[row * ncols + col];
  }
  const T& operator()(index_t row, index_t col) const {
    ZANTHO_ASSERT(row < nrows);
    ZANTHO_ASSERT(col < ncols);
    return elements[row * ncols + col];
  }
  T& operator[](index_t i) {
    ZANTHO_ASSERT(i < nrows * ncols);
    return elements[i];
  }
  const T& operator[](index_t i) const {
    ZANTHO_ASSERT(i < nrows * ncols);
    return elements[i];
  }

  // Copies the elements of a matrix of the same shape into this matrix's buffer.
  void assignElements(const matrix& rhs) {
    ZANTHO_ASSERT((ncols == rhs.ncols) && (nrows == rhs.nrows));
    std::memcpy(static_cast<void*>(elements), rhs.elements, nelements() * sizeof(T));
  }

 private:
  void release() {
    if (owner) std::free(elements);
    forget();
  }
  void forget() {
    ncols = nrows = 0;
    elements = nullptr;
    owner = false;
  }
};

// Half-open interval [first, last). Empty when first >= last (a range {0, 0} is empty).
template <typename T>
struct range {
  T first = 0;
  T last = 0;
  bool empty() const { return first >= last; }
  T size() const { return empty() ? T(0) : T(last - first); }
  bool operator==(const range& other) const { return first == other.first && last == other.last; }
  bool operator!=(const range& other) const { return !(*this == other); }
};

// The matrices of one object, indexed [slice][mode].
template <typename T = complex_t>
using slice_list = std::vector<std::vector<matrix<T>>>;

}  // namespace zantho
