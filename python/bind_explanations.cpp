/*
 * Lets Python see why an embedding is routed as it is: an explain method on each engine class
 * returns the cluster, the cost weight and the scored ranking. The result is a RouteExplanation of
 * the engine's precision, whose ranking holds ModelScore entries, a type both precisions share.
 * The engine does the scoring; the code here registers the result types, gives them a readable
 * representation and adds the method to engine classes that already exist.
 */
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "base/message.h"
#include "engine/model_scorer.h"
#include "engine/route_explanation.h"
#include "engine/solvane.h"
#include "python/array_argument.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace solvane::python {
namespace {

// The names and docstrings of each precision, one literal per line of help().
template <typename T>
struct ExplanationDocs;

// kName is both the registered class name and the name printed by explanation_repr.
// bind_explanation_pickling looks the class up under the same name written as a literal, so
// renaming it here alone makes that lookup fail at import.
template <>
struct ExplanationDocs<float> {
  static constexpr const char* kName = "RouteExplanation32";
  static constexpr const char* kClass =
      "Routing decision with the scores behind it, for float32 precision";
  static constexpr const char* kExplain =
      "Explain how an embedding is routed\n"
      "\n"
      "Args:\n"
      "    embedding: 1D numpy array of float32\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
      "    models: Optional list of model IDs to consider\n"
      "\n"
      "Returns:\n"
      "    RouteExplanation32 with the cluster, the cost weight and every eligible\n"
      "    model's score, in the order route() ranks them";
};

// Differs from the float specialization only in 32 becoming 64, so the two texts have to be edited
// together.
template <>
struct ExplanationDocs<double> {
  static constexpr const char* kName = "RouteExplanation64";
  static constexpr const char* kClass =
      "Routing decision with the scores behind it, for float64 precision";
  static constexpr const char* kExplain =
      "Explain how an embedding is routed\n"
      "\n"
      "Args:\n"
      "    embedding: 1D numpy array of float64\n"
      "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
      "    models: Optional list of model IDs to consider\n"
      "\n"
      "Returns:\n"
      "    RouteExplanation64 with the cluster, the cost weight and every eligible\n"
      "    model's score, in the order route() ranks them";
};

// Model ids are shown as stored, as in RouteResult's representation; the
// numbers in their shortest round-trip form.
std::string score_repr(const ModelScore& entry) {
  // The id is concatenated rather than placed in the format text, so braces in an id are not read
  // as placeholders.
  return "<ModelScore model='" + entry.model_id +
         format_message("' score={} error_rate={} normalized_cost={} cost_per_1m_tokens={}>",
                        entry.score, entry.error_rate, entry.normalized_cost,
                        entry.cost_per_1m_tokens);
}

template <typename T>
std::string explanation_repr(const RouteExplanation<T>& explanation) {
  // The front of the ranking is the selected model. With no eligible model the ranking is empty
  // and front() would be undefined, so the representation shows model='' instead.
  const std::string selected =
      explanation.ranking.empty() ? std::string() : explanation.ranking.front().model_id;
  // ranked counts the selected model too: with three eligible models it prints ranked=3, one
  // selected and two alternatives.
  return format_message("<{} model='", ExplanationDocs<T>::kName) + selected +
         format_message("' cluster={} distance={} cost_weight={} ranked={}>",
                        explanation.cluster_id, explanation.cluster_distance,
                        explanation.cost_weight, explanation.ranking.size());
}

// The fields are read-only and no constructor is bound, so instances come from explain or from
// unpickling. Reading `ranking` converts ModelScore entries, which needs that class to be
// registered as well.
template <typename T>
void bind_explanation(nb::module_& m) {
  using Explanation = RouteExplanation<T>;
  using Docs = ExplanationDocs<T>;

  nb::class_<Explanation>(m, Docs::kName, Docs::kClass)
      .def_ro("cluster_id", &Explanation::cluster_id, "Assigned cluster ID")
      .def_ro("cluster_distance", &Explanation::cluster_distance, "Distance to cluster center")
      .def_ro("cost_weight", &Explanation::cost_weight,
              "Weight of the normalized cost in every score (a float32 value)")
      // A new list of entries that refer into the explanation and keep it alive.
      .def_ro("ranking", &Explanation::ranking,
              "Eligible models, best first, in the order route() gives them:\n"
              "the first is the selected model, the others the alternatives")
      .def("__repr__", &explanation_repr<T>);
}

// Added to the engine class after its specified members.
template <typename T>
void bind_explain(nb::module_&) {
  using Engine = Solvane<T>;
  using Vector = ArrayArgument<T, 1>;
  // Attaches a method to a class registered elsewhere: the scope is the engine's Python type,
  // found by its C++ type, so bind_engines has to have run. is_method makes the first parameter
  // self.
  nb::cpp_function_def(
      [](const Engine& engine, const Vector& embedding, float cost_bias,
         const std::vector<std::string>& models) {
        // Checked first, because explain is given only a pointer and a length.
        embedding.require_readable("embedding");
        return engine.explain(embedding.data(), embedding.shape(0), cost_bias, models);
      },
      nb::scope(nb::type<Engine>()), nb::name("explain"), nb::is_method(), "embedding"_a,
      "cost_bias"_a = 0.5f, "models"_a = std::vector<std::string>(),
      ExplanationDocs<T>::kExplain);
}

}  // namespace

// Runs after bind_engines and before bind_explanation_pickling, which looks up ModelScore and both
// explanation classes by name.
void bind_explanations(nb::module_& m) {
  // Not a template, so it is registered once, outside the per-precision functions. The accuracy
  // field is not exposed here, though the pickled state carries it.
  nb::class_<ModelScore>(
      m, "ModelScore", "One model's entry in a ranking: its score and the values behind it")
      .def_ro("model_id", &ModelScore::model_id, "Model ID")
      .def_ro("score", &ModelScore::score,
              "Ranking key, lower is better: normalized_cost * cost_weight + error_rate,\n"
              "computed in float32")
      .def_ro("error_rate", &ModelScore::error_rate, "Error rate in the assigned cluster")
      .def_ro("normalized_cost", &ModelScore::normalized_cost,
              "Average cost scaled to [0, 1] over all models of the checkpoint")
      .def_ro("cost_per_1m_tokens", &ModelScore::cost_per_1m_tokens, "Average cost per 1M tokens")
      .def("__repr__", &score_repr);
  bind_explanation<float>(m);
  bind_explanation<double>(m);
  // These two extend the engine classes, while the two calls above create the explanation classes
  // that explain returns.
  bind_explain<float>(m);
  bind_explain<double>(m);
}

}  // namespace solvane::python
