/*
 * Exercises the cluster backend through its interface alone: make one, load centers, then ask
 * assign for the nearest. The typed suite runs its cases for float and for double, with centers
 * given as flat arrays of rows. Expected distances are Euclidean, not squared, and small
 * whole-number inputs let them be compared exactly. The last case is for double alone, since it
 * needs squared distances that float cannot tell apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "backend/cluster_backend.h"

namespace solvane {
namespace {

template <typename T>
std::unique_ptr<IClusterBackendT<T>> loaded(const std::vector<T>& centers, std::int32_t n,
                                            std::int32_t dim) {
  // centers must hold n * dim values, since only its pointer is passed on.
  auto backend = make_cluster_backend<T>();
  backend->load_centers(centers.data(), n, dim);
  return backend;
}

template <typename T>
class ClusterBackend : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ClusterBackend, Precisions);

TYPED_TEST(ClusterBackend, EmptyBackendFindsNoCluster) {
  using T = TypeParam;
  const std::vector<T> embedding = {1, 2};
  const auto fresh = make_cluster_backend<T>();
  // Loading zero centers has to behave like never loading: id -1 with distance 0.
  const auto loaded_empty = loaded<T>({}, 0, 2);
  for (const auto* backend : {fresh.get(), loaded_empty.get()}) {
    const ClusterAssignment<T> a = backend->assign(embedding.data());
    EXPECT_EQ(a.cluster_id, -1);
    EXPECT_EQ(a.distance, T(0));
    EXPECT_EQ(backend->n_clusters(), 0);
  }
}

TYPED_TEST(ClusterBackend, FindsTheNearestCenter) {
  using T = TypeParam;
  // Four centers in 2-D; the embedding equals center 3.
  const std::vector<T> centers = {10, 10, -10, 5, 7, -7, 3, 4};
  auto backend = loaded<T>(centers, 4, 2);
  // near_one is 1 away from center 1 at (-10, 5); the origin is sqrt(9 + 16) = 5 from center 3.
  const std::vector<T> at_three = {3, 4}, near_one = {-9, 5}, origin = {0, 0};
  EXPECT_EQ(backend->assign(at_three.data()).cluster_id, 3);
  EXPECT_EQ(backend->assign(at_three.data()).distance, T(0));
  EXPECT_EQ(backend->assign(near_one.data()).cluster_id, 1);
  EXPECT_EQ(backend->assign(near_one.data()).distance, T(1));
  EXPECT_EQ(backend->assign(origin.data()).distance, T(5));

  auto single = loaded<T>({T(3), T(4)}, 1, 2);
  EXPECT_EQ(single->assign(origin.data()).cluster_id, 0);
  EXPECT_EQ(single->assign(origin.data()).distance, T(5));
}

TYPED_TEST(ClusterBackend, TiesGoToTheLowestIndex) {
  using T = TypeParam;
  // Centers 1 and 2 are both 1 from the origin and center 0 is 5 away, so the answer 1 rules out
  // both a default of 0 and the last tie winning.
  const std::vector<T> centers = {5, 0, 1, 0, -1, 0};
  auto backend = loaded<T>(centers, 3, 2);
  const std::vector<T> origin = {0, 0};
  EXPECT_EQ(backend->assign(origin.data()).cluster_id, 1);
}

TYPED_TEST(ClusterBackend, NanOrHugeDistancesFindNoCluster) {
  using T = TypeParam;
  const std::vector<T> centers = {1, 2, 3, 4};
  auto backend = loaded<T>(centers, 2, 2);
  const std::vector<T> with_nan = {std::numeric_limits<T>::quiet_NaN(), 0};
  // Comparisons with NaN are false, so no center replaces the starting squared distance, the
  // type's maximum, and its root is returned.
  const ClusterAssignment<T> a = backend->assign(with_nan.data());
  EXPECT_EQ(a.cluster_id, -1);
  EXPECT_EQ(a.distance, std::sqrt(std::numeric_limits<T>::max()));

  // An infinite squared distance never beats the starting value either.
  const std::vector<T> far = {std::numeric_limits<T>::infinity(), 0};
  EXPECT_EQ(backend->assign(far.data()).cluster_id, -1);
}

TYPED_TEST(ClusterBackend, ReportsItsShape) {
  using T = TypeParam;
  const std::vector<T> centers(10 * 384, T(0.5));
  auto backend = loaded<T>(centers, 10, 384);
  EXPECT_EQ(backend->n_clusters(), 10);
  EXPECT_EQ(backend->dim(), 384);
  EXPECT_FALSE(backend->is_accelerated());
}

TYPED_TEST(ClusterBackend, KeepsItsOwnCopyOfTheCenters) {
  using T = TypeParam;
  std::vector<T> centers = {0, 0, 9, 9};
  auto backend = loaded<T>(centers, 2, 2);
  // Swaps the two centers in the caller's buffer; a backend still reading it would answer 1.
  centers.assign({9, 9, 0, 0});
  const std::vector<T> origin = {0, 0};
  EXPECT_EQ(backend->assign(origin.data()).cluster_id, 0);
}

TEST(ClusterBackendFloat64, DistancesTieAfterRoundingToFloat32) {
  // Squared distances 1 + 1e-12 and 1 differ in float64 but not in float32.
  const std::vector<double> centers = {std::sqrt(1.0 + 1e-12), 1.0};
  // Center 1 is truly nearer, but both squared distances round to 1.0f, so the tie goes to index 0
  // and the distance is exactly 1.0.
  auto backend = loaded<double>(centers, 2, 1);
  const double origin[] = {0.0};
  const ClusterAssignment<double> a = backend->assign(origin);
  EXPECT_EQ(a.cluster_id, 0);
  EXPECT_EQ(a.distance, 1.0);
}

}  // namespace
}  // namespace solvane
