#pragma once

namespace solvane::python {

// The class names under which each element type appears in Python.
template <typename T>
struct Precision;

template <>
struct Precision<float> {
  static constexpr const char* kEngine = "Solvane32";
  static constexpr const char* kResult = "RouteResult32";
};

template <>
struct Precision<double> {
  static constexpr const char* kEngine = "Solvane64";
  static constexpr const char* kResult = "RouteResult64";
};

}  // namespace solvane::python
