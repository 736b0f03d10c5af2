/*
 * Checks the library's text output and error values: the two float formatters, the message
 * templates and families of CoreError, the checks that trace construction and signal insertion
 * apply, the InternalFault exception, and the memory-size helpers. Each test builds a value and
 * compares its displayed string or flags with an exact expectation. A change to the wording of any
 * error template therefore shows up here as a failed string match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "error.hpp"
#include "signal/trace.hpp"
#include "util/display.hpp"
#include "util/memory.hpp"

using kv::CoreError;

// fmt_float writes plain positional decimals with the shortest digits that identify the double. In
// these cases it uses no exponent: 1e21 prints as 22 digits, and 0.1 prints as "0.1" rather than
// its longer binary expansion. NaN, infinity and negative zero get fixed spellings.
TEST(Display, FloatPositionalShortest) {
  EXPECT_EQ(kv::fmt_float(1.0), "1");
  EXPECT_EQ(kv::fmt_float(0.5), "0.5");
  EXPECT_EQ(kv::fmt_float(-2.25), "-2.25");
  EXPECT_EQ(kv::fmt_float(1e21), "1000000000000000000000");
  EXPECT_EQ(kv::fmt_float(1e-7), "0.0000001");
  EXPECT_EQ(kv::fmt_float(-0.0), "-0");
  EXPECT_EQ(kv::fmt_float(std::nan("")), "NaN");
  EXPECT_EQ(kv::fmt_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(kv::fmt_float(0.1), "0.1");
  EXPECT_EQ(kv::fmt_float(0.0), "0");
  EXPECT_EQ(kv::fmt_float(1e23), "100000000000000000000000");
  EXPECT_EQ(kv::fmt_float(6.02e23), "602000000000000000000000");
  EXPECT_EQ(kv::fmt_float(123.456), "123.456");
  EXPECT_EQ(kv::fmt_float(-1.5e-300).substr(0, 8), "-0.00000");
  // The smallest subnormal, written positionally, is "0." followed by 323 zeros and a final 5,
  // which gives 2 + 323 + 1 = 326 characters.
  EXPECT_EQ(kv::fmt_float(5e-324).size(), 2 + 323 + 1);
  // The largest finite double prints as its 17 significant digits followed by zeros, so only the
  // leading digits are compared.
  EXPECT_EQ(kv::fmt_float(1.7976931348623157e308).substr(0, 17), "17976931348623157");
}

// fmt_float_debug switches to exponent form for 1e-5 and 1e16 but stays positional for 0.0001 and
// 123.25. It also keeps ".0" on whole numbers, so they still read as floats.
TEST(Display, FloatDebug) {
  EXPECT_EQ(kv::fmt_float_debug(1.0), "1.0");
  EXPECT_EQ(kv::fmt_float_debug(0.0), "0.0");
  EXPECT_EQ(kv::fmt_float_debug(1e-5), "1e-5");
  EXPECT_EQ(kv::fmt_float_debug(1e16), "1e16");
  EXPECT_EQ(kv::fmt_float_debug(1.5e-7), "1.5e-7");
  EXPECT_EQ(kv::fmt_float_debug(0.0001), "0.0001");
  EXPECT_EQ(kv::fmt_float_debug(123.25), "123.25");
  EXPECT_EQ(kv::fmt_float_debug(-std::numeric_limits<double>::infinity()), "-inf");
}

// Each factory fills a fixed sentence. Numbers inside it go through the positional formatter,
// which is why time 1.0 appears as "1". The last three checks look only at the family each error
// belongs to.
TEST(CoreErrorDisplay, Templates) {
  EXPECT_EQ(CoreError::non_increasing_time(1.0, 0.5).display(),
            "trace times must strictly increase, but time 0.5 does not follow 1");
  EXPECT_EQ(CoreError::non_finite("value", std::nan("")).display(), "a trace value was not finite: NaN");
  EXPECT_EQ(CoreError::arity("min", 2, 1).display(), "function `min` takes 2 argument(s) but got 1");
  EXPECT_EQ(CoreError::signal_length("x", 4, 3).display(), "signal `x` has 3 samples but the trace has 4 time points");
  EXPECT_EQ(CoreError::parse("oops", 2, 7).display(), "parse error at line 2, column 7: oops");
  EXPECT_EQ(CoreError::packed_length(3, 2).display(), "the packed update slice has 2 values but the formula needs 3");
  // ingest takes a three-field brace initialiser, and only the first field, the message, appears
  // in the displayed text.
  EXPECT_EQ(CoreError::ingest({"bad", 3, "f.csv"}).display(), "could not read trace: bad");
  EXPECT_EQ(CoreError::splitting("m", 4, 5).display(), "adaptive splitting failed at particle 4, level 5: m");
  EXPECT_EQ(CoreError::unsupported("x").family(), CoreError::Family::Semantic);
  EXPECT_EQ(CoreError::needs_probabilistic().family(), CoreError::Family::Semantic);
  EXPECT_EQ(CoreError::empty_trace().family(), CoreError::Family::Evaluation);
}

// Trace::make rejects time lists that do not strictly increase and lists that hold non-finite
// values. -0.0 followed by 0.0 is refused because the two are equal as numbers.
TEST(TraceCore, Validation) {
  EXPECT_EQ(kv::Trace::make({0, 1, 1}).error().display(),
            "trace times must strictly increase, but time 1 does not follow 1");
  // The NaN at the second position is what gets reported, not the later drop to -5.
  EXPECT_EQ(kv::Trace::make({0, std::nan(""), -5}).error().display(), "a trace time was not finite: NaN");
  EXPECT_FALSE(kv::Trace::make({-0.0, 0.0}).has_value());
  auto t = kv::Trace::make({0, 1, 2}).value();
  EXPECT_EQ(t.insert_signal("x", {1, 2}).error().display(), "signal `x` has 2 samples but the trace has 3 time points");
  double inf = std::numeric_limits<double>::infinity();
  // Of inf and NaN, the message names inf, which is the first non-finite sample.
  EXPECT_EQ(t.insert_signal("x", {1, inf, std::nan("")}).error().display(), "a trace value was not finite: inf");
  // variables() returns names in byte order. Uppercase "B" therefore comes before every lowercase
  // name, and "a10" comes before "a2" because characters are compared one by one, not as numbers.
  for (const char* n : {"b", "B", "a10", "a2"}) ASSERT_TRUE(t.insert_signal(n, {1, 2, 3}));
  EXPECT_EQ(t.variables(), (std::vector<std::string>{"B", "a10", "a2", "b"}));
  // Inserting a name that already exists succeeds and replaces its samples, so the count stays at
  // four.
  ASSERT_TRUE(t.insert_signal("b", {4, 5, 6}));
  EXPECT_EQ((*t.signal("b"))[0], 4);
  EXPECT_EQ(t.variables().size(), 4u);
}

// A fault's text is kept whole, NUL characters included, through copies;
// what() ends at the first NUL.
TEST(InternalFault, KeepsTheWholeText) {
  using namespace std::string_literals;
  // The s suffix makes the embedded NUL part of a 9-character string; a plain char literal would
  // stop at it.
  const std::string text = "a\0b fault"s;
  try {
    throw kv::InternalFault(text);
  } catch (const kv::InternalFault& e) {
    // The exception is copied inside the catch block, so the check also covers the copy
    // constructor.
    const kv::InternalFault copy = e;
    EXPECT_EQ(copy.text(), text);
    EXPECT_EQ(e.text().size(), 9u);
    EXPECT_STREQ(e.what(), "a");
  }
  EXPECT_EQ(kv::InternalFault("plain").text(), "plain");
}

namespace {

// A refusal of a size that memory cannot hold travels as a std::bad_alloc and
// keeps its text.
TEST(MemoryRefusal, IsABadAllocThatSaysWhat) {
  try {
    throw kv::MemoryRefusal("particle count 9 is too large");
  } catch (const std::bad_alloc& e) {
    // Catching by std::bad_alloc shows that MemoryRefusal derives from it, and what() returns the
    // given text unchanged.
    EXPECT_STREQ(e.what(), "particle count 9 is too large");
  }
}

TEST(MemoryRefusal, FitsInMemoryRefusesOverflowAndAbsurdSizes) {
  // fits_in_memory accepts zero elements, and 2^20 elements of 8 bytes.
  EXPECT_TRUE(kv::fits_in_memory(0, 8));
  EXPECT_TRUE(kv::fits_in_memory(std::uint64_t{1} << 20, 8));
  // Both refused products overflow 64 bits: UINT64_MAX times 2, and 2^62 times 8, which is 2^65.
  EXPECT_FALSE(kv::fits_in_memory(UINT64_MAX, 2));
  EXPECT_FALSE(kv::fits_in_memory(std::uint64_t{1} << 62, 8));
  // The physical memory size is checked only against a floor of 2^23 bytes.
  EXPECT_GE(kv::physical_memory_bytes(), std::uint64_t{1} << 23);
}

}  // namespace
