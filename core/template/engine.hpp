/*
 * Fills any template record through void pointers by describing it as a constexpr table of Field
 * entries. Each entry's slot function turns a pointer to the record into a pointer to one member.
 * Engine::record dispatches on the value's Shape: a map goes to keyed, which matches each key
 * against the table; a sequence goes to array when both the record and the format allow it; an
 * empty value is only checked for required fields. Each matched value goes to field, which casts
 * the slot pointer to the type its FieldKind names and calls the cursor's readers, or recurses
 * into record or map for nested tables. Table order fixes the element order of the array form and
 * the bit each field takes in the 32-bit set of given keys, so a table holds at most 32 fields.
 */
#pragma once
// One record engine for the three template syntaxes. Every record is a table
// of fields (name, kind, required or not, where it is stored); the engine
// applies the common rules (key matching, skipped, repeated and missing keys,
// the array form, maps of records, null for optional fields) over a format
// cursor that supplies the syntax-specific parts: how a value is classified,
// iterated, read as text or number, and how its errors are positioned.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template/records.hpp"

namespace kv::tmpl {

// Failures carry the complete message of the format, position included.
using Status = std::expected<void, std::string>;
// std::unexpected<std::string> converts to any std::expected with a string error, so the same
// helper serves Status and the cursor's other expected results.
inline std::unexpected<std::string> bad(std::string m) { return std::unexpected<std::string>(std::move(m)); }

// field() casts the slot pointer to the type named beside each kind without checking, so a table
// entry's kind must match its member's declared type.
enum class FieldKind : std::uint8_t {
  Text,       // std::string
  OptText,    // std::optional<std::string>
  TextList,   // std::optional<std::vector<std::string>>
  Float,      // double
  U64,        // std::uint64_t (message word "u64" or "usize")
  OptU32,     // std::optional<std::uint32_t>
  FloatPair,  // std::optional<std::pair<double, double>>
  Record,     // the record
  OptRecord,  // std::optional<record>
  Map,        // NameMap<record>
  OptMap,     // std::optional<NameMap<record>>
};

// Declared ahead so a Field can point at the table of the record it nests.
struct RecordType;

// `slot` maps a pointer to the containing record to a pointer to this member; `record` names the
// nested table for the four nested kinds and is null otherwise.
struct Field {
  std::string_view name;
  FieldKind kind;
  // A required field that is absent yields "missing field" in the keyed form and "invalid length"
  // in a short array form.
  bool required;
  void* (*slot)(void*);
  const RecordType* record = nullptr;  // Record, OptRecord, Map, OptMap
  std::string_view word = {};          // U64: "u64" or "usize"
};

// `name` appears in type errors and `array_text` in array-length errors; with `array_form` false,
// a sequence is a type error.
struct RecordType {
  std::string_view name;        // "struct Metadata"
  std::string_view array_text;  // "struct Metadata with 4 elements"; empty when none
  std::span<const Field> fields;
  bool array_form;
  // Type-erased construction of the record inside its containers.
  void* (*opt_emplace)(void*);                    // std::optional<T>* -> T*
  // operator[] creates the entry or finds an existing one, and the assignment of T{} resets it, so
  // a repeated name keeps only its last record.
  void* (*map_insert)(void*, std::string&&);      // NameMap<T>* -> fresh entry
  void* (*opt_map_emplace)(void*);                // std::optional<NameMap<T>>* -> map
  // Records that keep their unknown keys (a noise entry) say where.
  std::map<std::string, TemplateValue>* (*others)(void*) = nullptr;
};

// Recovers the class C from a pointer-to-member type `M C::*`, so slot knows which class to cast
// the object to.
template <class M>
struct member_of;
template <class C, class M>
struct member_of<M C::*> {
  using type = C;
};

// One instantiation per member pointer, so each table entry is a plain function pointer and the
// tables stay constexpr.
template <auto M>
void* slot(void* o) {
  using C = typename member_of<decltype(M)>::type;
  return &(static_cast<C*>(o)->*M);
}

// emplace destroys any earlier value and default-constructs a new T, which the engine then fills
// in place.
template <class T>
void* opt_emplace(void* o) {
  return &static_cast<std::optional<T>*>(o)->emplace();
}
template <class T>
void* map_insert(void* m, std::string&& key) {
  auto& e = (*static_cast<NameMap<T>*>(m))[std::move(key)];
  e = T{};
  return &e;
}
// Gives a fresh empty map for the entries to fill, replacing any earlier map.
template <class T>
void* opt_map_emplace(void* o) {
  return &static_cast<std::optional<NameMap<T>>*>(o)->emplace();
}

// Binds the three container helpers to T and leaves `others` null, so unknown keys are skipped
// unless a table sets it afterwards.
template <class T>
constexpr RecordType record_type(std::string_view name, std::string_view array_text, std::span<const Field> fields,
                                 bool array_form = true) {
  return RecordType{name, array_text, fields, array_form, &opt_emplace<T>, &map_insert<T>, &opt_map_emplace<T>};
}

// ---- The field tables, fields in declaration order. ----

inline constexpr Field kMetadataFields[] = {
    {"name", FieldKind::Text, true, &slot<&Metadata::name>},
    {"domain", FieldKind::Text, true, &slot<&Metadata::domain>},
    {"description", FieldKind::OptText, false, &slot<&Metadata::description>},
    {"references", FieldKind::TextList, false, &slot<&Metadata::references>},
};
// Only the first two of the four fields are required, so an array of two or three elements is
// accepted; one element fails at index 1 with "invalid length 1, expected struct Metadata with 4
// elements".
inline constexpr RecordType kMetadata =
    record_type<Metadata>("struct Metadata", "struct Metadata with 4 elements", kMetadataFields);

inline constexpr Field kVariableFields[] = {
    {"unit", FieldKind::OptText, false, &slot<&VariableDef::unit>},
    {"description", FieldKind::OptText, false, &slot<&VariableDef::description>},
};
// No field is required, so the short-array check never fails and the empty array_text is never
// printed.
inline constexpr RecordType kVariableDef = record_type<VariableDef>("struct VariableDef", "", kVariableFields);

// The JSON key "default" is stored in `default_value`; `type` and `default` are required, so the
// array form needs at least two elements.
inline constexpr Field kParameterFields[] = {
    {"type", FieldKind::Text, true, &slot<&ParameterDef::type>},
    {"default", FieldKind::Float, true, &slot<&ParameterDef::default_value>},
    {"unit", FieldKind::OptText, false, &slot<&ParameterDef::unit>},
    {"range", FieldKind::FloatPair, false, &slot<&ParameterDef::range>},
    {"description", FieldKind::OptText, false, &slot<&ParameterDef::description>},
};
inline constexpr RecordType kParameterDef =
    record_type<ParameterDef>("struct ParameterDef", "struct ParameterDef with 5 elements", kParameterFields);

inline constexpr Field kFormulasFields[] = {
    {"deterministic", FieldKind::Text, true, &slot<&Formulas::deterministic>},
    {"probabilistic", FieldKind::OptText, false, &slot<&Formulas::probabilistic>},
};
inline constexpr RecordType kFormulas =
    record_type<Formulas>("struct Formulas", "struct Formulas with 2 elements", kFormulasFields);

// Gives keyed the NoiseDef's `other_keys` map, so keys outside kNoiseFields are read and kept
// instead of skipped.
inline std::map<std::string, TemplateValue>* noise_others(void* o) { return &static_cast<NoiseDef*>(o)->other_keys; }
inline constexpr Field kNoiseFields[] = {
    {"model", FieldKind::Text, true, &slot<&NoiseDef::model>},
    {"interaction", FieldKind::Text, true, &slot<&NoiseDef::interaction>},
};
// Built in a lambda because `others` can only be set after record_type returns; array_form is
// false, so a sequence here is a type error.
inline constexpr RecordType kNoiseDef = [] {
  RecordType r = record_type<NoiseDef>("struct NoiseDef", "", kNoiseFields, false);
  r.others = &noise_others;
  return r;
}();

// `interaction` is last and required, so a two-element array fails: the short loop skips optional
// index 2 and reports index 3, "invalid length 3".
inline constexpr Field kNoiseFitFields[] = {
    {"algorithm", FieldKind::Text, true, &slot<&NoiseFitDef::algorithm>},
    {"k", FieldKind::OptU32, false, &slot<&NoiseFitDef::k>},
    {"max_iters", FieldKind::OptU32, false, &slot<&NoiseFitDef::max_iters>},
    {"interaction", FieldKind::Text, true, &slot<&NoiseFitDef::interaction>},
};
inline constexpr RecordType kNoiseFitDef =
    record_type<NoiseFitDef>("struct NoiseFitDef", "struct NoiseFitDef with 4 elements", kNoiseFitFields);

// Both U64 words read the full range up to UINT64_MAX; the word only changes the expected type in
// error messages.
inline constexpr Field kSmcFields[] = {
    {"confidence", FieldKind::Float, true, &slot<&SmcSettings::confidence>},
    {"sample_budget", FieldKind::U64, true, &slot<&SmcSettings::sample_budget>, nullptr, "u64"},
};
inline constexpr RecordType kSmcSettings =
    record_type<SmcSettings>("struct SmcSettings", "struct SmcSettings with 2 elements", kSmcFields);

inline constexpr Field kSprtFields[] = {
    {"p0", FieldKind::Float, true, &slot<&SprtSettings::p0>},
    {"p1", FieldKind::Float, true, &slot<&SprtSettings::p1>},
    {"alpha", FieldKind::Float, true, &slot<&SprtSettings::alpha>},
    {"beta", FieldKind::Float, true, &slot<&SprtSettings::beta>},
    {"max_samples", FieldKind::U64, true, &slot<&SprtSettings::max_samples>, nullptr, "usize"},
};
inline constexpr RecordType kSprtSettings =
    record_type<SprtSettings>("struct SprtSettings", "struct SprtSettings with 5 elements", kSprtFields);

inline constexpr Field kAmsFields[] = {
    {"num_particles", FieldKind::U64, true, &slot<&AmsSettings::num_particles>, nullptr, "usize"},
    {"max_steps", FieldKind::U64, true, &slot<&AmsSettings::max_steps>, nullptr, "usize"},
};
inline constexpr RecordType kAmsSettings =
    record_type<AmsSettings>("struct AmsSettings", "struct AmsSettings with 2 elements", kAmsFields);

inline constexpr Field kVerificationFields[] = {
    {"smc", FieldKind::OptRecord, false, &slot<&VerificationConfig::smc>, &kSmcSettings},
    {"sprt", FieldKind::OptRecord, false, &slot<&VerificationConfig::sprt>, &kSprtSettings},
    {"ams", FieldKind::OptRecord, false, &slot<&VerificationConfig::ams>, &kAmsSettings},
};
inline constexpr RecordType kVerificationConfig =
    record_type<VerificationConfig>("struct VerificationConfig", "", kVerificationFields);

inline constexpr Field kVariantFormulasFields[] = {
    {"deterministic", FieldKind::OptText, false, &slot<&VariantFormulas::deterministic>},
    {"probabilistic", FieldKind::OptText, false, &slot<&VariantFormulas::probabilistic>},
};
inline constexpr RecordType kVariantFormulas =
    record_type<VariantFormulas>("struct VariantFormulas", "", kVariantFormulasFields);

inline constexpr Field kOverrideFields[] = {
    {"default", FieldKind::Float, true, &slot<&VariantParamOverride::default_value>},
};
inline constexpr RecordType kVariantParamOverride = record_type<VariantParamOverride>(
    "struct VariantParamOverride", "struct VariantParamOverride with 1 element", kOverrideFields);

// Each name under `parameters` maps to a record holding only a `default`.
inline constexpr Field kVariantFields[] = {
    {"description", FieldKind::OptText, false, &slot<&VariantDef::description>},
    {"formulas", FieldKind::OptRecord, false, &slot<&VariantDef::formulas>, &kVariantFormulas},
    {"parameters", FieldKind::OptMap, false, &slot<&VariantDef::parameters>, &kVariantParamOverride},
    {"noise", FieldKind::OptMap, false, &slot<&VariantDef::noise>, &kNoiseDef},
};
inline constexpr RecordType kVariantDef = record_type<VariantDef>("struct VariantDef", "", kVariantFields);

// The array form reads these eight in this order; a three-element array stops at required
// `formulas` and reports "invalid length 3".
inline constexpr Field kTemplateFields[] = {
    {"metadata", FieldKind::Record, true, &slot<&SpecTemplate::metadata>, &kMetadata},
    {"variables", FieldKind::OptMap, false, &slot<&SpecTemplate::variables>, &kVariableDef},
    {"parameters", FieldKind::Map, true, &slot<&SpecTemplate::parameters>, &kParameterDef},
    {"formulas", FieldKind::Record, true, &slot<&SpecTemplate::formulas>, &kFormulas},
    {"noise", FieldKind::OptMap, false, &slot<&SpecTemplate::noise>, &kNoiseDef},
    {"noise_fit", FieldKind::OptMap, false, &slot<&SpecTemplate::noise_fit>, &kNoiseFitDef},
    {"verification", FieldKind::OptRecord, false, &slot<&SpecTemplate::verification>, &kVerificationConfig},
    {"variants", FieldKind::OptMap, false, &slot<&SpecTemplate::variants>, &kVariantDef},
};
inline constexpr RecordType kSpecTemplate =
    record_type<SpecTemplate>("struct SpecTemplate", "struct SpecTemplate with 8 elements", kTemplateFields);

// ---- The engine. ----

// How a value presents itself to the record rules.
enum class Shape : std::uint8_t { Map, Seq, Empty, Other };
// Keys of a record are field identifiers; keys of a map of records are names.
enum class KeyRole : std::uint8_t { Field, Name };

// The backticks are part of the message text.
inline std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
inline std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// The format cursor F supplies (V is its handle of one value):
//   Shape shape(V)
//   std::expected<bool, std::string> null_for_optional(V)
//   std::string type_error(V, std::string_view expected)
//   std::string error_at(V, std::string message)
//   std::string duplicate_at(V record, V value, std::string message)
//   template <class Cb> Status entries(V, KeyRole, Cb)       cb(std::string_view key, V child) -> Status
//   template <class Cb, class Short> Status elements(V, n, Cb, Short)
//       cb(index, V child) -> Status for at most n elements; short(count) -> Status when fewer are given;
//       the extra elements follow the format's policy
//   Status end_map(V)
//   Status skip(V)
//   Status read_text(V, std::string&), read_float(V, double&),
//          read_uint(V, std::string_view word, std::uint64_t max, std::uint64_t&),
//          read_text_list(V, std::vector<std::string>&), read_pair(V, std::pair<double, double>&)
//   typename F::Other; Status read_other(V, Other&); Status finish_others(V, pending, map&)
template <class F>
class Engine {
 public:
  using V = typename F::V;
  // Keeps a reference, so the cursor must outlive the engine; every call advances the cursor's
  // shared position.
  explicit Engine(F& f) : f_(f) {}

  // An empty value passes an empty given-set to missing, so it fails on the first required field
  // in table order, and a record without required fields keeps its defaults.
  Status record(V v, const RecordType& rt, void* obj) {
    switch (f_.shape(v)) {
      case Shape::Map: return keyed(v, rt, obj);
      case Shape::Empty: return missing(v, rt, 0);
      case Shape::Seq:
        if (rt.array_form && F::kArrayForm) return array(v, rt, obj);
        return bad(f_.type_error(v, rt.name));
      case Shape::Other: break;
    }
    return bad(f_.type_error(v, rt.name));
  }

  // A fresh record is inserted under each key before its value is read; an empty value leaves the
  // map untouched.
  Status map(V v, const RecordType& rt, void* m) {
    switch (f_.shape(v)) {
      case Shape::Map: {
        auto st = f_.entries(v, KeyRole::Name, [&](std::string_view key, V child) -> Status {
          return record(child, rt, rt.map_insert(m, std::string(key)));
        });
        if (!st) return st;
        return f_.end_map(v);
      }
      case Shape::Empty: return {};
      default: return bad(f_.type_error(v, "a map"));
    }
  }

 private:
  // Bit i of `given` stands for table field i; with only `domain` given to Metadata, given is 0b10
  // and the result is "missing field `name`".
  Status missing(V v, const RecordType& rt, std::uint32_t given) {
    for (std::size_t i = 0; i < rt.fields.size(); ++i)
      if (rt.fields[i].required && !(given & (1u << i))) return bad(f_.error_at(v, missing_field(rt.fields[i].name)));
    return {};
  }

  // A key seen twice fails before its second value is read. Each field is written as soon as it is
  // met, so on failure the object is left partly filled.
  Status keyed(V v, const RecordType& rt, void* obj) {
    std::uint32_t given = 0;
    std::vector<std::pair<std::string, typename F::Other>> others;
    auto st = f_.entries(v, KeyRole::Field, [&](std::string_view key, V child) -> Status {
      for (std::size_t i = 0; i < rt.fields.size(); ++i) {
        if (rt.fields[i].name != key) continue;
        if (given & (1u << i)) return bad(f_.duplicate_at(v, child, duplicate_field(key)));
        given |= 1u << i;
        return field(child, rt.fields[i], obj);
      }
      if (!rt.others) return f_.skip(child);
      // Unknown keys of a record with `others` are collected here and moved into the record only
      // after all keys are read and no required field is missing.
      others.emplace_back(std::string(key), typename F::Other{});
      return f_.read_other(child, others.back().second);
    });
    if (!st) return st;
    // Missing fields are checked before end_map, while the cursor still stands before the closing
    // bracket that the error position counts.
    if (auto m = missing(v, rt, given); !m) return m;
    if (rt.others) {
      if (auto fin = f_.finish_others(v, others, *rt.others(obj)); !fin) return fin;
    }
    return f_.end_map(v);
  }

  // Element i fills field i; if fewer arrive, the first required field at or after that count is
  // reported with its own index, not the count.
  Status array(V v, const RecordType& rt, void* obj) {
    const std::size_t n = rt.fields.size();
    return f_.elements(
        v, n, [&](std::size_t i, V child) -> Status { return field(child, rt.fields[i], obj); },
        [&](std::size_t count) -> Status {
          for (std::size_t i = count; i < n; ++i) {
            if (!rt.fields[i].required) continue;
            return bad(f_.error_at(v, "invalid length " + std::to_string(i) + ", expected " + std::string(rt.array_text)));
          }
          return {};
        });
  }

  // Reads into a temporary and assigns only on success, so a failed read leaves the optional
  // unchanged; a null clears it.
  template <class T, class Read>
  Status optional_value(V v, void* p, Read read) {
    auto null = f_.null_for_optional(v);
    if (!null) return bad(null.error());
    auto& opt = *static_cast<std::optional<T>*>(p);
    if (*null) {
      opt.reset();
      return {};
    }
    T value{};
    if (auto st = read(value); !st) return st;
    opt = std::move(value);
    return {};
  }

  Status field(V v, const Field& fd, void* obj) {
    // The slot pointer points into `obj` and is valid only while obj lives.
    void* p = fd.slot(obj);
    switch (fd.kind) {
      case FieldKind::Text: return f_.read_text(v, *static_cast<std::string*>(p));
      case FieldKind::OptText:
        return optional_value<std::string>(v, p, [&](std::string& s) { return f_.read_text(v, s); });
      case FieldKind::TextList:
        return optional_value<std::vector<std::string>>(v, p,
                                                        [&](std::vector<std::string>& s) { return f_.read_text_list(v, s); });
      case FieldKind::Float: return f_.read_float(v, *static_cast<double*>(p));
      case FieldKind::U64: return f_.read_uint(v, fd.word, UINT64_MAX, *static_cast<std::uint64_t*>(p));
      // Reads with UINT32_MAX as the bound, so 4294967296 fails in read_uint; the cast result is
      // discarded when the read fails.
      case FieldKind::OptU32:
        return optional_value<std::uint32_t>(v, p, [&](std::uint32_t& out) -> Status {
          std::uint64_t u = 0;
          auto st = f_.read_uint(v, "u32", UINT32_MAX, u);
          out = static_cast<std::uint32_t>(u);
          return st;
        });
      case FieldKind::FloatPair:
        return optional_value<std::pair<double, double>>(v, p,
                                                         [&](std::pair<double, double>& pr) { return f_.read_pair(v, pr); });
      case FieldKind::Record: return record(v, *fd.record, p);
      // A null returns without touching the optional; otherwise a new record is emplaced and
      // filled.
      case FieldKind::OptRecord: {
        auto null = f_.null_for_optional(v);
        if (!null) return bad(null.error());
        if (*null) return {};
        return record(v, *fd.record, fd.record->opt_emplace(p));
      }
      case FieldKind::Map: return map(v, *fd.record, p);
      case FieldKind::OptMap: {
        auto null = f_.null_for_optional(v);
        if (!null) return bad(null.error());
        if (*null) return {};
        return map(v, *fd.record, fd.record->opt_map_emplace(p));
      }
    }
    // Reached only with a kind outside the enumerators.
    return {};
  }

  F& f_;
};

}  // namespace kv::tmpl
