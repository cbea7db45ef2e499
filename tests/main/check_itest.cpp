// tessel-check as a real process in a scratch directory: settings failures
// reported as tessel reports them, each bad site refused with its line, each
// operator mistake named with its fix (refused or warned), and a good site
// accepted with the build it was checked against, then served.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "support/server_process.hpp"

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

// Serves as user id and group id alike in start_check. The port test spells out "user nobody", so
// its expected lines rely on the password database giving this id that name; user_of_check falls
// back to the bare number.
constexpr uid_t nobody = 65534;

// The check is looked for beside the server binary, so both must be built into the same directory.
// If it is absent, execve fails in the child and the run ends with status 126.
std::string check_binary() { return std::filesystem::path(TESSEL_BINARY).parent_path() / "tessel-check"; }

// A file that cannot be opened gives an empty string, just as an empty file does, so a caller that
// needs the difference must test for it. Binary mode keeps the module's bytes unchanged.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Read once, during static initialisation, before any test runs. A missing file raises no error
// here: the string is then empty, and the rows that expect a matching bundle fail later.
const std::string good_module = read_file(std::string(TESSEL_SOURCE_DIR) + "/site/pkg/tessel.wasm");

// The bundle as web/build writes it; the module is the committed one, which
// holds the table of the pages this tessel renders.
void write_bundle(const TempDir& dir, const std::string& directory, const std::string& stem = "tessel") {
  // The contents of the three files matter to the stale-hash rows, which write hashed copies with
  // either the same text or another one. Changing a string here means changing those copies too.
  dir.write(directory + "/" + stem + ".js", "export default function init() {}\n");
  dir.write(directory + "/" + stem + ".wasm", good_module);
  dir.write(directory + "/" + stem + ".css", "body { margin: 0; }\n");
}

// Ends inside the [site] table and with a newline, so a row can append further keys of that table
// directly, or open another table after it.
const std::string settings_head = "[site]\noutput-name = \"tessel\"\nsite-root = \"site\"\n";

// How the check is started. Without `as_nobody` it runs as the test does;
// with it, as user nobody when the test runs as root (otherwise as the test's
// own user, which cannot read a file of mode 000 either). `own_network`
// gives it a network namespace of its own with the loopback up, where
// `unprivileged_start` sets net.ipv4.ip_unprivileged_port_start and a
// listener on `held` stays open while the check runs.
struct Launch {
  // Entries of the form NAME=value. They are the check's whole environment apart from the few
  // variables run_check passes on and the two that passed_socket adds.
  std::vector<std::string> env;
  bool as_nobody = false;
  bool own_network = false;
  // Looked at only when own_network is set, as is `held`. Without a namespace of its own the
  // launch ignores both, so the machine's setting is never written.
  std::optional<int> unprivileged_start;
  std::optional<std::string> held;  // a.b.c.d:port or [v6]:port
  bool passed_socket = false;       // LISTEN_PID and LISTEN_FDS=1 name the check itself
  std::vector<std::string> args;
};

bool runs_as_root() { return ::geteuid() == 0; }

// Uses the same condition as the privilege drop in start_check, so the expected text names the
// user the check really runs as. The two conditions must change together. An id without a password
// entry is shown as its number, "user 1234" for 1234.
std::string user_of_check(const Launch& launch) {
  const uid_t uid = launch.as_nobody && runs_as_root() ? nobody : ::geteuid();
  const passwd* entry = ::getpwuid(uid);
  return entry ? "user " + std::string(entry->pw_name) : "user " + std::to_string(uid);
}

bool bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  // Reads the flags, adds IFF_UP and writes them back, so the other flags stay as they were. The
  // comma expression yields true whatever the flags are, which lets the chain go on to the second
  // ioctl.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP, true) &&
            ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// A listening socket on `address`, left open across the exec.
bool hold_listener(const std::string& address) {
  // The opening bracket alone decides the family, so an IPv6 address must be written in brackets;
  // `address` must not be empty, because front() is called on it.
  const bool v6 = address.front() == '[';
  // The last colon is the one before the port, since an IPv6 host has colons of its own. For
  // "[::1]:443" the colon is at 5, so the host is the three characters from 1, "::1", and the port
  // is 443.
  const std::size_t colon = address.rfind(':');
  const std::string host = v6 ? address.substr(1, colon - 2) : address.substr(0, colon);
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
  // Zeroed and large enough for either family; `length` then carries the size of the one actually
  // filled in, which bind needs.
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
    length = sizeof *a;
  }
  // Made without SOCK_CLOEXEC and never closed here: the descriptor has to cross the execve so
  // that the port is still held while the check runs. It goes away when the check exits.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd, 16) == 0;
}

// In the forked child: everything the launch asks for, then the check.
[[noreturn]] void start_check(const std::string& dir, const Launch& launch, std::vector<std::string> env) {
  // _exit rather than exit, because the child is a copy of the test process and must not run its
  // exit handlers or flush its buffered output a second time. Each step has its own status from
  // 120 up, which tells run_check where the launch failed.
  auto fail = [](int status) { _exit(status); };
  if (::chdir(dir.c_str()) != 0) fail(120);
  // Output goes to files in the scratch directory instead of pipes, so the parent can wait first
  // and read afterwards without the child ever blocking on a full pipe. They are opened before the
  // user changes, so the directory need not be writable for nobody.
  int out = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 survive the execve while
  // the two originals are closed by it.
  if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(121);
  if (launch.own_network) {
    // Must come before the change of user below: leaving the namespace, raising the loopback,
    // writing the sysctl and binding a low port for `held` all need root's capabilities.
    if (::unshare(CLONE_NEWNET) != 0 || !bring_loopback_up()) fail(122);
    if (launch.unprivileged_start) {
      const std::string value = std::to_string(*launch.unprivileged_start);
      // This sysctl belongs to the network namespace, so after the unshare the write changes only
      // the child's own value. A short write counts as a failure, as the kernel might have taken
      // only part of the number.
      int fd = ::open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) fail(123);
      ::close(fd);
    }
    if (launch.held && !hold_listener(*launch.held)) fail(124);
  }
  if (launch.passed_socket) {
    // The process id stays the same across execve, so the value names the check itself. It can
    // only be filled in here, since the parent does not know the id before the fork.
    env.push_back("LISTEN_PID=" + std::to_string(::getpid()));
    env.push_back("LISTEN_FDS=1");
  }
  if (launch.as_nobody && runs_as_root()) {
    // Groups go first and the user last, because once the user id is dropped the process may no
    // longer change its groups. Setting real, effective and saved ids together leaves no way back
    // to root and clears the capabilities, among them the one for binding low ports.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0)
      fail(125);
  }
  std::vector<std::string> argv{check_binary()};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  // The pointers lead into the strings of `argv` and `env`, so they are collected only once both
  // vectors are complete; a later push_back could move the strings and leave the pointers
  // dangling.
  std::vector<char*> arguments, environment;
  for (std::string& a : argv) arguments.push_back(a.data());
  arguments.push_back(nullptr);
  for (std::string& e : env) environment.push_back(e.data());
  // execve finds the end of each array by a null pointer, hence the extra element after the last
  // string.
  environment.push_back(nullptr);
  ::execve(arguments[0], arguments.data(), environment.data());
  // Reached only when execve failed, for instance because the binary does not exist; a successful
  // call does not return.
  _exit(126);
}

// Forks, lets start_check turn the child into the check, polls until it ends and then reads the
// two output files. Callers get the exit status and both streams, while trouble with the launch
// itself is reported here as a test failure.
ProcessOutput run_check(const TempDir& dir, const Launch& launch = {}) {
  // The environment is built up from the row's own entries instead of copied, so a TESSEL_
  // variable set in the tester's shell cannot change a result. PATH and the sanitizer options are
  // passed on when they are set.
  std::vector<std::string> env = launch.env;
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  if (launch.as_nobody) ::chmod(dir.path().c_str(), 0755);  // mkdtemp makes it 0700
  const pid_t pid = ::fork();
  if (pid == 0) start_check(dir.path(), launch, env);
  ProcessOutput out;
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return out;
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  // waitpid has no time limit of its own, so it is polled without blocking every 5 ms until the
  // child has ended or 20 seconds are over.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // By now the child is killed and reaped, so no zombie stays behind. What it wrote is not
      // read: the caller gets an output object without it.
      ADD_FAILURE() << "the check was still running after 20 s";
      return out;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A check ended by a signal becomes -1, which no row expects, so a crash fails the row's own
  // comparison of the status.
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.out = read_file(dir.path() + "/.stdout");
  out.err = read_file(dir.path() + "/.stderr");
  // The check's statuses expected in this file are 0, 1, 2 and 101, all below the launch's range
  // of 120 to 126, so the two cannot be confused. With 122, for example, the network namespace
  // could not be set up.
  EXPECT_LT(out.exit_status, 120) << "the launch failed before the check ran (status " << out.exit_status << ")";
  return out;
}

// Whether a child can leave the test's network namespace (root, and allowed to).
bool can_have_own_network() {
  // Tried out in a child because unshare acts on the calling process: done here directly, it would
  // move the whole test program into an empty network. The child's exit status carries the answer,
  // and a failed fork counts as no.
  const pid_t pid = ::fork();
  if (pid == 0) _exit(runs_as_root() && ::unshare(CLONE_NEWNET) == 0 && bring_loopback_up() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sets the file's modification time an hour back.
void age(const std::string& path) {
  struct stat status;
  // A failed assertion returns from this function only; the caller goes on with a file whose time
  // is unchanged.
  ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
  // utimensat takes the access time first and the modification time second. The access time is
  // written back as it was, and 3600 seconds come off the other with its nanoseconds kept.
  const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec - 3600, status.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The check names resolved paths, so expected text must be resolved too, or a temporary directory
// reached through a link would never match. A path that cannot be resolved is returned unchanged.
std::string real(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? resolved : path;
}

// Counts newline characters, so a last line without one is not counted. The rows therefore also
// require that each reported line is finished.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The package version and commit a package made now would carry, as the
// packaging asks cmake/TesselVersion.cmake for them.
// The package version and commit the build wrote for tessel-check, read
// from the source it compiled: what the binary under test must name, even
// when the tree has changed since it was built.
std::pair<std::string, std::string> current_version() {
  std::string text;
  // If the source cannot be opened, `text` stays empty and so do both results; the assertions in
  // the test that uses them stop it before any comparison.
  if (FILE* file = std::fopen(TESSEL_BUILD_VERSION_SOURCE, "r")) {
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
  }
  // Returns what stands between the first two double quotes after `name`: from build_commit =
  // "abc" it takes abc. A missing name or quote gives an empty string. Escaped quotes are not
  // understood.
  auto quoted_after = [&](std::string_view name) -> std::string {
    std::size_t at = text.find(name);
    if (at == std::string::npos) return {};
    // When the opening quote is missing, npos is passed on as `close` without searching: npos + 1
    // would wrap to 0 and the search would start again at the top of the file.
    std::size_t open = text.find('"', at), close = open == std::string::npos ? open : text.find('"', open + 1);
    return close == std::string::npos ? std::string{} : text.substr(open + 1, close - open - 1);
  };
  return {quoted_after("build_package_version ="), quoted_after("build_commit =")};
}

TEST(Check, SettingsFailuresAreReportedAsTesselReportsThem) {
  const char* files[] = {
      nullptr,                                          // no settings file
      "output-name = \"x\"\n",                          // no table header
      "[site]\noutput-name = \n",                       // TOML error
      "[site]\nsite-root = \"site\"\n",                 // no output name
      "[site]\noutput-name = \"x\"\nhash-files = 1\n",  // a value that does not convert
  };
  for (const char* file : files) {
    // A fresh directory for each case, so neither the settings file nor anything the programs
    // write reaches the next one. Both programs run in the same directory, one after the other,
    // which is what makes their messages comparable.
    TempDir dir;
    if (file) dir.write("tessel.toml", file);
    ProcessOutput checked = run_check(dir);
    ProcessOutput served = [&] {
      ServerProcess p(dir.path());
      // A server that does not exit within ten seconds is replaced by a default ProcessOutput, so
      // the case goes on to the comparisons below instead of reading an empty optional.
      return p.wait_exit(10s).value_or(ProcessOutput{});
    }();
    EXPECT_EQ(checked.exit_status, 101) << (file ? file : "no file");
    EXPECT_EQ(served.exit_status, 101);
    // Without this, two programs that both said nothing would pass the equality that follows.
    EXPECT_FALSE(checked.err.empty());
    EXPECT_EQ(checked.err, served.err);
    EXPECT_EQ(checked.out, "");
  }
}

// One row per way a site or its settings can be wrong. `lines` are expected
// on standard error, each the start of a line ("tessel-check: " before it
// unless it is tessel's own settings report), and no other line; <dir> stands for the directory, <user> for the user
// the check runs as. With exit status 0, standard output is the result line ending in `result_end`.
struct Mistake {
  const char* why;
  // May contain <dir> and <user>, which expect_mistake_lines replaces before writing the file, so
  // a row can name an absolute path that is not known until the directory exists.
  std::string settings;                      // the whole settings file
  std::function<void(const TempDir&)> site;  // makes the site
  int exit_status;
  std::vector<std::string> lines;
  Launch launch = {};
  // The default suits a site accepted without a warning. A row that expects warnings must give its
  // own ending with their number, such as "which matches it; 1 warning above".
  std::string result_end = "which matches it";
};

// Directories a row closed to its user opened again, so that the test's
// user can remove the tree.
void make_removable(const std::string& path) {
  ::chmod(path.c_str(), 0755);
  // The error code keeps a directory that still cannot be listed from throwing. Links are skipped
  // in the loop: one row links the site to its own parent, and following it would go round in
  // circles, while other links could lead out of the tree.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec))
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) make_removable(entry.path());
}

// Carries out one row: writes the settings, builds the site, runs the check and compares status,
// result line and messages. The comparisons do not stop at the first mismatch, so one run shows
// everything that is off in a row.
void expect_mistake_lines(const Mistake& c) {
  TempDir dir;
  const std::string at = real(dir.path());
  auto placed = [&](std::string text) {
    // Replaces every occurrence, not only the first; 5 and 6 are the lengths of the two
    // placeholders. The loops end because neither the directory nor the user name is expected to
    // contain the placeholder itself.
    for (std::size_t p; (p = text.find("<dir>")) != std::string::npos;) text.replace(p, 5, at);
    for (std::size_t p; (p = text.find("<user>")) != std::string::npos;) text.replace(p, 6, user_of_check(c.launch));
    return text;
  };
  dir.write("tessel.toml", placed(c.settings));
  c.site(dir);
  ProcessOutput out = run_check(dir, c.launch);
  EXPECT_EQ(out.exit_status, c.exit_status) << c.why << "\n" << out.err;
  if (c.exit_status == 0) {
    // Only the start and the end of the result line are compared here; the version and commit
    // between them are checked in full by the test of good sites.
    EXPECT_TRUE(out.out.starts_with("tessel-check: " + at + "/tessel.toml: tessel ")) << c.why << "\n" << out.out;
    EXPECT_TRUE(out.out.ends_with(c.result_end + "\n")) << c.why << "\n" << out.out;
  } else {
    EXPECT_EQ(out.out, "") << c.why;
  }
  // The count and the searches below work together: the searches find each expected line by its
  // beginning, and the count catches a line nobody expected.
  EXPECT_EQ(line_count(out.err), c.lines.size()) << c.why << "\n" << out.err;
  for (const std::string& line : c.lines)
    // tessel's own settings report stands as tessel writes it.
    EXPECT_NE(out.err.find((line.starts_with("Config") ? "" : "tessel-check: ") + placed(line)), std::string::npos)
        << c.why << ": expected\n  " << placed(line) << "\ngot\n"
        << out.err;
  // Has to run before `dir` goes out of scope, since some rows leave directories with mode 0 that
  // an ordinary user could not empty.
  make_removable(dir.path());
}

TEST(Check, EachBadSiteIsRefusedWithALineNamingThePath) {
  const auto bundle = [](const TempDir& d) { write_bundle(d, "site/pkg"); };
  const std::string no_bundle_file = ": No such file or directory: put the bundle built with this tessel into "
                                     "<dir>/site/pkg/ (output-name is \"tessel\").";
  const Mistake cases[] = {
      {"a misspelt key, the site root then being the working directory",
       "[site]\noutput-name = \"tessel\"\nsite_root = \"site\"\n",
       [](const TempDir& d) { write_bundle(d, "pkg"); },
       1,
       {"<dir>/tessel.toml: `site_root` is no setting of tessel, which ignores it: did you mean `site-root`? Rename "
        "or remove it.",
        "site root <dir>: holds the settings file <dir>/tessel.toml, which tessel would serve to anyone as "
        "/assets/tessel.toml: keep the site in a directory of its own and set site-root to it."}},
      {"another unknown key",
       settings_head + "hash_file = \"h.txt\"\n",
       bundle,
       1,
       {"<dir>/tessel.toml: `hash_file` is no setting of tessel, which ignores it: did you mean `hash-file`? Rename "
        "or remove it."}},
      {"a site root that does not exist",
       settings_head,
       [](const TempDir&) {},
       1,
       {"site root <dir>/site: No such file or directory: set site-root in <dir>/tessel.toml to the site's "
        "directory."}},
      {"a site root that is a file",
       settings_head,
       [](const TempDir& d) { d.write("site", "not a directory"); },
       1,
       {"site root <dir>/site: not a directory: set site-root in <dir>/tessel.toml to the site's directory."}},
      {"an empty site root",
       "[site]\noutput-name = \"tessel\"\nsite-root = \"\"\n",
       [](const TempDir&) {},
       1,
       {"<dir>/tessel.toml: site-root is empty: set it to the site's directory."}},
      {"a site root the user cannot read",
       settings_head,
       [](const TempDir& d) {
         // The bundle is written while the directory is still open, and the mode is taken away
         // last. Root ignores file modes, which is why the row asks for nobody.
         write_bundle(d, "site/pkg");
         ::chmod((d.path() + "/site").c_str(), 0);
       },
       1,
       {"site root <dir>/site: cannot be read by <user> "},
       {.as_nobody = true}},
      {"a site root that links to the settings file's directory",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "pkg");
         // With site pointing at its own parent, site/pkg is the pkg directory written above, so
         // the bundle is found and the settings file is the only complaint. A failed assertion
         // leaves just this lambda, and the check still runs.
         ASSERT_EQ(::symlink(".", (d.path() + "/site").c_str()), 0);
       },
       1,
       {"site root <dir>/site: holds the settings file <dir>/tessel.toml, which tessel would serve to anyone as "
        "/assets/tessel.toml: keep the site in a directory of its own and set site-root to it."}},
      {"no bundle at all",
       settings_head,
       [](const TempDir& d) { d.write("site/website.css", ""); },
       1,
       {"bundle file <dir>/site/pkg/tessel.js" + no_bundle_file,
        "bundle file <dir>/site/pkg/tessel.wasm" + no_bundle_file,
        "bundle file <dir>/site/pkg/tessel.css" + no_bundle_file}},
      {"another output name than the bundle's",
       "[site]\noutput-name = \"blog\"\nsite-root = \"site\"\n",
       bundle,
       1,
       {"bundle file <dir>/site/pkg/blog.js: No such file or directory: put the bundle built with this tessel into "
        "<dir>/site/pkg/ (output-name is \"blog\").",
        "bundle file <dir>/site/pkg/blog.wasm: No such", "bundle file <dir>/site/pkg/blog.css: No such"}},
      {"a directory in place of the stylesheet",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         // The regular file has to go first, because the next write needs a directory of the same
         // name to put its file in.
         std::filesystem::remove(d.path() + "/site/pkg/tessel.css");
         d.write("site/pkg/tessel.css/inside", "");
       },
       1,
       {"bundle file <dir>/site/pkg/tessel.css: not a regular file: put the bundle built with this tessel into "}},
      {"a module without the key table",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         // Only the header of a WebAssembly module: the magic bytes and the version. The explicit
         // length of 8 is needed because the literal begins with a zero byte and would otherwise
         // give an empty string.
         d.write("site/pkg/tessel.wasm", std::string("\0asm\1\0\0\0", 8));
       },
       1,
       {"bundle file <dir>/site/pkg/tessel.wasm: was built for other pages than this tessel renders (its key table "
        "differs, so pages would fail to hydrate): put the bundle built with this tessel into <dir>/site/pkg/ "
        "(output-name is \"tessel\")."}},
      {"a module whose table has one key more",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         std::string module = good_module;
         // The table is located by its marker, not by a fixed offset, so the row survives a
         // rebuilt module. Without the assertion, a missing marker would give npos and the index
         // below would run outside the string.
         std::size_t table = module.find("tslkeys1");
         ASSERT_NE(table, std::string::npos);
         // The marker takes 8 bytes, so this is the fifth byte after it. Adding one changes that
         // single byte and keeps the module's length, so the difference lies in the table alone;
         // at 255 the byte wraps to 0, which still differs.
         module[table + 12] = static_cast<char>(module[table + 12] + 1);  // the key limit
         d.write("site/pkg/tessel.wasm", module);
       },
       1,
       {"bundle file <dir>/site/pkg/tessel.wasm: was built for other pages than this tessel renders"}},
      {"hash files on, no hash file",
       settings_head + "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       bundle,
       1,
       {"hash file <dir>/hash.txt: No such file or directory, and hash-files is on: write it with tessel-hash-bundle, "
        "or set hash-files = false."}},
      {"hash files on, a directory in place of the hash file",
       settings_head + "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         d.write("hash.txt/inside", "");
       },
       1,
       {"hash file <dir>/hash.txt: not a regular file: make it a regular file readable by the user tessel runs as, "
        "or set hash-files = false."}},
      {"hash files on, hashed names that exist nowhere",
       settings_head + "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       [](const TempDir& d) {
         // The hash file names only the script, so the module and the stylesheet are expected
         // under their plain names and are written that way. That leaves one line to report, for
         // the hashed script.
         d.write("site/pkg/tessel.wasm", good_module);
         d.write("site/pkg/tessel.css", "");
         d.write("hash.txt", "js: 0123abcd\n");
       },
       1,
       {"bundle file <dir>/site/pkg/tessel.0123abcd.js" + no_bundle_file}},
  };
  for (const Mistake& c : cases) expect_mistake_lines(c);
}

// The mistakes operators made that the check once let pass or named badly:
// each with the line that names the fix. Refused: what serves the site
// wrongly (an output name the pages cannot load, a stale hash file, a file
// or directory tessel cannot read, a port it cannot bind). Warned, and the
// site accepted: what tessel ignores and another program may use (a
// prefixed variable that names no setting, a known key in another table),
// and names below the site root that serve nothing on purpose or by leftover
// (a link to nothing, a special file).
TEST(Check, EachOperatorMistakeIsNamedWithItsFix) {
  const auto bundle = [](const TempDir& d) { write_bundle(d, "site/pkg"); };
  // Common ending of the output-name messages. The rows append it to show that each message closes
  // with the same remedy, whatever was wrong with the name.
  const std::string name_fix = ": set output-name to the bundle's file name alone, without directory or extension "
                               "(web/build names it \"tessel\").";
  const Mistake cases[] = {
      {"an output name that leaves the package directory",
       "[site]\noutput-name = \"../tessel\"\nsite-root = \"site\"\n",
       [](const TempDir& d) { write_bundle(d, "site", "tessel"); },
       1,
       {"<dir>/tessel.toml: output-name \"../tessel\" holds a \"/\": the pages would load the bundle from "
        "/pkg/../tessel.js, which a browser requests as /tessel.js, a page path, answered with the not-found page, so "
        "nothing would hydrate" +
        name_fix}},
      {"an output name with a backslash, from the environment",
       settings_head,
       bundle,
       1,
       {"the environment variable TESSEL_OUTPUT_NAME: output-name \"..\\tessel\" holds a \"\\\", which a browser "
        "reads as \"/\": the pages would load the bundle from /pkg/..\\tessel.js, which a browser requests as "
        "/tessel.js, a page path, answered with the not-found page, so nothing would hydrate" +
        name_fix},
       {.env = {"TESSEL_OUTPUT_NAME=..\\tessel"}}},
      {"an output name of \"..\"",
       "[site]\noutput-name = \"..\"\nsite-root = \"site\"\n",
       bundle,
       1,
       {"<dir>/tessel.toml: output-name \"..\" is \"..\", a dot segment: the pages would load the bundle from "
        "/pkg/...js, which tessel refuses with 400 (segment started with invalid character: ('.')), so nothing would "
        "hydrate" +
        name_fix}},
      {"an output name of \".\"",
       "[site]\noutput-name = \".\"\nsite-root = \"site\"\n",
       bundle,
       1,
       {"<dir>/tessel.toml: output-name \".\" is \".\", a dot segment: the pages would load the bundle from /pkg/..js"}},
      {"a directory in the output name, with a bundle there",
       "[site]\noutput-name = \"v2/tessel\"\nsite-root = \"site\"\n",
       [](const TempDir& d) { write_bundle(d, "site/pkg/v2"); },
       1,
       {"<dir>/tessel.toml: output-name \"v2/tessel\" holds a \"/\": the pages would load the bundle from "
        "/pkg/v2/tessel.js" +
        name_fix}},
      {"a misspelt variable",
       settings_head,
       bundle,
       0,
       {"warning: the environment variable TESSEL_SITEROOT names no setting, and tessel ignores it: did you mean "
        "TESSEL_SITE_ROOT? Rename or remove it where it is set (the unit's Environment= or the shell)."},
       {.env = {"TESSEL_SITEROOT=/srv/site"}},
       "which matches it; 1 warning above"},
      {"variables of tessel and its tools that are no settings, and settings in any letter case",
       settings_head,
       bundle,
       0,
       {},
       {.env = {"TESSEL_WATCH=1", "TESSEL_SETTLE_SECONDS=2", "tessel_site_root=site", "TESSEL_ENV=dev"}}},
      {"the development watch on a production site",
       settings_head,
       bundle,
       0,
       {"warning: the environment variable TESSEL_WATCH is set and env is PROD: every page would carry the "
        "development reload script, which tries a WebSocket on each visit: unset it outside development."},
       {.env = {"TESSEL_WATCH=1", "TESSEL_ENV=PROD"}},
       "which matches it; 1 warning above"},
      {"a byte-order mark before the settings header",
       "\xEF\xBB\xBF" + settings_head,
       bundle,
       101,
       {"ConfigSectionNotFound: neither `[site]` nor `[[sites]]` stands at the start of a line",
        "<dir>/tessel.toml: begins with a UTF-8 byte-order mark, so [site] on its first line does not stand at the "
        "start of the line: save the file without the mark (sed -i '1s/^\\xEF\\xBB\\xBF//' <dir>/tessel.toml)."}},
      {"an indented settings header",
       "# the site\n  [[sites]]\noutput-name = \"tessel\"\n",
       bundle,
       101,
       {"ConfigSectionNotFound: neither `[site]` nor `[[sites]]` stands at the start of a line",
        "<dir>/tessel.toml: [[sites]] is indented on line 2, and tessel finds it only at the start of a line: take out "
        "the spaces before it."}},
      {"a setting under another table, and set under [site] as well",
       settings_head + "[server]\nsite-root = \"/srv/site\"\n",
       bundle,
       0,
       {"warning: <dir>/tessel.toml: `site-root` stands under [server], a table tessel ignores: remove it (the one "
        "under [site] counts)."},
       {},
       "which matches it; 1 warning above"},
      {"settings before the header and in an array of tables, and the site root left at its default",
       "site-root = \"site\"\n[site]\noutput-name = \"tessel\"\n[[sites]]\nhash-files = true\n",
       [](const TempDir& d) { write_bundle(d, "pkg"); },
       1,
       {"warning: <dir>/tessel.toml: `site-root` stands before [site], where tessel ignores it: move it under [site].",
        "warning: <dir>/tessel.toml: `hash-files` stands under [[sites]], a table tessel ignores: move it under [site].",
        "site root <dir>: holds the settings file <dir>/tessel.toml"}},
      {"a stale hash file: the bundle copied in, tessel-hash-bundle not run",
       settings_head + "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       [](const TempDir& d) {
         // Each kind of file stands for another state: the hashed script is an older copy with
         // other contents, the hashed module is named but never written, and the hashed stylesheet
         // has the same text as the plain one. Only the first two are expected in the message.
         d.write("site/pkg/tessel.0123abcd.js", "export default function init() { /* older */ }\n");
         d.write("site/pkg/tessel.89ab0123.css", "body { margin: 0; }\n");
         d.write("hash.txt", "js: 0123abcd\nwasm: 4567cdef\ncss: 89ab0123\n");
         // A whole hour is taken off so that the order of the two scripts does not depend on how
         // finely the file system records times; the plain bundle is written just after.
         age(d.path() + "/site/pkg/tessel.0123abcd.js");
         write_bundle(d, "site/pkg");
       },
       1,
       {"hash file <dir>/hash.txt: names tessel.0123abcd.js, an older copy than tessel.js; tessel.4567cdef.wasm, "
        "which is missing, so the pages would load another bundle than the one in <dir>/site/pkg: run "
        "tessel-hash-bundle <dir>/site/pkg <dir>/hash.txt to hash that bundle."}},
      {"a stale hash file for another output name, whose plain module is also not this tessel's",
       "[site]\noutput-name = \"blog\"\nsite-root = \"site\"\nhash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       [](const TempDir& d) {
         write_bundle(d, "site/pkg", "blog");
         // Replaces the module write_bundle has just written, so two independent faults exist at
         // once and both must be reported. The suggested command carries "blog" as a third
         // argument, which the row for the name "tessel" does not have.
         d.write("site/pkg/blog.wasm", std::string("\0asm\1\0\0\0", 8));
         d.write("hash.txt", "wasm: 4567cdef\n");
       },
       1,
       {"hash file <dir>/hash.txt: names blog.4567cdef.wasm, which is missing, so the pages would load another "
        "bundle than the one in <dir>/site/pkg: run tessel-hash-bundle <dir>/site/pkg <dir>/hash.txt blog to hash "
        "that bundle.",
        "bundle file <dir>/site/pkg/blog.wasm: was built for other pages than this tessel renders"}},
      {"a file below the site root the service user cannot read (one below .git is never served)",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         d.write("site/notes/draft.css", "a {}\n");
         ::chmod((d.path() + "/site/notes/draft.css").c_str(), 0);
         // Closed in the same way as the draft above, yet the row expects a single line: the exact
         // line count is what proves that the walk leaves .git out.
         d.write("site/.git/config", "");
         ::chmod((d.path() + "/site/.git/config").c_str(), 0);
       },
       1,
       {"site file <dir>/site/notes/draft.css: cannot be read by <user> (Permission denied), so tessel answers 404 "
        "for /assets/notes/draft.css: make it readable by that user (it is served to anyone: chmod a+r "
        "<dir>/site/notes/draft.css), or move it out of the site root."},
       {.as_nobody = true}},
      {"a directory below the site root the service user cannot enter",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         d.write("site/images/a.png", "");
         ::chmod((d.path() + "/site/images").c_str(), 0700);
       },
       1,
       {"site directory <dir>/site/images: cannot be entered by <user> (Permission denied), so tessel answers 404 "
        "for everything below /assets/images/: make it searchable by that user (chmod a+rx <dir>/site/images), or move it out of "
        "the site root."},
       {.as_nobody = true}},
      {"a bundle file the service user cannot read: one line, not a second from the walk",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         ::chmod((d.path() + "/site/pkg/tessel.css").c_str(), 0);
       },
       1,
       {"bundle file <dir>/site/pkg/tessel.css: Permission denied for <user>: make it readable by that user (chmod "
        "a+r <dir>/site/pkg/tessel.css)."},
       {.as_nobody = true}},
      {"a link to nothing and a FIFO below the site root",
       settings_head,
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         // The link's target is relative and never created, so the link exists while the file
         // behind it does not.
         ASSERT_EQ(::symlink("gone.png", (d.path() + "/site/logo.png").c_str()), 0);
         ASSERT_EQ(::mkfifo((d.path() + "/site/pkg/pipe").c_str(), 0644), 0);
       },
       0,
       {"warning: site file <dir>/site/logo.png: a symbolic link to nothing (No such file or directory), so tessel "
        "answers 404 for /assets/logo.png: remove it or point it at a file.",
        "warning: site file <dir>/site/pkg/pipe: a FIFO, not a regular file, which tessel cannot serve as one "
        "(/pkg/pipe): remove it or put a regular file there."},
       {},
       "which matches it; 2 warnings above"},
  };
  for (const Mistake& c : cases) expect_mistake_lines(c);
}

// A port below 1024 needs the capability or a socket from the service
// manager; the check runs where neither can be seen directly (a unit's
// ExecStartPre= gets no socket), so a listener already held on the address
// counts as passed. Each row runs in a network namespace of its own, where
// the test holds ports and sets the unprivileged start without touching
// the machine's.
TEST(Check, APortTheUserCannotBindIsRefusedUnlessASocketIsPassedOrHeld) {
  // Asked before any row runs, because without root or a namespace every launch would end with
  // status 122 and show up as a failure instead of a skip.
  if (!can_have_own_network()) GTEST_SKIP() << "needs root and a network namespace of its own (unshare -n)";
  const auto bundle = [](const TempDir& d) { write_bundle(d, "site/pkg"); };
  const std::string low = settings_head + "site-addr = \"127.0.0.1:80\"\n";
  // The user can be spelled out here because the test gets this far only as root, so the change to
  // nobody does take place. The 1024 is what a new namespace starts with, whatever the machine
  // itself has set.
  const std::string refusal = "site-addr 127.0.0.1:80 (from <dir>/tessel.toml): user nobody may not bind port 80, "
                              "below 1024 (it lacks CAP_NET_BIND_SERVICE, and net.ipv4.ip_unprivileged_port_start is "
                              "1024), and no socket is passed or held on that address: let the instance's socket "
                              "unit (tessel@.socket) hold it, or set a port from 1024 up.";
  const Mistake cases[] = {
      {"port 80 for nobody, nothing passed or held",
       low,
       bundle,
       1,
       {refusal},
       {.as_nobody = true, .own_network = true}},
      {"a listener held on another address of the port",
       low,
       bundle,
       1,
       {refusal},
       {.as_nobody = true, .own_network = true, .held = "127.0.0.2:80"}},
      {"a listener held on the address",
       low,
       bundle,
       0,
       {},
       {.as_nobody = true, .own_network = true, .held = "127.0.0.1:80"}},
      {"an IPv6 address from the environment, held",
       settings_head,
       bundle,
       0,
       {},
       {.env = {"TESSEL_SITE_ADDR=[::1]:443"}, .as_nobody = true, .own_network = true, .held = "[::1]:443"}},
      {"an IPv6 address from the environment, another one held",
       settings_head,
       bundle,
       1,
       {"site-addr [::1]:443 (from the environment variable TESSEL_SITE_ADDR): user nobody may not bind port 443"},
       {.env = {"TESSEL_SITE_ADDR=[::1]:443"}, .as_nobody = true, .own_network = true, .held = "[::]:443"}},
      {"a socket passed to the check itself",
       low,
       bundle,
       0,
       {},
       {.as_nobody = true, .own_network = true, .passed_socket = true}},
      {"root, which holds the capability", low, bundle, 0, {}, {.own_network = true}},
      {"the unprivileged start lowered below the port",
       low,
       bundle,
       0,
       {},
       {.as_nobody = true, .own_network = true, .unprivileged_start = 80}},
      {"the unprivileged start raised above the port",
       settings_head + "site-addr = \"127.0.0.1:2000\"\n",
       bundle,
       1,
       {"site-addr 127.0.0.1:2000 (from <dir>/tessel.toml): user nobody may not bind port 2000, below 4000 (it lacks "
        "CAP_NET_BIND_SERVICE, and net.ipv4.ip_unprivileged_port_start is 4000)"},
       {.as_nobody = true, .own_network = true, .unprivileged_start = 4000}},
  };
  for (const Mistake& c : cases) expect_mistake_lines(c);
}

TEST(Check, AGoodSiteIsAcceptedWithItsBuildAndServed) {
  struct Case {
    const char* why;
    // Handed to write_settings together with the port, so it can add keys or, as in the last case,
    // open a table below the settings table.
    std::string extra_settings;
    std::function<void(const TempDir&)> site;
  };
  const Case cases[] = {
      {"plain bundle names", "", [](const TempDir& d) { write_bundle(d, "site/pkg"); }},
      {"hashed bundle names", "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       [](const TempDir& d) {
         // No plain names are written in this case, so the check and the server can find the
         // bundle only through the hash file.
         d.write("hash.txt", "js: 0123abcd\nwasm: 4567cdef\ncss: 89ab0123\n");
         d.write("site/pkg/tessel.0123abcd.js", "export default function init() {}\n");
         d.write("site/pkg/tessel.4567cdef.wasm", good_module);
         d.write("site/pkg/tessel.89ab0123.css", "body { margin: 0; }\n");
       }},
      {"hashed copies newer than the plain names, made by another tool",
       "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         // Ages the plain files so that the hashed ones written next are clearly newer. The script
         // and stylesheet differ in text from the plain ones, and the case is accepted all the
         // same: only an older differing copy counts as stale.
         for (const char* kind : {"js", "wasm", "css"}) age(d.path() + "/site/pkg/tessel." + kind);
         d.write("hash.txt", "js: 0123abcd\nwasm: 4567cdef\ncss: 89ab0123\n");
         d.write("site/pkg/tessel.0123abcd.js", "export default function init() { /* newer */ }\n");
         d.write("site/pkg/tessel.4567cdef.wasm", good_module);
         d.write("site/pkg/tessel.89ab0123.css", "body { margin: 1px; }\n");
       }},
      {"hashed copies beside the plain names, as tessel-hash-bundle leaves them",
       "hash-files = true\nhash-file = \"<dir>/hash.txt\"\n",
       [](const TempDir& d) {
         write_bundle(d, "site/pkg");
         d.write("hash.txt", "js: 0123abcd\nwasm: 4567cdef\ncss: 89ab0123\n");
         // Same text as the plain script, and likewise for the other two files, so this case holds
         // for identical copies lying next to each other.
         d.write("site/pkg/tessel.0123abcd.js", "export default function init() {}\n");
         d.write("site/pkg/tessel.4567cdef.wasm", good_module);
         d.write("site/pkg/tessel.89ab0123.css", "body { margin: 0; }\n");
       }},
      {"a table below the settings table", "[site.notes]\nwritten = \"by hand\"\n",
       [](const TempDir& d) { write_bundle(d, "site/pkg"); }},
  };
  const auto [version, commit] = current_version();
  // Stops the test before the loop if the version could not be read, since every expected line
  // below is built from it; an empty string fails this too.
  ASSERT_TRUE(version.starts_with(TESSEL_PROJECT_VERSION)) << version;
  ASSERT_FALSE(commit.empty());
  for (const Case& c : cases) {
    TempDir dir;
    std::string extra = c.extra_settings;
    // One replacement is enough because no case uses the placeholder more than once. The work is
    // done on a copy, as the cases are constant.
    if (auto p = extra.find("<dir>"); p != std::string::npos) extra.replace(p, 5, real(dir.path()));
    const unsigned short port = free_port();
    write_settings(dir, port, extra);
    c.site(dir);
    ProcessOutput out = run_check(dir);
    EXPECT_EQ(out.exit_status, 0) << c.why << "\n" << out.err;
    EXPECT_EQ(out.err, "") << c.why;
    // The whole output is compared, not just its ends, so the version and commit must be exactly
    // those compiled into the binary under test.
    EXPECT_EQ(out.out, "tessel-check: " + real(dir.path()) + "/tessel.toml: tessel " + version + " (commit " + commit +
                           ") would serve its site (site-root \"site\") with the bundle \"tessel\", which matches it\n")
        << c.why;

    // Started in the same directory once the check has exited, which shows that a site the check
    // accepts is one the server can really run with the same settings.
    ServerProcess server(dir.path());
    // An assertion here ends the whole test, not just this case: the request below would have no
    // one to answer it.
    ASSERT_TRUE(server.wait_listening(port)) << c.why;
    Client::Response page = fetch(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.status, 200) << c.why;
    server.signal(SIGTERM);
    // Tests only that the server ended within ten seconds of the signal; its exit status is not
    // compared.
    EXPECT_TRUE(server.wait_exit(10s)) << c.why;
  }
}

TEST(Check, ArgumentsAreRefused) {
  TempDir dir;
  // The directory is left without a settings file on purpose: the check would answer that with
  // status 101, so a 2 shows that the arguments are refused before any settings are read.
  ProcessOutput out = run_check(dir, {.args = {"/etc/tessel"}});
  EXPECT_EQ(out.exit_status, 2);
  EXPECT_EQ(out.err, "tessel-check takes no arguments: run it in the directory of tessel.toml, with the environment "
                     "tessel gets\n");
}

}  // namespace
}  // namespace tessel::testing
