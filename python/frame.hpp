#pragma once
// The binding frame: heap types from slot tables, argument parsing, borrows,
// thread binding, enums, NumPy arrays and the error conversion. A class binding
// elsewhere in python/ reads as a table of members; it never touches the raw
// type machinery.
#include "frame_errors.hpp"
#include "frame_convert.hpp"
#include "frame_arrays.hpp"
#include "frame_args.hpp"
#include "frame_types.hpp"
