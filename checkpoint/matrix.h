#pragma once

#include <cstddef>
#include <vector>

namespace solvane {

// Dense row-major matrix: element (i, j) is data[i * cols + j].
// Holds exactly rows * cols elements.
template <typename T>
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<T> data;

  Matrix() = default;
  // Zero-filled rows x cols matrix. Throws std::overflow_error before
  // allocating when rows * cols does not fit in size_t.
  Matrix(std::size_t rows, std::size_t cols);
};

extern template struct Matrix<float>;
extern template struct Matrix<double>;

}  // namespace solvane
