/*
 * Allocates dense matrix storage after checking its size, and instantiates the float and double
 * versions here.
 */
#include "checkpoint/matrix.h"

#include <limits>
#include <stdexcept>

namespace solvane {

template <typename T>
Matrix<T>::Matrix(std::size_t n_rows, std::size_t n_cols) : rows(n_rows), cols(n_cols) {
  // Division keeps the test itself from wrapping.
  if (n_cols != 0 && n_rows > std::numeric_limits<std::size_t>::max() / n_cols) {
    throw std::overflow_error("Matrix size overflow: rows * cols exceeds size_t max");
  }
  data.resize(n_rows * n_cols);
}

template struct Matrix<float>;
template struct Matrix<double>;

}  // namespace solvane
