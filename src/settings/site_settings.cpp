// Reading the site settings: locate the settings table, overlay the
// environment, convert into SiteSettings.
#include "settings/site_settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <unistd.h>
#include <toml++/toml.h>

#include "base/small_file.hpp"
#include "settings/toml_key_depth.hpp"
#include "base/utf8.hpp"
#include "base/ascii.hpp"

namespace tessel {

namespace {

// A merged setting: a TOML value from the file, or text from the environment.
struct RawValue {
  // Points into the parsed toml::table, so that table must outlive every RawValue made from it.
  // The readers test `text` first and dereference `file` unchecked when it is empty, so one of the
  // two has to be set.
  const toml::node* file = nullptr;
  std::optional<std::string> text;
  std::string variable;  // the environment variable's name, as written, when `text` came from one
};

using RawSettings = std::map<std::string, RawValue, std::less<>>;

// Offset of the first occurrence of `header` at the start of a line.
std::optional<std::size_t> find_header_line(std::string_view text, std::string_view header) {
  // A match inside a line is passed over, and the search resumes one character further on, so a
  // header behind a `#` or behind spaces does not count.
  for (std::size_t at = text.find(header); at != std::string_view::npos; at = text.find(header, at + 1))
    if (at == 0 || text[at - 1] == '\n') return at;
  return std::nullopt;
}

// Each dereference relies on its case having fixed the node's type: value<T>() has a value there
// for the matching T.
std::string node_description(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string \"" + std::string(*node.value<std::string_view>()) + "\"";
    case toml::node_type::integer:
      return "integer `" + std::to_string(*node.value<int64_t>()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + std::to_string(*node.value<double>()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    default:
      return "date or time";
  }
}

std::string invalid_type(std::string_view key, const toml::node& node, std::string_view expected) {
  return "invalid type: " + node_description(node) + ", expected " + std::string(expected) + " for key `" +
         std::string(key) + "`";
}

constexpr const char* boolean_words =
    " (a TOML boolean, or a text of true, on, yes, 1, false, off, no or 0 in any letter case)";

// Turns raw values into typed ones. An accessor returns nullopt both for an absent key and for a
// refused value, and `error` tells the two apart. A caller can therefore read key after key
// without checking and look at `error` once at the end.
struct Converter {
  const RawSettings& raw;
  std::optional<std::string> error;

  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string. The pointer stays good as long as the entry stays in the map.
  const RawValue* find(std::string_view key) const {
    auto it = raw.find(key);
    return it == raw.end() ? nullptr : &it->second;
  }

  // The first failure wins; it is followed by where the value came from, so
  // an operator knows whether to edit the file or the environment.
  void fail(std::string_view key, std::string message) {
    if (error) return;
    // The origin is found by looking the key up again, so `key` must be the one the bad value was
    // read under, or the message would blame the wrong source.
    const RawValue* v = find(key);
    if (v && v->text)
      message += ", from the environment variable `" + v->variable + "`";
    else
      message += ", from the settings file";
    error = std::move(message);
  }

  // Text keys take no other TOML type: `output-name = 5` is an error, not "5". From the
  // environment everything is text already, so no type check is needed there.
  std::optional<std::string> text(std::string_view key) {
    const RawValue* v = find(key);
    if (!v) return std::nullopt;
    if (v->text) return v->text;
    if (auto s = v->file->value<std::string>()) return s;
    fail(key, invalid_type(key, *v->file, "a string"));
    return std::nullopt;
  }

  // Accepts a TOML integer, a TOML string of digits or environment text. The integer is
  // range-checked and returned directly; the two texts share the digit parsing at the end.
  std::optional<uint32_t> u32(std::string_view key) {
    const RawValue* v = find(key);
    if (!v) return std::nullopt;
    std::string digits;
    if (v->text) {
      digits = *v->text;
    } else if (auto i = v->file->value_exact<int64_t>()) {
      // Checked while still 64 bits wide: after the cast, -1 would pass as 4294967295 and
      // 4294967296 as 0.
      if (*i < 0 || *i > 4294967295LL) {
        fail(key, "invalid value: integer `" + std::to_string(*i) +
                      "`, expected an integer from 0 to 4294967295 for key `" + std::string(key) + "`");
        return std::nullopt;
      }
      return static_cast<uint32_t>(*i);
    } else if (auto s = v->file->value_exact<std::string>()) {
      digits = *s;
    } else {
      fail(key, invalid_type(key, *v->file, "an unsigned 32-bit integer"));
      return std::nullopt;
    }
    uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // The three checks together demand that the whole text is a number that fits: "" and "+80"
    // fail as not all digits, "80x" also leaves ptr short of the end, and 4294967296 sets ec to
    // out of range. Leading zeros pass, so "0080" gives 80.
    bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (!all_digits || ec != std::errc() || ptr != end) {
      fail(key,
           "invalid value: \"" + digits + "\", expected an unsigned 32-bit integer for key `" + std::string(key) + "`");
      return std::nullopt;
    }
    return value;
  }

  std::optional<bool> boolean(std::string_view key) {
    const RawValue* v = find(key);
    if (!v) return std::nullopt;
    std::string word;
    if (v->text) {
      word = *v->text;
    } else if (auto b = v->file->value_exact<bool>()) {
      return *b;
    } else if (auto s = v->file->value_exact<std::string>()) {
      word = *s;
    } else {
      // A TOML integer ends up here, so `hash-files = 1` is refused while `hash-files = "1"` is
      // accepted; the appended list of words tells the reader so.
      fail(key, invalid_type(key, *v->file, "a boolean") + boolean_words);
      return std::nullopt;
    }
    // Only the comparison uses the lowered copy; the error message quotes the word as it was
    // written.
    std::string l = lowered_ascii(word);
    if (l == "true" || l == "on" || l == "yes" || l == "1") return true;
    if (l == "false" || l == "off" || l == "no" || l == "0") return false;
    fail(key, "invalid value: \"" + word + "\", expected a boolean for key `" + std::string(key) + "`" + boolean_words);
    return std::nullopt;
  }

  // Case-insensitive choice among the names of an enumeration.
  template <typename Enum, std::size_t N>
  std::optional<Enum> choice(std::string_view key, std::string_view enum_name,
                             const std::pair<std::string_view, Enum> (&names)[N]) {
    // text() has already recorded an error if the value has the wrong type, so an empty result is
    // simply passed on.
    std::optional<std::string> word = text(key);
    if (!word) return std::nullopt;
    std::string l = lowered_ascii(*word);
    for (const auto& [name, value] : names)
      if (lowered_ascii(name) == l) return value;
    // Builds the list of accepted names in table order; for env_names it reads `DEV` or `PROD`,
    // each name in backquotes.
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
      expected += i ? " or `" : "`";
      expected += names[i].first;
      expected += '`';
    }
    fail(key, "enumeration " + std::string(enum_name) + " has no variant \"" + *word + "\" (expected " + expected +
                  ") for key `" + std::string(key) + "`");
    return std::nullopt;
  }
};

constexpr std::pair<std::string_view, DeployEnv> env_names[] = {{"DEV", DeployEnv::DEV}, {"PROD", DeployEnv::PROD}};
constexpr std::pair<std::string_view, ReloadWsProtocol> ws_names[] = {{"WS", ReloadWsProtocol::WS},
                                                                      {"WSS", ReloadWsProtocol::WSS}};

// A key that is absent leaves the default of SiteSettings in place. Conversion goes on after a
// failure, but only the first one is kept, so the order of the reads below decides which of
// several bad values is reported.
SettingsResult convert(const RawSettings& raw) {
  Converter c{raw, std::nullopt};
  SiteSettings s;
  // Held apart until the end because this is the one required key: whether it is missing can be
  // judged only once conversion errors have been ruled out.
  std::optional<std::string> output_name = c.text("output-name");
  if (auto v = c.text("site-root")) s.site_root = *v;
  if (auto v = c.text("site-pkg-dir")) s.site_pkg_dir = *v;
  if (auto v = c.choice("env", "Env", env_names)) s.env = *v;
  if (auto v = c.text("site-addr")) {
    if (auto addr = parse_socket_address(*v))
      s.site_addr = *addr;
    else
      c.fail("site-addr", "invalid socket address syntax: \"" + *v +
                              "\" for key `site-addr` (expected a.b.c.d:port or [IPv6]:port; no host names)");
  }
  if (auto v = c.u32("reload-port")) s.reload_port = *v;
  if (auto v = c.u32("reload-external-port")) s.reload_external_port = *v;
  if (auto v = c.choice("reload-ws-protocol", "ReloadWSProtocol", ws_names)) s.reload_ws_protocol = *v;
  if (auto v = c.text("not-found-path")) s.not_found_path = *v;
  if (auto v = c.text("hash-file")) s.hash_file = *v;
  if (auto v = c.boolean("hash-files")) s.hash_files = *v;
  // Must come before the test for a missing output-name. With `output-name = 5` the optional is
  // empty too, and the other order would report the field as missing instead of naming its wrong
  // type.
  if (c.error) return failure(SettingsError{SettingsErrorKind::ConfigError, *c.error});
  if (!output_name) return failure(SettingsError{SettingsErrorKind::ConfigError, "missing field `output-name`"});
  s.output_name = *output_name;
  return s;
}

}  // namespace

// Maps a variable's name to a settings key: for a prefix P, both `P_SITE_ADDR` and `p_site_addr`
// give `site-addr`. Names without the prefix give nullopt.
std::optional<std::string> environment_key(std::string_view name) {
  std::string l = lowered_ascii(name);
  std::string prefix = lowered_ascii(settings_prefix) + "_";
  // `<=` also turns away a name that is the prefix and its underscore with nothing after it, which
  // would give an empty key.
  if (l.size() <= prefix.size() || l.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string key = l.substr(prefix.size());
  // Every underscore becomes a dash, so a key that itself contains an underscore cannot be set
  // from the environment.
  for (char& ch : key)
    if (ch == '_') ch = '-';
  return key;
}

// The dereference depends on the literal being a numeric address with a port; a host name here
// would leave the optional empty.
SocketAddress SiteSettings::default_site_addr() { return *parse_socket_address("127.0.0.1:3000"); }

// Writes the form parse_socket_address reads back. The brackets keep the colons of an IPv6 address
// apart from the one before the port: ::1 with port 3000 gives [::1]:3000. The buffer is sized for
// IPv6, the longer of the two forms.
std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN];
  std::string out;
  if (is_v6) {
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    out += '[';
    out += buf;
    out += ']';
  } else {
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    out += buf;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:3000" splits
  // into "[::1]" and "3000".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  // At most five digits get through, so the value is 99999 at the most. That is why the result of
  // from_chars below goes unchecked and only the comparison with 65535 remains. Port 0 is
  // accepted.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port > 65535) return std::nullopt;
  SocketAddress addr;
  addr.port = static_cast<uint16_t>(port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a string_view into the middle of the text is not,
    // hence the copy.
    std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), &addr.v6) != 1) return std::nullopt;
    addr.is_v6 = true;
    return addr;
  }
  std::string v4(host);
  // Turns away host names and IPv6 addresses without brackets: "::1:3000" arrives here as host
  // "::1". An empty host passes this test and is refused by inet_pton.
  if (v4.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET, v4.c_str(), &addr.v4) != 1) return std::nullopt;
  return addr;
}

std::string SettingsError::report() const {
  std::string line;
  switch (kind) {
    case SettingsErrorKind::ConfigNotFound:
      line = "ConfigNotFound";
      break;
    case SettingsErrorKind::ConfigSectionNotFound:
      line = "ConfigSectionNotFound";
      break;
    case SettingsErrorKind::ConfigError:
      line = "ConfigError";
      break;
  }
  if (!message.empty()) line += ": " + message;
  // Messages quote values from the file and the environment, which may contain line breaks;
  // replacing them keeps the report on one line.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

namespace {

// Where the settings table begins: the first primary header at the start of
// a line, else the first such secondary header.
struct SettingsTableStart {
  std::size_t offset;
  std::string_view header;
};

std::optional<SettingsTableStart> locate_settings_table(std::string_view file_text) {
  if (std::optional<std::size_t> at = find_header_line(file_text, primary_header))
    return SettingsTableStart{*at, primary_header};
  // Reached only when no primary header starts a line, so a primary header wins even over a
  // secondary one that stands earlier in the file.
  if (std::optional<std::size_t> at = find_header_line(file_text, secondary_header))
    return SettingsTableStart{*at, secondary_header};
  return std::nullopt;
}

// The settings table of the file as TOML: the text from the first header on,
// with every header of its kind removed.
Result<toml::table, SettingsError> parse_settings_table(std::string_view file_text) {
  std::optional<SettingsTableStart> located = locate_settings_table(file_text);
  if (!located)
    return failure(SettingsError{SettingsErrorKind::ConfigSectionNotFound,
                                 "neither `" + std::string(primary_header) + "` nor `" + std::string(secondary_header) +
                                     "` stands at the start of a line"});
  const std::string_view active = located->header;

  // Keep the line numbering of the file so parse errors point at the right line.
  std::string_view before = file_text.substr(0, located->offset);
  std::string text(static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')), '\n');
  std::string_view rest = file_text.substr(located->offset);
  text.reserve(text.size() + rest.size());
  // Copies the stretches between headers and leaves out the headers themselves, but not their line
  // breaks. With H as the header, "H\na=1\nH\nb=2" becomes "\na=1\n\nb=2", so both keys land at
  // the top level of the document. A key repeated under two such headers is then a duplicate,
  // which TOML forbids.
  for (std::size_t at = 0;;) {
    std::size_t next = rest.find(active, at);
    text.append(rest.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + active.size();
  }

  // The library parses a dotted key recursively, part by part.
  if (auto line = find_overlong_dotted_key(text))
    return failure(SettingsError{SettingsErrorKind::ConfigError, "TOML parse error at line " + std::to_string(*line) +
                                                                     ": a key or table header of more than " +
                                                                     std::to_string(max_toml_key_parts) +
                                                                     " dotted parts"});

  try {
    // Must stay behind the key-depth check above. The returned table owns its strings, so it does
    // not depend on `text`, which ends with this function.
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return failure(SettingsError{SettingsErrorKind::ConfigError,
                                 "TOML parse error at line " + std::to_string(where.line) + ", column " +
                                     std::to_string(where.column) + ": " + std::string(e.description())});
  }
}

}  // namespace

// Collects the file's values first and lays the environment over them, so a variable beats the
// file. `environ` is a null-terminated array of NAME=value entries and may itself be null.
SettingsResult parse_settings(std::string_view file_text, char** environ) {
  Result<toml::table, SettingsError> parsed = parse_settings_table(file_text);
  if (!parsed) return failure(std::move(parsed.error()));
  const toml::table& document = parsed.value();

  RawSettings raw;
  // Takes every top-level entry, subtables included. convert() asks for keys by name, so an entry
  // it does not ask for has no effect. The pointers refer to `parsed`, which lives until convert()
  // has returned.
  for (const auto& [key, node] : document) raw[std::string(key.str())].file = &node;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view assignment(*entry);
    std::size_t eq = assignment.find('=');
    // Entries that are not valid UTF-8 are skipped without an error, so their bytes reach neither
    // the settings nor the messages.
    if (eq == std::string_view::npos || !is_valid_utf8(assignment)) continue;
    if (auto key = environment_key(assignment.substr(0, eq))) {
      // Creates the entry or takes over the file's one; clearing `file` keeps a single source per
      // value. An empty value still overrides the file. If two variables differ only in case they
      // share a key, and the later entry wins.
      RawValue& v = raw[*key];
      v.file = nullptr;
      // Split at the first `=`, so the value may contain more of them: "a=b=c" gives "b=c".
      v.text = std::string(assignment.substr(eq + 1));
      v.variable = std::string(assignment.substr(0, eq));
    }
  }
  return convert(raw);
}

// Lists the keys that stand directly in the settings table of the file; the environment plays no
// part. Tables and arrays of tables are left out, while plain arrays stay in.
Result<std::vector<std::string>, SettingsError> settings_file_keys(std::string_view file_text) {
  Result<toml::table, SettingsError> parsed = parse_settings_table(file_text);
  if (!parsed) return failure(std::move(parsed.error()));
  std::vector<std::string> keys;
  for (const auto& [key, node] : parsed.value())
    if (!node.is_table() && !node.is_array_of_tables()) keys.emplace_back(key.str());
  return keys;
}

namespace {

bool is_known_settings_key(std::string_view key) {
  return std::find(std::begin(known_settings_keys), std::end(known_settings_keys), key) !=
         std::end(known_settings_keys);
}

// The known keys in the tables below `table` (whose header is `path`, empty
// for the document): with `keys_ignored`, those of `table` itself as well.
void collect_ignored_keys(const toml::table& table, const std::string& path, bool array_element, bool keys_ignored,
                          std::vector<IgnoredKey>& found) {
  for (const auto& [key, node] : table) {
    // The dotted path of the child, as it would stand in a header: key `b` under path `a` gives
    // `a.b`.
    const std::string child = path.empty() ? std::string(key.str()) : path + "." + std::string(key.str());
    if (const toml::table* inner = node.as_table()) {
      // From here down `keys_ignored` is true, since settings are read only from the top level of
      // the settings table: a known key in a subtable has no effect.
      collect_ignored_keys(*inner, child, false, true, found);
    } else if (node.is_array_of_tables()) {
      // is_array_of_tables() has established that each element is a table, which is what allows
      // as_table() to be dereferenced.
      for (const toml::node& element : *node.as_array())
        collect_ignored_keys(*element.as_table(), child, true, true, found);
    } else if (keys_ignored && is_known_settings_key(key.str())) {
      // The header is rebuilt as the file would show it: path `a` gives [[a]] for an element of an
      // array and [a] otherwise, and a table `x` inside such an element gives [a.x]. An empty
      // header means the key stood under none.
      found.push_back({std::string(key.str()), path.empty()    ? std::string()
                                               : array_element ? "[[" + path + "]]"
                                                               : "[" + path + "]"});
    }
  }
}

}  // namespace

Result<IgnoredKeys, SettingsError> settings_file_ignored_keys(std::string_view file_text) {
  Result<toml::table, SettingsError> parsed = parse_settings_table(file_text);
  if (!parsed) return failure(std::move(parsed.error()));
  // The dereference holds because parse_settings_table succeeded on the same text, which it can do
  // only after locating a header.
  const SettingsTableStart start = *locate_settings_table(file_text);
  IgnoredKeys found{start.header, {}};
  // The text before the settings header is dropped unread, TOML or not;
  // only when it is TOML can its keys be named.
  std::string_view before = file_text.substr(0, start.offset);
  if (!find_overlong_dotted_key(before)) {
    try {
      // Here even top-level keys count as ignored, since they stand before the settings table. If
      // parsing throws, collect_ignored_keys has not begun, so no partial findings are left
      // behind.
      collect_ignored_keys(toml::parse(before), "", false, true, found.keys);
    } catch (const toml::parse_error&) {
    }
  }
  // `keys_ignored` is false at this level because these are the keys that do take effect; only
  // those in tables further down are reported.
  collect_ignored_keys(parsed.value(), "", false, false, found.keys);
  return found;
}

// Reads the file, checks that it is UTF-8 and passes it to parse_settings. Any failure before that
// last step is reported through not_found.
SettingsResult load_settings(const std::string& path, char** environ) {
  // Every way the file cannot be read as text is ConfigNotFound; the report
  // says where we looked and why, since the path is relative to the
  // working directory.
  auto not_found = [&](const std::string& why) {
    std::string where = "the settings file `" + path + "`";
    if (!path.starts_with('/')) {
      char directory[PATH_MAX];
      where += ::getcwd(directory, sizeof directory) ? " in `" + std::string(directory) + "`"
                                                     : " in a working directory that cannot be named";
    }
    return failure(SettingsError{SettingsErrorKind::ConfigNotFound, where + ": " + why});
  };
  std::string text;
  Status<SmallFileError> read = read_small_file(path, max_settings_file_size, text);
  if (!read) {
    const SmallFileError& error = read.error();
    std::string why = "cannot be read: " + error.reason;
    // An error number of 0 is taken to mean that no system call was behind the failure, so it is
    // not printed.
    if (error.os_error) why += " (os error " + std::to_string(error.os_error) + ")";
    return not_found(why);
  }
  const std::size_t valid = valid_utf8_length(text);
  if (valid != text.size()) {
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(valid), '\n'));
    return not_found("not valid UTF-8 (byte " + std::to_string(valid) + ", line " + std::to_string(line) + ")");
  }
  return parse_settings(text, environ);
}

}  // namespace tessel
