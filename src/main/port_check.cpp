/*
 * Decides whether the port of site-addr could be bound by the user running the check, and adds at
 * most one refusal. check_port tries the ways out from cheapest to dearest: port 0, a port at or
 * above the unprivileged start, the bind capability, a socket passed through the environment, and
 * last a listener already in the kernel's socket table. The first that holds ends the check. The
 * helpers read that table as plain text, splitting each line into fields and comparing the local
 * address byte for byte with the configured one.
 */
#include "main/port_check.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/small_file.hpp"
#include "main/passed_listener.hpp"

namespace tessel {

namespace {

// Linux's default for net.ipv4.ip_unprivileged_port_start.
constexpr unsigned default_unprivileged_start = 1024;
// Despite ipv4 in its path, this setting governs IPv6 ports as well, so one file serves both
// address families.
constexpr const char* unprivileged_start_file = "/proc/sys/net/ipv4/ip_unprivileged_port_start";

// Asks the kernel for the effective set, the one that counts when binding. Version 3 of the call
// spreads the capabilities over two 32-bit words: CAP_NET_BIND_SERVICE is 10, so its flag is bit
// 10 of word 0. When the call fails, being root stands in for the answer.
bool has_bind_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_NET_BIND_SERVICE / 32].effective & (1u << (CAP_NET_BIND_SERVICE % 32))) != 0;
}

// Digits at the start are enough, so the newline that ends the file does no harm: "1024\n" gives
// 1024. An unreadable file or text without a leading number gives nothing, and check_port then
// falls back on the default.
std::optional<unsigned> unprivileged_start() {
  std::string text;
  if (!read_small_file(unprivileged_start_file, 64, text)) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The whole text must be hexadecimal digits: "0050" gives 80, while an empty field or one with
// trailing characters gives nothing.
std::optional<std::uint32_t> hex_word(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next field of a table line, separated by spaces.
std::string_view next_field(std::string_view& line) {
  std::size_t begin = line.find_first_not_of(' ');
  // At the end of the line both the field and the rest become empty, so further calls keep
  // returning empty fields.
  if (begin == std::string_view::npos) return line = {};
  std::size_t end = line.find(' ', begin);
  std::string_view field = line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  return field;
}

// "0100007F:0050": the address as the kernel prints it, 32-bit words in the
// machine's own byte order, then the port.
bool same_address(std::string_view local, const SocketAddress& address) {
  std::size_t colon = local.find(':');
  if (colon == std::string_view::npos) return false;
  std::optional<std::uint32_t> port = hex_word(local.substr(colon + 1));
  if (!port || *port != address.port) return false;
  std::string_view words = local.substr(0, colon);
  unsigned char bytes[16];
  const std::size_t size = address.is_v6 ? 16 : 4;
  if (words.size() != size * 2) return false;
  // Each group of eight digits is read as a number and stored back in machine order, which
  // restores the bytes in memory: on a little-endian machine "0100007F" becomes 7F 00 00 01, that
  // is 127.0.0.1.
  for (std::size_t i = 0; i < size / 4; ++i) {
    std::optional<std::uint32_t> word = hex_word(words.substr(i * 8, 8));
    if (!word) return false;
    std::memcpy(bytes + i * 4, &*word, 4);
  }
  return std::memcmp(bytes, address.is_v6 ? static_cast<const void*>(&address.v6) : &address.v4, size) == 0;
}

}  // namespace

bool holds_listener(std::string_view table, const SocketAddress& address) {
  constexpr std::string_view listening = "0A";  // TCP_LISTEN
  while (!table.empty()) {
    std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    // The order of these calls follows the table's columns. The heading line needs no special
    // case, because its fourth field is not the listening state.
    next_field(line);  // the slot number
    std::string_view local = next_field(line);
    next_field(line);  // the remote address
    if (next_field(line) == listening && same_address(local, address)) return true;
  }
  return false;
}

void check_port(const SocketAddress& address, const std::string& source, const std::string& user, char** environ,
                CheckFindings& findings) {
  if (address.port == 0) return;  // any free port, chosen by the system
  const std::optional<unsigned> start = unprivileged_start();
  if (address.port >= start.value_or(default_unprivileged_start) || has_bind_capability()) return;
  // An error counts like a passed socket here: LISTEN_PID then names this process, so the matter
  // is not a missing privilege.
  if (Result<int, std::string> passed = passed_descriptor_count(environ, ::getpid()); !passed || passed.value() > 0)
    return;  // tessel takes the passed socket (or says what is wrong with it)
  std::string table;
  const char* held = address.is_v6 ? "/proc/self/net/tcp6" : "/proc/self/net/tcp";
  // The table of a busy host is large; what cannot be read counts as no socket held.
  if (read_small_file(held, 64 << 20, table) && holds_listener(table, address)) return;
  const std::string limit = std::to_string(start.value_or(default_unprivileged_start));
  refuse(findings, "site-addr " + address.text() + " (from " + source + "): " + user + " may not bind port " +
                       std::to_string(address.port) + ", below " + limit +
                       " (it lacks CAP_NET_BIND_SERVICE, and net.ipv4.ip_unprivileged_port_start " +
                       (start ? "is " + limit : "cannot be read; the kernel's default is " + limit) +
                       "), and no socket is passed or held on that address: let the instance's socket unit "
                       "(tessel@.socket) hold it, or set a port from " +
                       limit + " up.");
}

}  // namespace tessel
