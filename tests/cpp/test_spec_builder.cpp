// The template library container over injected files, name resolution through
// a registry over such a library, the formula number form against printf, the
// UTF-8 messages, and the registry shared by many threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "spec_builder/builder.hpp"
#include "spec_builder/library.hpp"
#include "spec_builder/paths.hpp"
#include "spec_builder/registry.hpp"

namespace {

using kv::SpecLibrary;
using kv::SpecLibraryFile;

// A TOML template whose metadata name "Overshoot" marks which file a lookup loaded. Its `{T}`
// placeholder stands in the deterministic formula, with T's float default of 30.0 given under
// parameters.
constexpr const char* kTemplate =
    "[metadata]\nname = \"Overshoot\"\ndomain = \"controls\"\n"
    "[parameters]\nT = { type = \"float\", default = 30.0 }\n"
    "[formulas]\ndeterministic = \"always[0, {T}](y <= 1)\"\n";

// The same kind of template written as YAML, reachable only through suffixes: `misc/y.yaml` is
// found by its bare key, `misc/notes.yml` is not.
constexpr const char* kYamlTemplate =
    "metadata: {name: Y, domain: d}\nparameters: {}\nformulas: {deterministic: \"x > 0\"}\n";

// Sorted by path bytes: upper case before lower case, "." (0x2E) before "/" (0x2F).
const SpecLibraryFile kFiles[] = {
    {"README.md", "# Library\n", ""},
    {"bad/latin1.toml", "name = \"\xE9\"\n", ""},
    {"controls/overshoot.toml", kTemplate, ""},
    {"misc/both.json", "{}", ""},
    {"misc/both.toml", kTemplate, ""},
    {"misc/notes.yml", kYamlTemplate, ""},
    {"misc/y.yaml", kYamlTemplate, ""},
    {"references.bib", "@book{x}\n", ""},
    {"uav/waypoint.toml", kTemplate, ""},
};

const SpecLibrary& library() {
  // Built once, on the first call, and shared by every test that follows; `kFiles` is static, so
  // the table outlives it.
  static const SpecLibrary lib(kFiles);
  return lib;
}

TEST(SpecLibrary, LooksUpByExactPath) {
  const auto& lib = library();
  ASSERT_TRUE(lib.get("controls/overshoot.toml"));
  EXPECT_EQ(*lib.get("controls/overshoot.toml"), kTemplate);
  // A backslash is read as a slash, so both spellings reach the same entry.
  EXPECT_EQ(lib.get("controls\\overshoot.toml"), lib.get("controls/overshoot.toml"));
  EXPECT_EQ(*lib.get("README.md"), "# Library\n");
  // Lookups match exact bytes only: case matters, no extension is added, and neither "./" nor a
  // doubled slash is folded away.
  for (const char* miss : {"Controls/overshoot.toml", "controls/overshoot", "", "A", "zzz", "./README.md",
                           "controls//overshoot.toml"})
    EXPECT_FALSE(lib.get(miss)) << miss;
  // Every file is found, whatever its place in the table.
  for (const auto& f : kFiles) EXPECT_EQ(lib.get(f.path), f.contents) << f.path;
  EXPECT_FALSE(SpecLibrary({}).get("README.md"));
}

TEST(SpecLibrary, ListsTemplateKeysInByteOrder) {
  // Keys drop the extension, keep duplicates (both `misc/both` files), and leave out `README.md`,
  // `references.bib` and the ".yml" file.
  const std::vector<std::string> want = {"bad/latin1", "controls/overshoot", "misc/both", "misc/both", "misc/y", "uav/waypoint"};
  EXPECT_EQ(library().keys(), want);
  // `paths()` lists every file, and "R" (0x52) sorts before the lower-case directories.
  EXPECT_EQ(library().paths().front(), "README.md");
}

TEST(SpecLibrary, BuiltinTableIsSortedAndUtf8) {
  const auto files = kv::spec_data::builtin_files();
  // Strictly increasing, so the builtin table also holds no duplicate path.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  for (const auto& f : files) {
    EXPECT_EQ(kv::utf8_error(f.contents), "") << f.path;
    EXPECT_EQ(SpecLibrary::builtin().get(f.path), f.contents);
  }
}

TEST(SpecPaths, ExtensionAndTail) {
  using kv::spec_path::extension;
  using kv::spec_path::tail_after_last_dot;
  EXPECT_EQ(extension("x.tar.toml"), "toml");
  // An empty extension after a final dot differs from having none.
  EXPECT_EQ(extension("x."), "");
  EXPECT_FALSE(extension("a.b/c"));
  EXPECT_FALSE(extension(".toml"));
  EXPECT_FALSE(extension(".."));
  EXPECT_EQ(extension("dir/x.json/"), "json");
  EXPECT_EQ(tail_after_last_dot("./specs/x.toml"), "toml");
  // This ignores slashes, so the dot of "./" leaves "/spec"; with no dot at all, the whole string
  // comes back.
  EXPECT_EQ(tail_after_last_dot("./spec"), "/spec");
  EXPECT_EQ(tail_after_last_dot("controls/overshoot"), "controls/overshoot");
  EXPECT_TRUE(kv::spec_path::escapes_directory("a/../../x"));
  EXPECT_TRUE(kv::spec_path::escapes_directory(".."));
  EXPECT_TRUE(kv::spec_path::escapes_directory("/etc/x"));
  // Only a whole ".." component escapes; "..b" and "x..y" are plain names.
  EXPECT_FALSE(kv::spec_path::escapes_directory("a/..b/x..y"));
  EXPECT_EQ(kv::spec_path::join("", "x.toml"), "x.toml");
  EXPECT_EQ(kv::spec_path::join("d/", "x"), "d/x");
  EXPECT_EQ(kv::spec_path::join("d", "x"), "d/x");
}

// Gives "OK" on success, so a failed assertion prints the error text.
std::string message(const kv::Result<kv::SpecBuilder>& r) {
  return r ? std::string("OK") : r.error().display();
}

TEST(SpecRegistry, ResolvesLibraryCandidatesInOrder) {
  kv::SpecRegistry reg(library());
  auto b = reg.builder("controls/overshoot");
  ASSERT_TRUE(b) << message(b);
  EXPECT_EQ(b->tmpl.metadata.name, "Overshoot");
  // "\" finds the same file and is cached under its own key.
  ASSERT_TRUE(reg.builder("controls\\overshoot"));
  // Both spellings are cached, giving two entries for one file.
  EXPECT_EQ(reg.size(), 2u);
  // The bare key is tried before ".toml"; ".toml" before ".json".
  auto both = reg.builder("misc/both");
  ASSERT_TRUE(both) << message(both);
  // The name proves the TOML file won over `misc/both.json`, whose "{}" has no metadata.
  EXPECT_EQ(both->tmpl.metadata.name, "Overshoot");
  // ".yml" is not a suffix that is tried, but the full name is.
  EXPECT_EQ(message(reg.builder("misc/notes")),
            "invalid specification configuration: specification 'misc/notes' not found in the embedded library or "
            "KAVREL_SPECS_DIR");
  EXPECT_TRUE(reg.builder("misc/y"));
  // The full name is found, but with no recognized extension every format is tried and all fail.
  EXPECT_EQ(message(reg.builder("README.md")),
            "invalid specification configuration: could not parse 'README.md' as TOML, JSON, or YAML; use a "
            "recognized file extension (.toml, .yaml, .json) for a clearer error");
  // The lone byte follows the eight characters of `name = "`, hence index 8.
  EXPECT_EQ(message(reg.builder("bad/latin1")),
            "invalid specification configuration: embedded specification 'bad/latin1.toml' is not valid UTF-8: "
            "invalid utf-8 sequence of 1 bytes from index 8");
  // Failed names leave nothing behind.
  EXPECT_EQ(reg.size(), 4u);
}

TEST(SpecRegistry, CopiesAreSeparate) {
  kv::SpecRegistry reg(library());
  auto a = reg.builder("uav/waypoint");
  auto b = reg.builder("uav/waypoint");
  ASSERT_TRUE(a && b);
  // Each call returns its own copy, equal in value but not shared, so editing one leaves the
  // cached template as it was.
  EXPECT_EQ(a->tmpl, b->tmpl);
  EXPECT_NE(&a->tmpl.parameters, &b->tmpl.parameters);
  a->tmpl.metadata.name = "changed";
  EXPECT_EQ(reg.builder("uav/waypoint")->tmpl.metadata.name, "Overshoot");
}

TEST(SpecRegistry, SharedByManyThreads) {
  kv::SpecRegistry reg(library());
  // The first four names load; "nope" is missing and README.md fails to parse, so neither counts.
  const std::vector<std::string> names = {"controls/overshoot", "misc/both", "misc/y", "uav/waypoint", "nope",
                                          "README.md"};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the counts are read after every join.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (reg.builder(names[(t + i) % names.size()])) ++ok[t];
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    int want = 0;
    // For t = 0: i runs through 33 full cycles of six names (132 hits), then i = 198 and 199 map
    // to indexes 0 and 1, giving 134.
    for (int i = 0; i < 200; ++i) want += (t + i) % names.size() < 4;
    EXPECT_EQ(ok[t], want);
  }
  // Only the names that load are cached, once each.
  EXPECT_EQ(reg.size(), 4u);
}

TEST(SpecRegistry, NulBytesAreRefusedNotTruncated) {
  using namespace std::string_literals;
  // The `s` literal keeps the NUL inside the string; as a C string the name would stop at
  // "/dev/null".
  const std::string name = "/dev/null\0x.toml"s;
  EXPECT_EQ(kv::read_spec_file(name).error(), "file name contained an unexpected NUL byte");
  auto b = kv::SpecBuilder::from_file(name);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(),
            "failed to read specification file '/dev/null\0x.toml': file name contained an unexpected NUL byte"s);
  kv::SpecRegistry reg(library());
  // The registry hands the name to the file read unchanged and reports the same error.
  EXPECT_EQ(reg.builder(name).error().text(), b.error().text());
}

TEST(SpecUtf8, MessagesNameLengthAndIndex) {
  EXPECT_EQ(kv::utf8_error("abc\xC3\xA9"), "");
  // A stray byte counts as an invalid one-byte sequence at its own index.
  EXPECT_EQ(kv::utf8_error("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
  // A sequence cut off at the end of the text is called incomplete, but when "x" follows, its two
  // bytes are invalid.
  EXPECT_EQ(kv::utf8_error("a\xE2\x82"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(kv::utf8_error("a\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(kv::utf8_error("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

// The ten-digit form, computed independently with printf in the C locale.
std::string reference(double v) {
  // 400 bytes hold 1e300 printed as 301 integer digits plus ten decimals.
  char buf[400];
  // Integral values below 1e15 print with one decimal, so 1e15 itself takes the ten-digit path and
  // is trimmed to "1000000000000000.0".
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.10f", v);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s += '0';
  return s;
}

TEST(SpecFormulaText, NumberFormMatchesPrintf) {
  for (double v : {30.0, -2.0, 0.0, -0.0, 0.5, 1.0 / 3, 2.0 / 3, 1e-11, 1e-12, -1e-12, 1e15, 0.1, 33.3, 0.99,
                   1e20, -123.456, 0.00000000005, 0.00000000015, 999999999999999.0, 1e300})
    EXPECT_EQ(kv::formula_value_text(v), reference(v)) << v;
  EXPECT_EQ(kv::formula_value_text(1.0 / 3), "0.3333333333");
  EXPECT_EQ(kv::formula_value_text(-1e-12), "-0.0");
  EXPECT_EQ(kv::formula_value_text(1e15), "1000000000000000.0");
  // NaN and infinities are checked against literal spellings, not the printf reference.
  EXPECT_EQ(kv::formula_value_text(NAN), "NaN");
  EXPECT_EQ(kv::formula_value_text(-INFINITY), "-inf");
}

TEST(SpecMonitorConfig, TemplateRecommendationsAndDefaults) {
  kv::SpecRegistry reg(library());
  auto b = reg.builder("controls/overshoot");
  ASSERT_TRUE(b);
  auto plain = b->into_monitor();
  ASSERT_TRUE(plain);
  // With no verification section, the defaults are 10000 samples, 0.95 confidence and 4096
  // particles.
  EXPECT_EQ(plain->config.smc.samples, 10000u);
  EXPECT_EQ(plain->config.smc.confidence, 0.95);
  EXPECT_EQ(plain->config.rare.particles, 4096u);
  // Explicit settings replace the defaults even when zero: 0 particles stays 0. The omitted middle
  // member and the seeds come out as 42, Wilson and discrete time.
  b->tmpl.verification = kv::VerificationConfig{kv::SmcSettings{0.99, 2000}, std::nullopt, kv::AmsSettings{0, 7}};
  auto m = b->into_monitor();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->config.smc.samples, 2000u);
  EXPECT_EQ(m->config.smc.confidence, 0.99);
  EXPECT_EQ(m->config.smc.seed, 42u);
  EXPECT_EQ(m->config.smc.method, kv::IntervalMethod::Wilson);
  EXPECT_EQ(m->config.rare.particles, 0u);
  EXPECT_EQ(m->config.rare.margin, 0.0);
  EXPECT_EQ(m->config.rare.seed, 42u);
  EXPECT_EQ(m->config.time, kv::TimeMode::Discrete);
}

}  // namespace
