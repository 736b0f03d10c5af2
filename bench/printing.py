"""Cost of printing a formula (str), which also decides whether the fully
parenthesised text reads back or the spare spelling is needed.

Cases: a typical formula (a few predicates under temporal operators), a parsed
conjunction of 200 predicates (its fully parenthesised text nests too deep, so
it prints in the spare form), a chain of 2000 conjuncts built in Python, and
deep nests of `not` on either side of the point where the spare form takes
over. Targets: about 1 us for the typical formula and about 0.03 ms for the
200-predicate conjunction, close to printing the text alone.

Run by hand: python bench/printing.py  (with the built module on PYTHONPATH)
"""
import _kavrel as kv
from _common import best

Formula, Expr = kv.Formula, kv.Expr


def built_chain(n):
    x = Expr.var("x")
    f = x > 0
    for k in range(n):
        f = f & (x > k)
    return f


def main():
    cases = [
        ("typical formula", Formula.parse(
            "always[0, 10]((speed < 30 and abs(accel) <= 2.5) implies eventually[0, 3](brake > 0.5))"), 20000),
        ("and of 200 predicates (parsed)", Formula.parse(" and ".join(f"x{i} > {i}" for i in range(200))), 500),
        ("and of 2000 predicates (built)", built_chain(2000), 20),
        ("not nested 50 deep (canonical text)", Formula.parse("not " * 50 + "x > 0"), 5000),
        ("not nested 51 deep (spare form)", Formula.parse("not " * 51 + "x > 0"), 5000),
        ("minus nested 85 deep (spare form)", Formula.parse("x > " + "-" * 85 + "1"), 5000),
    ]
    print(f"{'case':40s} {'us per str()':>14s} {'text bytes':>11s}")
    for name, f, number in cases:
        t = best(lambda: str(f), number=number, repeat=7)
        print(f"{name:40s} {t * 1e6:14.3f} {len(str(f)):11d}")


if __name__ == "__main__":
    main()
