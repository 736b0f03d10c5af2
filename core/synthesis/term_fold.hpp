#pragma once
// A post-order fold of a term with an explicit work list, so terms of any
// height the builders accept are safe on small thread stacks. The left side of
// a binary term is folded before its right side, and the two are joined only
// after both; the first leaf or join that gives no value ends the fold with it.
#include <utility>
#include <vector>

#include "formula/model.hpp"

namespace kv {

// `Wrapped` is std::optional<V> or Result<V>. `leaf` maps every node that is
// not a binary term (a call's arguments are not visited) to a Wrapped;
// `join` maps (operator, left value, right value) to a Wrapped.
template <class Wrapped, class Leaf, class Join>
Wrapped fold_term(const Expr& root, Leaf&& leaf, Join&& join) {
  using Value = typename Wrapped::value_type;
  struct Item {
    const Expr* e;
    bool up;
  };
  std::vector<Item> todo{{&root, false}};
  std::vector<Value> values;
  while (!todo.empty()) {
    const Item it = todo.back();
    todo.pop_back();
    const auto* b = it.e->template get_if<Expr::Binary>();
    if (b == nullptr) {
      Wrapped w = leaf(*it.e);
      if (!w) return w;
      values.push_back(std::move(*w));
      continue;
    }
    if (!it.up) {
      todo.push_back({it.e, true});
      todo.push_back({b->right.get(), false});
      todo.push_back({b->left.get(), false});
      continue;
    }
    Value r = std::move(values.back());
    values.pop_back();
    Value l = std::move(values.back());
    values.pop_back();
    Wrapped w = join(b->op, std::move(l), std::move(r));
    if (!w) return w;
    values.push_back(std::move(*w));
  }
  return Wrapped(std::move(values.back()));
}

}  // namespace kv
