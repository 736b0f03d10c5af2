#pragma once
// MATLAB Level 5 MAT-files: every top-level numeric array becomes a column.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "signal/trace.hpp"

namespace kv {

enum class MatClass : std::uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Single, Double };

// One numeric array as the file holds it. The real part is already widened to
// doubles: exactly for every class but the 64-bit integers, which round to
// nearest. The imaginary part of a complex array is checked and dropped.
struct MatNumericArray {
  std::string name;
  MatClass cls;
  std::vector<std::int32_t> dimensions;
  std::vector<double> real;
  bool complex = false;
};

enum class MatFailure : std::uint8_t { Io, Parse, Conversion };
std::string_view describe(MatFailure failure);

// Decodes a whole MAT v5 file held in memory (either byte order, compressed
// elements included). Array kinds other than the numeric classes are stepped
// over. Every size is checked against the bytes present before it is used.
std::expected<std::vector<MatNumericArray>, MatFailure> decode_mat_v5(std::string_view bytes);

// Errors carry `path`. MATLAB 7.3 (HDF5) files are recognised and refused.
Result<Trace> read_mat_file(std::string_view path);

}  // namespace kv
