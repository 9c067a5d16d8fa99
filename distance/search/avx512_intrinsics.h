#pragma once

// <immintrin.h> for the AVX-512 variant sources. GCC 12.2's AVX-512 header
// initialises its "undefined" registers from themselves and then flags that
// with its own uninitialised-use warnings.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
