#pragma once

#include <cstdint>
#include <optional>

#include "distance/distance_metric.h"

namespace solvane {

// Table kinds and types of the capability-keyed table.
inline constexpr char kTableHamming = 'h';
inline constexpr char kTableJaccard = 'j';
inline constexpr std::uint32_t kTableBits = 2;
inline constexpr std::uint32_t kTableInt8 = 4;
inline constexpr std::uint32_t kTableFloat64 = 0x400;
inline constexpr std::uint32_t kTableFloat32 = 0x800;
inline constexpr std::uint32_t kTableFloat16 = 0x1000;
inline constexpr std::uint32_t kTableBFloat16 = 0x2000;

struct KernelMatch {
  TableKernel kernel = nullptr;
  std::int32_t capability = 0;
};

// A kernel of the capability table for (kind, type) whose capability bit is
// in `capabilities`, or none.
std::optional<KernelMatch> find_kernel(char table_kind, std::uint32_t table_type,
                                       std::uint32_t capabilities);

// A kernel of the portable table keyed by (metric code, scalar code), or null.
PortableKernel find_portable_kernel(char metric_kind, std::uint8_t scalar_kind);

}  // namespace solvane
