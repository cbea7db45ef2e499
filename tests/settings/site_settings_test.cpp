/*
 * Checks how site settings are built from TOML text and environment variables, how bad input is
 * reported, and how socket addresses are read and printed. Most tests pass text and environment
 * entries through one helper to parse_settings, then either unwrap the settings or compare the
 * error report. Environment values win over the file, and the file wins over the defaults. The
 * last two tests call the search for overlong dotted keys and the address parser directly.
 */
#include "settings/site_settings.hpp"

#include "settings/toml_key_depth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

// A controlled environment for parse_settings.
struct Env {
  // Owns the text that `pointers` refers to. It must not change once the pointers are taken,
  // because growing the vector may move the strings and the short texts stored inside them. A
  // copied Env would still point into the original.
  std::vector<std::string> entries;
  std::vector<char*> pointers;
  explicit Env(std::vector<std::string> e) : entries(std::move(e)) {
    // Taken by reference: pointers into a loop copy would dangle after each step.
    for (auto& s : entries) pointers.push_back(s.data());
    // The list carries no count, so a null pointer ends it, as in `environ`. With no entries it is
    // the only element.
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

// The Env is destroyed on return, so the result must not keep pointers into its entries.
SettingsResult parse(const std::string& text, std::vector<std::string> env = {}) {
  Env e(std::move(env));
  return parse_settings(text, e.get());
}

// GoogleTest's fatal assertions need a void function, so a failure is recorded here and default
// settings are returned; the caller's checks still run.
SiteSettings ok(const SettingsResult& r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().report();
    return SiteSettings{};
  }
  return r.value();
}

// The placeholder lets a parse that wrongly succeeds fail the comparison with readable text
// instead of reading an error that isn't there.
std::string error(const SettingsResult& r) {
  if (!r) return r.error().report();
  return "(no error)";
}

TEST(Settings, DefaultsApplyToEverythingButTheOutputName) {
  // Holds just the key that has no default; the next tests but one show that leaving it out is an
  // error.
  const SiteSettings s = ok(parse("[site]\noutput-name = \"tessel\"\n"));
  EXPECT_EQ(s.output_name, "tessel");
  EXPECT_EQ(s.site_root, ".");
  EXPECT_EQ(s.site_pkg_dir, "pkg");
  EXPECT_EQ(s.env, DeployEnv::DEV);
  EXPECT_EQ(s.site_addr.text(), "127.0.0.1:3000");
  EXPECT_EQ(s.reload_port, 3001u);
  EXPECT_FALSE(s.reload_external_port.has_value());
  EXPECT_EQ(s.reload_ws_protocol, ReloadWsProtocol::WS);
  EXPECT_EQ(s.not_found_path, "/404");
  EXPECT_EQ(s.hash_file, "hash.txt");
  EXPECT_FALSE(s.hash_files);
}

TEST(Settings, EveryKeyFromTheFile) {
  // Each value differs from its default, so a key that was ignored would show up below.
  const SiteSettings s = ok(parse(R"([site]
output-name = "out"
site-root = "/srv/site"
site-pkg-dir = "bundle"
env = "prod"
site-addr = "[::1]:8080"
reload-port = 4000
reload-external-port = 4443
reload-ws-protocol = "wss"
not-found-path = "/missing"
hash-file = "hashes.txt"
hash-files = true
)"));
  EXPECT_EQ(s.output_name, "out");
  EXPECT_EQ(s.site_root, "/srv/site");
  EXPECT_EQ(s.site_pkg_dir, "bundle");
  EXPECT_EQ(s.env, DeployEnv::PROD);
  EXPECT_EQ(s.site_addr.text(), "[::1]:8080");
  EXPECT_EQ(s.reload_port, 4000u);
  EXPECT_EQ(s.reload_external_port, 4443u);
  EXPECT_EQ(s.reload_ws_protocol, ReloadWsProtocol::WSS);
  EXPECT_EQ(s.not_found_path, "/missing");
  EXPECT_EQ(s.hash_file, "hashes.txt");
  EXPECT_TRUE(s.hash_files);
}

TEST(Settings, LocatingTheTable) {
  const std::string section_not_found =
      "ConfigSectionNotFound: neither `[site]` nor `[[sites]]` stands at the start of a line";
  struct Case {
    const char* why;
    std::string text;
    std::string expect;  // output name, or the error report
  };
  // The header is looked for in the text before TOML parsing: `x = 1 [site]` is not valid TOML,
  // yet the report is about the missing section. Only a header in the first column counts, and
  // `[site]` beats `[[sites]]` whatever their order.
  const Case cases[] = {
      {"secondary header alone", "[[sites]]\noutput-name = \"b\"\n", "b"},
      {"primary wins even when secondary comes first", "[[sites]]\noutput-name = \"b\"\n[site]\noutput-name = \"a\"\n",
       "a"},
      {"keys before the header have no effect", "output-name = \"early\"\n[site]\nsite-root = \"r\"\n",
       "ConfigError: missing field `output-name`"},
      {"keys of a later table are not settings", "[site]\nsite-root = \"r\"\n[other]\noutput-name = \"x\"\n",
       "ConfigError: missing field `output-name`"},
      {"indented header is not found", "  [site]\noutput-name = \"a\"\n", section_not_found},
      {"header after other text on its line", "x = 1 [site]\noutput-name = \"a\"\n", section_not_found},
      {"no header at all", "output-name = \"a\"\n", section_not_found},
      {"empty file", "", section_not_found},
      {"other tables before are dropped", "[build]\nx = 1\n[site]\noutput-name = \"a\"\n", "a"},
  };
  for (const Case& c : cases) {
    SettingsResult r = parse(c.text);
    // A name or a report ends up in the same string, so one column of the table can state either
    // outcome.
    std::string got = r ? r.value().output_name : error(r);
    EXPECT_EQ(got, c.expect) << c.why;
  }
}

TEST(Settings, SyntaxErrorCitesTheLineOfTheFile) {
  std::string text;
  for (int i = 1; i < 10; ++i) text += "# comment " + std::to_string(i) + "\n";
  text += "[site]\n";
  for (int i = 11; i < 40; ++i) text += "\n";
  text += "output-name = = \"x\"\n";  // line 40
  std::string report = error(parse(text));
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(report.rfind("ConfigError: ", 0), 0u) << report;
  EXPECT_NE(report.find("line 40"), std::string::npos) << report;
}

TEST(Settings, EnvironmentOverlay) {
  // The file has no output name, so the check for missing fields has to come after the overlay.
  // Variable names match in any letter case, with "_" where the key has "-". An unknown key or
  // another prefix is passed over without an error.
  const SiteSettings s =
      ok(parse("[site]\nsite-addr = \"127.0.0.1:1\"\n",
               {"TESSEL_OUTPUT_NAME=from-env", "tessel_site_addr=0.0.0.0:8080", "TESSEL_RELOAD_EXTERNAL_PORT=8443",
                "TESSEL_HASH_FILES=On", "TESSEL_UNKNOWN_KEY=ignored", "OTHER_SITE_ROOT=/nope", "TESSEL_SITE_ROOT="}));
  EXPECT_EQ(s.output_name, "from-env");
  EXPECT_EQ(s.site_addr.text(), "0.0.0.0:8080");
  EXPECT_EQ(s.reload_external_port, 8443u);
  EXPECT_TRUE(s.hash_files);
  EXPECT_EQ(s.site_root, "");  // an empty value is a value
}

TEST(Settings, EnvironmentEntriesThatAreNotUtf8AreSkipped) {
  // The bytes FF and FE occur in no UTF-8 text. The entry is skipped, not reported, so the value
  // from the file stands.
  const SiteSettings s = ok(parse("[site]\noutput-name = \"file\"\n", {"TESSEL_OUTPUT_NAME=\xff\xfe"}));
  EXPECT_EQ(s.output_name, "file");
}

TEST(Settings, ConversionFailures) {
  struct Case {
    std::string line;
    std::string expect_in_report;
  };
  // Some numbers lie one step past a limit: 65536 for a 16-bit port, 4294967296 for an unsigned
  // 32-bit integer. `::1:3000` fails because an IPv6 address needs brackets to set it apart from
  // the port. The integer 1 is no boolean, although the text "1" is.
  const Case cases[] = {
      {"site-addr = \"localhost:3000\"",
       "invalid socket address syntax: \"localhost:3000\" for key `site-addr` (expected a.b.c.d:port or [IPv6]:port; "
       "no host names), from the settings file"},
      {"site-addr = \"127.0.0.1\"", "invalid socket address syntax"},
      {"site-addr = \"::1:3000\"", "invalid socket address syntax"},
      {"site-addr = \"127.0.0.1:65536\"", "invalid socket address syntax"},
      {"site-addr = \"[fe80::1%eth0]:80\"", "invalid socket address syntax"},
      {"site-addr = 5", "site-addr"},
      {"reload-port = \"abc\"", "reload-port"},
      {"reload-port = -1", "reload-port"},
      {"reload-port = 4294967296", "reload-port"},
      {"reload-external-port = 1.5", "reload-external-port"},
      {"hash-files = \"maybe\"",
       "invalid value: \"maybe\", expected a boolean for key `hash-files` (a TOML boolean, or a text of true, on, yes, "
       "1, false, off, no or 0 in any letter case), from the settings file"},
      {"hash-files = 1",
       "invalid type: integer `1`, expected a boolean for key `hash-files` (a TOML boolean, or a text"},
      {"env = \"production\"",
       "enumeration Env has no variant \"production\" (expected `DEV` or `PROD`) for key `env`, from the settings file"},
      {"reload-ws-protocol = \"http\"", "(expected `WS` or `WSS`) for key `reload-ws-protocol`"},
      {"output-name = [1, 2]", "output-name"},
      {"site-root = { a = 1 }", "site-root"},
  };
  for (const Case& c : cases) {
    std::string report = error(parse("[site]\noutput-name = \"x\"\n" + c.line + "\n"));
    EXPECT_EQ(report.rfind("ConfigError: ", 0), 0u) << c.line << " → " << report;
    EXPECT_NE(report.find(c.expect_in_report), std::string::npos) << c.line << " → " << report;
  }
}

TEST(Settings, AcceptedValueSpellings) {
  struct Case {
    std::string line;
    std::vector<std::string> env;
  };
  // 4294967295 and 0 are the two ends of the unsigned 32-bit range, so `reload-port` is not held
  // to 65535 here. Cases with an empty line leave the table as it is and test the environment
  // alone.
  const Case cases[] = {
      {"env = \"Prod\"", {}},
      {"env = \"PROD\"", {}},
      {"", {"TESSEL_ENV=prod"}},
      {"", {"TESSEL_RELOAD_PORT=4294967295"}},
      {"", {"TESSEL_HASH_FILES=no"}},
      {"reload-port = 0", {}},
      {"", {"TESSEL_SITE_ADDR=[::ffff:1.2.3.4]:0"}},
  };
  for (const Case& c : cases) {
    SettingsResult r = parse("[site]\noutput-name = \"x\"\n" + c.line + "\n", c.env);
    EXPECT_TRUE(r.ok()) << c.line << " → " << error(r);
  }
}

TEST(Settings, EnvironmentValuesAreConvertedAndNamedInTheReport) {
  // The whole text has to be a number: "12ab" is refused, not read as 12.
  EXPECT_EQ(error(parse("[site]\noutput-name = \"x\"\n", {"TESSEL_RELOAD_PORT=12ab"})),
            "ConfigError: invalid value: \"12ab\", expected an unsigned 32-bit integer for key `reload-port`, from the "
            "environment variable `TESSEL_RELOAD_PORT`");
  // The variable is named as written, and wins over a valid file value.
  EXPECT_EQ(
      error(parse("[site]\noutput-name = \"x\"\nsite-addr = \"127.0.0.1:1\"\n", {"tessel_Site_Addr=localhost:1"})),
      "ConfigError: invalid socket address syntax: \"localhost:1\" for key `site-addr` (expected a.b.c.d:port or "
      "[IPv6]:port; no host names), from the environment variable `tessel_Site_Addr`");
  EXPECT_NE(
      error(parse("[site]\noutput-name = \"x\"\n", {"TESSEL_ENV=staging"}))
          .find("\"staging\" (expected `DEV` or `PROD`) for key `env`, from the environment variable `TESSEL_ENV`"),
      std::string::npos);
}

TEST(Settings, DeeplyNestedOrBinaryTextIsAnErrorNotACrash) {
  // Each open bracket is one more level of nesting, so a recursive parser without a depth limit
  // would run out of stack.
  std::string nested = "[site]\noutput-name = \"x\"\nv = " + std::string(100000, '[') + "\n";
  EXPECT_EQ(error(parse(nested)).rfind("ConfigError: ", 0), 0u);
  std::string binary = "[site]\n";
  // As 7919 is odd, each run of 256 steps yields every byte value once, beginning 0, 239, 222. The
  // text thus holds NUL, control bytes and invalid UTF-8, and is the same on each run.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xff);
  EXPECT_EQ(error(parse(binary)).rfind("ConfigError: ", 0), 0u);
}

// The TOML library parses a dotted key recursively and runs out of stack at
// some tens of thousands of parts: such keys are refused before parsing.
TEST(Settings, KeysOfTooManyPartsAreRefusedBeforeParsing) {
  // Joins n parts with n - 1 dots: parts(3) is "a.a.a".
  auto parts = [](std::size_t n) {
    std::string key = "a";
    for (std::size_t i = 1; i < n; ++i) key += ".a";
    return key;
  };
  const std::string head = "[site]\noutput-name = \"x\"\n";
  const std::string refused =
      "ConfigError: TOML parse error at line 3: a key or table header of more than 1000 dotted parts";
  EXPECT_EQ(error(parse(head + parts(40000) + " = 1\n")), refused);
  EXPECT_EQ(error(parse(head + "[" + parts(40000) + "]\n")), refused);
  // 1001 parts is the smallest count refused, here inside an inline table, where the key doesn't
  // start the line.
  EXPECT_EQ(error(parse(head + "t = { " + parts(1001) + " = 1 }\n")), refused);
  // At the bound, and with dots in values, strings and comments, parsing goes on as usual.
  EXPECT_EQ(ok(parse(head + parts(1000) + " = 1\n")).output_name, "x");
  const std::string dots(5000, '.');
  // With the closing 2.5 this puts 3001 dots on one line. They pass only because each comma starts
  // a new count.
  std::string floats;
  for (int i = 0; i < 3000; ++i) floats += "1.5, ";
  const std::string values = "s = \"" + dots + "\"\nl = '" + dots + "'\nm = \"\"\"\n" + dots + "\n\"\"\"\n# " + dots +
                             "\nf = [" + floats + "2.5]\n";
  EXPECT_EQ(ok(parse(head + values)).output_name, "x");
}

TEST(OverlongDottedKey, FindsTheLineOutsideStringsAndComments) {
  struct Case {
    const char* why;
    std::string text;
    std::optional<std::size_t> line;
  } cases[] = {
      {"three parts", "a.b.c = 1", std::nullopt},
      {"four parts with spaces", "a . b . \"c\" . d = 1", 1},
      {"quoted parts hide their dots", "\"a.b.c.d\" = 1", std::nullopt},
      {"each line counts alone", "a.b = 1\nc.d = 1\ne.f = 1", std::nullopt},
      {"comma ends the run", "x = [1.5, 2.5, 3.5, 4.5]", std::nullopt},
      {"line counted past a multi-line string", "s = '''\n\n'''\na.b.c.d = 1", 4},
      {"escaped quote stays inside the string", "s = \"\\\"a.b.c.d\"\nx = 1", std::nullopt},
      {"table header", "\n[a.b.c.d]", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(find_overlong_dotted_key(c.text, 3), c.line) << c.why;
}

TEST(SocketAddressText, ShortestForms) {
  // The last address has two runs of two zero groups. Only one may become "::", and on a tie it is
  // the first, so the second stays as 0:0. Hex digits come out in lower case.
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"[::1]:3000", "[::1]:3000"},
      {"[0:0:0:0:0:0:0:1]:3000", "[::1]:3000"},
      {"[2001:DB8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},
  };
  for (auto [in, out] : cases) {
    auto a = parse_socket_address(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->text(), out);
  }
}

}  // namespace
}  // namespace tessel
