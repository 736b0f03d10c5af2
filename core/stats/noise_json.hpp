#pragma once
// The JSON form of noise models: {"kind":{"Variant":{fields}}}, written in one
// pass and read in one pass with the shared JSON lexer. Every model read, and
// every mixture component as soon as it is complete, goes through the
// validating constructors, so a read never yields an invalid model.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "stats/noise.hpp"
#include "util/json.hpp"

namespace kv {

void serialize_noise_model(const NoiseModel& model, std::string& out);

// One model at the reader's position. A validation failure is an error
// without a position whose message is the constructor's error text.
json::JResult<NoiseModel> deserialize_noise_model(json::JsonReader& r);

// A whole text holding one model and nothing but white space after it.
json::JResult<NoiseModel> noise_model_from_json(std::string_view text);

// The whole of a regular file of at most `max_bytes` bytes, as valid UTF-8.
// The error is "could not read {path}: {reason}".
std::expected<std::string, std::string> read_json_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace kv
