#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/message.h"
#include "checkpoint/checkpoint.h"
#include "engine/model_scorer.h"
#include "engine/route_explanation.h"
#include "engine/route_result.h"
#include "engine/solvane.h"
#include "python/bindings.h"
#include "python/engine_building.h"
#include "python/precision.h"
#include "python/result_list.h"
#include "python/shared_route_result.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace solvane::python {
namespace {

// The first entry of every pickled state. A state whose layout differs (from
// another release of this module, or made by hand) carries another tag and is
// refused rather than misread.
constexpr std::int64_t kStateVersion = 1;

// Pickle support: a state of plain Python values, and the in-place rebuild
// from it (nanobind calls __setstate__ on an instance not yet constructed).
// A state that fails a check raises and leaves no object behind.
class StateReader {
 public:
  StateReader(const nb::handle& state, const char* class_name, std::size_t n_fields)
      : class_name_(class_name) {
    if (!nb::isinstance<nb::tuple>(state)) refuse_type("{} pickle state is not a tuple");
    state_ = nb::borrow<nb::tuple>(state);
    std::int64_t version = 0;
    if (state_.size() == 0 || !nb::isinstance<nb::int_>(state_[0]) ||
        !nb::try_cast(state_[0], version, false)) {
      refuse_value("{} pickle state has no version tag");
    }
    if (version != kStateVersion) {
      refuse_value("{} pickle state has version {}, this module reads version {}", version,
                   kStateVersion);
    }
    if (state_.size() != n_fields + 1) {
      refuse_value("{} pickle state has {} fields, expected {}", state_.size() - 1, n_fields);
    }
  }

  // Field `i` (from 1: 0 is the tag) as a `Value`, taken as it is: no
  // implicit conversion of another Python type.
  template <typename Value>
  Value field(std::size_t i) const {
    Value value{};
    if (!nb::try_cast(state_[i], value, false)) {
      refuse_type("{} pickle state field {} has the wrong type", i);
    }
    return value;
  }

  std::string bytes_field(std::size_t i) const {
    if (!nb::isinstance<nb::bytes>(state_[i])) {
      refuse_type("{} pickle state field {} is not bytes", i);
    }
    const auto data = nb::borrow<nb::bytes>(state_[i]);
    return std::string(data.c_str(), data.size());
  }

 private:
  // A state of the wrong kind or with a field of the wrong type: TypeError.
  // The first field of `text` receives the class name.
  template <typename... Args>
  [[noreturn]] void refuse_type(std::string_view text, const Args&... args) const {
    throw nb::type_error(format_message(text, class_name_, args...).c_str());
  }
  // A state of another version or length: ValueError.
  template <typename... Args>
  [[noreturn]] void refuse_value(std::string_view text, const Args&... args) const {
    throw nb::value_error(format_message(text, class_name_, args...).c_str());
  }

  const char* class_name_;
  nb::tuple state_;
};

nb::bytes as_bytes(const std::string& data) { return nb::bytes(data.data(), data.size()); }

// The state as the stub shows it: a tuple whose layout only this module reads.
using State = nb::typed<nb::tuple, nb::object, nb::ellipsis>;

// Adds the pickle pair to `cls`: `get_state(object)` returns the state tuple,
// `set_state(self, state)` constructs `self` in place from it.
template <typename GetState, typename SetState>
void def_pickle(nb::handle cls, GetState&& get_state, SetState&& set_state) {
  nb::cpp_function_def(std::forward<GetState>(get_state), nb::scope(cls), nb::name("__getstate__"),
                       nb::is_method());
  nb::cpp_function_def(std::forward<SetState>(set_state), nb::scope(cls), nb::name("__setstate__"),
                       nb::is_method(), "state"_a);
}

// A checkpoint travels as its MessagePack document, which keeps every field exactly.
void pickle_checkpoint(nb::module_& m) {
  nb::handle cls = m.attr("SolvaneCheckpoint");
  def_pickle(
      cls,
      [](const SolvaneCheckpoint& checkpoint) {
        return State(nb::make_tuple(kStateVersion, as_bytes(checkpoint.to_msgpack_bytes())));
      },
      [](SolvaneCheckpoint& self, const nb::handle& state) {
        const StateReader reader(state, "SolvaneCheckpoint", 1);
        new (&self) SolvaneCheckpoint(SolvaneCheckpoint::from_msgpack_bytes(reader.bytes_field(1)));
      });
}

// An engine travels as its checkpoint and is rebuilt on arrival, as
// from_checkpoint builds it (the centers are copied once, into the backend).
template <typename T>
void pickle_engine(nb::module_& m) {
  using Engine = Solvane<T>;
  nb::handle cls = m.attr(Precision<T>::kEngine);
  def_pickle(
      cls,
      [](const Engine& engine) {
        const std::string packed = engine.checkpoint().to_msgpack_bytes();
        return State(nb::make_tuple(kStateVersion, as_bytes(packed)));
      },
      [](Engine& self, const nb::handle& state) {
        const StateReader reader(state, Precision<T>::kEngine, 1);
        new (&self) Engine(
            build_engine<T>(SolvaneCheckpoint::from_msgpack_bytes(reader.bytes_field(1))));
      });
}

// The distance travels as a Python float, which holds a float32 or a float64
// exactly; the ids travel as str, each result with its own copies.
template <typename T>
void pickle_route_result(nb::module_& m) {
  using Shared = SharedRouteResult<T>;
  nb::handle cls = m.attr(Precision<T>::kResult);
  def_pickle(
      cls,
      [](const Shared& result) {
        return State(nb::make_tuple(kStateVersion, result.selected_model(),
                                    alternatives_list(result), result.cluster_id(),
                                    static_cast<double>(result.cluster_distance())));
      },
      [](Shared& self, const nb::handle& state) {
        const StateReader reader(state, Precision<T>::kResult, 4);
        RouteResult<T> result;
        result.selected_model = reader.field<std::string>(1);
        result.alternatives = reader.field<std::vector<std::string>>(2);
        result.cluster_id = reader.field<std::int32_t>(3);
        result.cluster_distance = static_cast<T>(reader.field<double>(4));
        new (&self) Shared(std::move(result));
      });
}

// Every field travels as a Python value that holds it exactly (float32 numbers
// widen to Python floats without rounding).
void pickle_model_score(nb::module_& m) {
  def_pickle(
      m.attr("ModelScore"),
      [](const ModelScore& entry) {
        return State(nb::make_tuple(kStateVersion, entry.model_id, entry.score, entry.error_rate,
                                    entry.accuracy, entry.cost_per_1m_tokens,
                                    entry.normalized_cost));
      },
      [](ModelScore& self, const nb::handle& state) {
        const StateReader reader(state, "ModelScore", 6);
        ModelScore entry;
        entry.model_id = reader.field<std::string>(1);
        entry.score = static_cast<float>(reader.field<double>(2));
        entry.error_rate = static_cast<float>(reader.field<double>(3));
        entry.accuracy = static_cast<float>(reader.field<double>(4));
        entry.cost_per_1m_tokens = static_cast<float>(reader.field<double>(5));
        entry.normalized_cost = static_cast<float>(reader.field<double>(6));
        new (&self) ModelScore(std::move(entry));
      });
}

// The ranking travels as ModelScore objects, each pickled by its own state.
template <typename T>
void pickle_explanation(nb::module_& m, const char* class_name) {
  using Explanation = RouteExplanation<T>;
  def_pickle(
      m.attr(class_name),
      [](const Explanation& explanation) {
        return State(nb::make_tuple(kStateVersion, explanation.cluster_id,
                                    static_cast<double>(explanation.cluster_distance),
                                    static_cast<double>(explanation.cost_weight),
                                    explanation.ranking));
      },
      [class_name](Explanation& self, const nb::handle& state) {
        const StateReader reader(state, class_name, 4);
        Explanation explanation;
        explanation.cluster_id = reader.field<std::int32_t>(1);
        explanation.cluster_distance = static_cast<T>(reader.field<double>(2));
        explanation.cost_weight = static_cast<float>(reader.field<double>(3));
        explanation.ranking = reader.field<std::vector<ModelScore>>(4);
        new (&self) Explanation(std::move(explanation));
      });
}

}  // namespace

void bind_explanation_pickling(nb::module_& m) {
  pickle_model_score(m);
  pickle_explanation<float>(m, "RouteExplanation32");
  pickle_explanation<double>(m, "RouteExplanation64");
}

void bind_pickling(nb::module_& m) {
  pickle_checkpoint(m);
  pickle_engine<float>(m);
  pickle_engine<double>(m);
  pickle_route_result<float>(m);
  pickle_route_result<double>(m);
}

}  // namespace solvane::python
