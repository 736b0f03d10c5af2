#pragma once
// Helpers shared by the C++ unit tests.
#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "formula/parser.hpp"
#include "signal/trace.hpp"

namespace kvtest {

// Runs `body` on a thread with a stack of `bytes`: deep trees must not be
// walked by recursion.
inline void on_small_stack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A formula that must parse; a failure is reported and a placeholder returned.
inline kv::Formula parse_ok(std::string_view text) {
  auto f = kv::parse_formula(text);
  if (!f) ADD_FAILURE() << "parse of `" << text << "` failed: " << f.error().display();
  return f ? std::move(*f) : kv::Formula::make_predicate(kv::Expr(), kv::Comparison::Less, kv::Expr());
}

struct Column {
  const char* name;
  std::vector<double> values;
};

inline kv::Trace make_trace(std::vector<double> times, std::vector<Column> columns) {
  auto t = kv::Trace::make(std::move(times));
  EXPECT_TRUE(t.has_value());
  for (auto& c : columns) EXPECT_TRUE(t->insert_signal(c.name, std::move(c.values)).has_value());
  return std::move(*t);
}

}  // namespace kvtest
