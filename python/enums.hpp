/*
 * Describes each enum class exposed to Python as a traits struct holding its class name, docstring
 * and variant names. A value's numeric code is its index in variants, and callers look a name up
 * by casting the value to int, as SmoothConfig's repr does. Reordering or inserting a name
 * therefore changes which name every later value shows.
 */
#pragma once
// The module's enum classes. Variants are listed in value order.
#include "frame.hpp"

namespace kvpy {

struct TimeModeEnum {
  static constexpr const char* name = "TimeMode";
  static constexpr const char* doc = "How time between samples is read.";
  // Index 0 is Discrete and index 1 is Dense.
  static constexpr const char* variants[] = {"Discrete", "Dense"};
};
struct InterpolationEnum {
  static constexpr const char* name = "Interpolation";
  static constexpr const char* doc = "How a value between two samples is read off a dense-time trace.";
  static constexpr const char* variants[] = {"Linear", "ZeroOrderHold", "CubicSpline"};
};
struct IntervalMethodEnum {
  static constexpr const char* name = "IntervalMethod";
  static constexpr const char* doc = "The estimator a confidence interval is built with.";
  // Four estimators, with indices 0 to 3 in the order listed.
  static constexpr const char* variants[] = {"Wilson", "ClopperPearson", "Jeffreys", "AgrestiCoull"};
};
struct SprtVerdictEnum {
  static constexpr const char* name = "SprtVerdict";
  static constexpr const char* doc = "The verdict of a sequential probability ratio test.";
  // Inconclusive is index 2, after the two accepting verdicts.
  static constexpr const char* variants[] = {"AcceptH0", "AcceptH1", "Inconclusive"};
};
struct BayesVerdictEnum {
  static constexpr const char* name = "BayesVerdict";
  static constexpr const char* doc = "The verdict of a Bayesian sequential test.";
  static constexpr const char* variants[] = {"Holds", "Fails", "Inconclusive"};
};
struct NoiseInteractionEnum {
  static constexpr const char* name = "NoiseInteraction";
  static constexpr const char* doc = "How a noise draw combines with a sensor reading when lifting.";
  static constexpr const char* variants[] = {"Additive", "Multiplicative"};
};
struct SoftKindEnum {
  static constexpr const char* name = "SoftKind";
  static constexpr const char* doc = "The soft minimum and maximum kind used by the smooth interpreter.";
  // SmoothConfig's repr indexes this list directly, so it must follow kv::SoftKind's value order.
  static constexpr const char* variants[] = {"LogSumExp", "ArithmeticGeometricMean"};
};
struct BackendEnum {
  static constexpr const char* name = "Backend";
  static constexpr const char* doc = "The optimization backend the synthesizer uses.";
  // Auto is index 0, ahead of the three named backends.
  static constexpr const char* variants[] = {"Auto", "Gradient", "CmaEs", "Milp"};
};

}  // namespace kvpy
