#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace solvane {

// Either a value or an error message, never both: how engine construction
// reports failure without throwing.
template <typename Value>
class Result {
 public:
  static Result success(Value value) { return Result(std::move(value)); }
  static Result failure(std::string message) { return Result(Message{std::move(message)}); }

  bool has_value() const { return std::holds_alternative<Value>(state_); }
  // Moves the value out; only valid when has_value().
  Value take_value() && { return std::move(std::get<Value>(state_)); }
  // Throws std::runtime_error when the result holds a value.
  const std::string& error() const {
    if (has_value()) throw std::runtime_error("Result contains value");
    return std::get<Message>(state_).text;
  }

 private:
  struct Message {
    std::string text;
  };
  explicit Result(Value value) : state_(std::move(value)) {}
  explicit Result(Message message) : state_(std::move(message)) {}

  std::variant<Value, Message> state_;
};

}  // namespace solvane
