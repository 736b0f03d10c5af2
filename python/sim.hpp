#pragma once
// Lifting registries, simulation expressions, declarative models and
// stochastic systems. The sampling bindings borrow a registry or a system with
// `Class<...>::cast` and `Shared<...>`; a StochasticSystem is bound to the
// thread that made it, and `Shared` checks that thread.
#include <string>
#include <string_view>

#include "frame.hpp"
#include "stats/lifting.hpp"
#include "stats/sim.hpp"

namespace kvpy {

struct LiftingRegistryCls {
  using Value = kv::LiftingRegistry;
  static constexpr const char* name = "LiftingRegistry";
  static constexpr const char* doc = "LiftingRegistry()\n--\n\nThe per-variable noise models used to lift a trace.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(LiftingRegistryCls)
  static void define(TypeBuilder& b);
};

struct SimExprCls {
  using Value = kv::SimExpr;
  static constexpr const char* name = "SimExpr";
  static constexpr const char* doc = "A term in a declarative stochastic update.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(SimExprCls)
  static void define(TypeBuilder& b);
};

struct SimModelCls {
  using Value = kv::SimModel;
  static constexpr const char* name = "SimModel";
  static constexpr const char* doc =
      "SimModel(variables, dt, horizon, init, advance, noise)\n--\n\nA declarative stochastic model.";
  static constexpr ClassKind kind = ClassKind::Working;
  KV_CLASS_INFO(SimModelCls)
  static void define(TypeBuilder& b);
};

struct StochasticSystemCls {
  using Value = kv::StochasticSystem;
  static constexpr const char* name = "StochasticSystem";
  static constexpr const char* doc = "A stochastic system ready for sampling.";
  static constexpr ClassKind kind = ClassKind::Working;
  static constexpr const char* bound_path = "_kavrel::stats::StochasticSystem";
  KV_CLASS_INFO(StochasticSystemCls)
  static void define(TypeBuilder& b);
};

// "[\"speed\", \"temp\"]": names in the given order, each quoted with escapes.
template <class Names>
void append_name_list(std::string& out, const Names& names) {
  out += '[';
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    append_quoted(out, std::string_view(n));
    first = false;
  }
  out += ']';
}

}  // namespace kvpy
