/*
 * Builds and renders the core's single error type. Each named factory sets the Kind and fills only
 * the fields its message needs; the rest keep their defaults. `family` groups kinds for the Python
 * boundary, and `fmt` renders text from a per-kind template that reads those same fields. So a
 * factory and its template case must change together: a field the factory stores in `n1_` must be
 * the one the template prints as `n1_`. `display` is `fmt` into a fresh string, which `operator==`
 * in the header compares along with the kind.
 */
#include "error.hpp"

#include "util/display.hpp"

namespace kv {

using K = CoreError::Kind;

// `n1_` holds the line and `n2_` the column, printed in that order.
CoreError CoreError::parse(std::string message, std::uint64_t line, std::uint64_t column) {
  CoreError e(K::Parse);
  e.text_ = std::move(message);
  e.n1_ = line;
  e.n2_ = column;
  return e;
}
CoreError CoreError::missing_variable(std::string name) {
  CoreError e(K::MissingVariable);
  e.text_ = std::move(name);
  return e;
}
CoreError CoreError::division_by_zero(std::string expression) {
  CoreError e(K::DivisionByZero);
  e.text_ = std::move(expression);
  return e;
}
CoreError CoreError::unknown_function(std::string name, std::uint64_t argument_count) {
  CoreError e(K::UnknownFunction);
  e.text_ = std::move(name);
  e.n1_ = argument_count;
  return e;
}
// `n1_` is the expected count and `n2_` the count given; the template prints them in that order.
CoreError CoreError::arity(std::string name, std::uint64_t expected, std::uint64_t got) {
  CoreError e(K::Arity);
  e.text_ = std::move(name);
  e.n1_ = expected;
  e.n2_ = got;
  return e;
}
// `f1_` is the earlier time and `f2_` the offending one; the template prints `f2_` first.
CoreError CoreError::non_increasing_time(double previous, double time) {
  CoreError e(K::NonIncreasingTime);
  e.f1_ = previous;
  e.f2_ = time;
  return e;
}
// The subject goes into `word_`, not `text_`, because the template puts it inside its own
// sentence.
CoreError CoreError::non_finite(std::string what, double value) {
  CoreError e(K::NonFinite);
  e.word_ = std::move(what);
  e.f1_ = value;
  return e;
}
// `n1_` counts time points and `n2_` samples, but the template names the samples first.
CoreError CoreError::signal_length(std::string name, std::uint64_t times, std::uint64_t samples) {
  CoreError e(K::SignalLength);
  e.text_ = std::move(name);
  e.n1_ = times;
  e.n2_ = samples;
  return e;
}
CoreError CoreError::empty_trace() { return CoreError(K::EmptyTrace); }
CoreError CoreError::packed_length(std::uint64_t expected, std::uint64_t got) {
  CoreError e(K::PackedLength);
  e.n1_ = expected;
  e.n2_ = got;
  return e;
}
CoreError CoreError::probabilistic_robustness() { return CoreError(K::ProbabilisticRobustness); }
CoreError CoreError::unsupported(std::string what) {
  CoreError e(K::Unsupported);
  e.word_ = std::move(what);
  return e;
}
CoreError CoreError::invalid_noise_model(std::string message, std::string kind) {
  CoreError e(K::InvalidNoiseModel);
  e.text_ = std::move(message);
  e.word_ = std::move(kind);
  return e;
}
CoreError CoreError::needs_probabilistic() { return CoreError(K::NeedsProbabilistic); }
// `text_` is copied from the message before `error` is moved into `ingest_`; after the move the
// message may be empty. The template itself reads `ingest_.message`.
CoreError CoreError::ingest(IngestError error) {
  CoreError e(K::Ingest);
  e.text_ = error.message;
  e.ingest_ = std::move(error);
  return e;
}
CoreError CoreError::fit(std::string message, std::string kind) {
  CoreError e(K::Fit);
  e.text_ = std::move(message);
  e.word_ = std::move(kind);
  return e;
}
CoreError CoreError::invalid_config(std::string message, std::string what) {
  CoreError e(K::InvalidConfig);
  e.text_ = std::move(message);
  e.word_ = std::move(what);
  return e;
}
CoreError CoreError::splitting(std::string message, std::uint64_t particle, std::uint64_t level) {
  CoreError e(K::Splitting);
  e.text_ = std::move(message);
  e.n1_ = particle;
  e.n2_ = level;
  return e;
}
CoreError CoreError::gpu_transpile(std::string message) {
  CoreError e(K::GpuTranspile);
  e.text_ = std::move(message);
  return e;
}
CoreError CoreError::gpu_run(std::string message) {
  CoreError e(K::GpuRun);
  e.text_ = std::move(message);
  return e;
}
CoreError CoreError::interrupted() { return CoreError(K::Interrupted); }

// Only Parse maps to Family::Parse, and three kinds map to Semantic. Every other kind falls to
// Evaluation, including a kind added to the enum but not listed here.
CoreError::Family CoreError::family() const {
  switch (kind_) {
    case K::Parse: return Family::Parse;
    case K::MissingVariable:
    case K::Unsupported:
    case K::NeedsProbabilistic: return Family::Semantic;
    default: return Family::Evaluation;
  }
}

// Appends to `s` rather than replacing it, so a caller can prefix its own text. Each case returns
// right after writing.
void CoreError::fmt(std::string& s) const {
  switch (kind_) {
    case K::Parse:
      s += "parse error at line " + fmt_uint(n1_) + ", column " + fmt_uint(n2_) + ": " + text_;
      return;
    case K::MissingVariable:
      s += "no value available for variable `" + text_ + "`; add a signal named `" + text_ +
           "` to the trace, or include it in the streaming update";
      return;
    case K::DivisionByZero: s += "division by zero while evaluating `" + text_ + "`"; return;
    case K::UnknownFunction:
      s += "unknown function `" + text_ + "` applied to " + fmt_uint(n1_) +
           " argument(s); supported functions are abs, sqrt, exp, ln, log, sin, cos, tan, floor, ceil, min, max";
      return;
    case K::Arity:
      s += "function `" + text_ + "` takes " + fmt_uint(n1_) + " argument(s) but got " + fmt_uint(n2_);
      return;
    case K::NonIncreasingTime:
      s += "trace times must strictly increase, but time " + fmt_float(f2_) + " does not follow " + fmt_float(f1_);
      return;
    case K::NonFinite: s += "a trace " + word_ + " was not finite: " + fmt_float(f1_); return;
    case K::SignalLength:
      s += "signal `" + text_ + "` has " + fmt_uint(n2_) + " samples but the trace has " + fmt_uint(n1_) +
           " time points";
      return;
    case K::EmptyTrace:
      s += "cannot evaluate robustness over an empty trace; add at least one timed sample first";
      return;
    case K::PackedLength:
      s += "the packed update slice has " + fmt_uint(n2_) + " values but the formula needs " + fmt_uint(n1_);
      return;
    case K::ProbabilisticRobustness:
      s += "the probabilistic operator `P` needs statistical evaluation; deterministic robustness is undefined for it";
      return;
    case K::Unsupported: s += "unsupported: " + word_; return;
    case K::InvalidNoiseModel: s += "invalid " + word_ + " noise model: " + text_; return;
    case K::NeedsProbabilistic:
      s += "statistical checking needs a formula wrapped in the probabilistic operator `P`";
      return;
    case K::Ingest: s += "could not read trace: " + ingest_.message; return;
    case K::Fit: s += "could not fit a " + word_ + " model: " + text_; return;
    case K::InvalidConfig: s += "invalid " + word_ + " configuration: " + text_; return;
    case K::Splitting:
      s += "adaptive splitting failed at particle " + fmt_uint(n1_) + ", level " + fmt_uint(n2_) + ": " + text_;
      return;
    case K::GpuTranspile: s += "could not transpile to a GPU shader: " + text_; return;
    case K::GpuRun: s += "GPU run failed: " + text_; return;
    case K::Interrupted: s += "interrupted"; return;
  }
}

// Starts from an empty string, so the result is exactly the template text.
std::string CoreError::display() const {
  std::string s;
  fmt(s);
  return s;
}

}  // namespace kv
