#pragma once
// The one error type of the core. Every fallible core operation returns
// Result<T>: its value or a CoreError. Core code never throws for an expected
// failure; only std::bad_alloc and true internal faults escape as exceptions.
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv {

// The error of every trace reader. Only `message` is shown to users.
struct IngestError {
  std::string message;
  std::optional<std::uint64_t> row;
  std::optional<std::string> path;
};

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    Parse,
    MissingVariable,
    DivisionByZero,
    UnknownFunction,
    Arity,
    NonIncreasingTime,
    NonFinite,
    SignalLength,
    EmptyTrace,
    PackedLength,
    ProbabilisticRobustness,
    Unsupported,
    InvalidNoiseModel,
    NeedsProbabilistic,
    Ingest,
    Fit,
    InvalidConfig,
    Splitting,
    GpuTranspile,
    GpuRun,
    Interrupted,
  };

  // The exception class a variant maps to at the Python boundary.
  enum class Family : std::uint8_t { Parse, Semantic, Evaluation };

  static CoreError parse(std::string message, std::uint64_t line, std::uint64_t column);
  static CoreError missing_variable(std::string name);
  static CoreError division_by_zero(std::string expression);
  static CoreError unknown_function(std::string name, std::uint64_t argument_count);
  static CoreError arity(std::string name, std::uint64_t expected, std::uint64_t got);
  static CoreError non_increasing_time(double previous, double time);
  static CoreError non_finite(std::string what, double value);
  static CoreError signal_length(std::string name, std::uint64_t times, std::uint64_t samples);
  static CoreError empty_trace();
  static CoreError packed_length(std::uint64_t expected, std::uint64_t got);
  static CoreError probabilistic_robustness();
  static CoreError unsupported(std::string what);
  static CoreError invalid_noise_model(std::string message, std::string kind);
  static CoreError needs_probabilistic();
  static CoreError ingest(IngestError error);
  static CoreError fit(std::string message, std::string kind);
  static CoreError invalid_config(std::string message, std::string what);
  static CoreError splitting(std::string message, std::uint64_t particle, std::uint64_t level);
  static CoreError gpu_transpile(std::string message);
  static CoreError gpu_run(std::string message);
  // A call stopped from outside (util/interrupt); the caller that asked for
  // the stop reports it in its own way.
  static CoreError interrupted();

  Kind kind() const { return kind_; }
  Family family() const;

  // Writes the display text by the variant's template.
  void fmt(std::string& sink) const;
  std::string display() const;

  // Fields, by variant (see the factories for which are used):
  // text: message / name / expression; word: context word (kind, what);
  // n1, n2: sizes in factory argument order; f1, f2: floats in factory order.
  const std::string& text() const { return text_; }
  const std::string& word() const { return word_; }
  std::uint64_t n1() const { return n1_; }
  std::uint64_t n2() const { return n2_; }
  double f1() const { return f1_; }
  double f2() const { return f2_; }
  const IngestError& ingest_error() const { return ingest_; }

  bool operator==(const CoreError& o) const { return display() == o.display() && kind_ == o.kind_; }

 private:
  explicit CoreError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::string word_;
  std::uint64_t n1_ = 0, n2_ = 0;
  double f1_ = 0.0, f2_ = 0.0;
  IngestError ingest_;
};

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

// A violated internal invariant. The Python call boundary turns it into the
// fault exception instead of ending the process.
class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(std::string_view text)
      : std::runtime_error(std::string(text)), text_(std::make_shared<const std::string>(text)) {}
  // The whole text, NUL characters included; what() ends at the first. Held
  // shared so that copying the exception cannot throw.
  std::string_view text() const noexcept { return *text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// A size refused before anything is reserved because it cannot be held in
// memory. It is a std::bad_alloc, as the allocator's own refusal would be, but
// says what is too large: the Python boundary raises MemoryError with its text.
class MemoryRefusal : public std::bad_alloc {
 public:
  explicit MemoryRefusal(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}
  const char* what() const noexcept override { return text_->c_str(); }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace kv
