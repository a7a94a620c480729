/*
 * Creates the server's TLS files by running the openssl program as a child process, with no shell
 * involved. Before forking, run_openssl resolves the program through PATH, builds argv and opens
 * three close-on-exec pipes. The child only changes directory, redirects its standard streams and
 * execs. The parent reads stdout and stderr together until both close, then reads an errno from a
 * status pipe and reaps the child. init_identity refuses to touch an existing identity, creates
 * the directory and calls run_openssl twice: first for the key and certificate, then for the
 * PKCS#12 bundle built from them.
 */
#include "server/setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

// The current environment, passed unchanged to execve.
extern char** environ;

namespace vantor_bet::server::setup {
namespace {

// The same six characters that std::isspace accepts in the C locale.
constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  // An empty or all-blank text yields an empty view. For example, "  ab " gives first 2, last 3
  // and the view "ab".
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Invalid UTF-8 sequences become U+FFFD.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    // ok starts false when the sequence would run past the end of the input.
    bool ok = len != 0 && i + len <= bytes.size();
    std::uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below its minimum of 0x80), values beyond
    // U+10FFFF and surrogates.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is consumed on failure, so the bytes after it are examined again: E2 82 41
      // yields two replacements and then A.
      ++i;
    }
  }
  return out;
}

// The program's path as the shell would find it through PATH, resolved here so
// that the child only has to call execve.
std::expected<std::string, std::string> find_in_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  // Without PATH, a fixed default list is searched.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // Reported when no directory holds the program. A regular file found without execute permission
  // changes it to EACCES.
  int last_error = ENOENT;
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the current directory, so "/a::/b" is searched as /a, . and /b.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(program);
    struct stat st{};
    // Only regular files count, so a directory with the program's name is skipped.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(std::string(std::strerror(last_error)));
}

// Owns one descriptor and closes it on destruction or reset. The user-declared move operations
// make it move-only, and a moved-from Fd holds -1.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps every pipe end out of the exec'd program. dup2 gives the child's stdout and
  // stderr copies without the flag, and the status pipe's write end closes by itself when execve
  // succeeds.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are watched together because a child that fills the stderr pipe would block while
  // the parent waited on stdout alone, and neither side would finish.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure gives up, keeping whatever was read so far.
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::expected<void, std::string> run_openssl(const std::filesystem::path& workdir,
                                             const std::vector<std::string>& args, std::string_view step,
                                             std::string_view instructions) {
  // Builds the message for failures that happen before openssl could run, always ending with the
  // manual instructions.
  const auto cannot_start = [&](std::string_view error) {
    return std::unexpected("Could not run openssl to " + std::string(step) + ": " + std::string(error) + "\n\n" +
                           std::string(instructions));
  };
  const auto program = find_in_path("openssl");
  if (!program) return cannot_start(program.error());

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv_text{"openssl"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_text, which must stay alive and unchanged until execve. The child's copy
  // of the address space keeps these pointers valid there.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = workdir.string();

  auto out = make_pipe();
  auto err = make_pipe();
  auto status_pipe = make_pipe();  // carries errno if the child cannot exec
  if (!out || !err || !status_pipe) return cannot_start(std::strerror(errno));
  // The child's stdin comes from /dev/null, so it never reads the server's own input.
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) return cannot_start(std::strerror(errno));

  const pid_t pid = ::fork();
  if (pid < 0) return cannot_start(std::strerror(errno));
  if (pid == 0) {
    // The key and the bundle must never be readable by anyone else, not even
    // for a moment: restrict the mode at creation rather than after.
    ::umask(077);
    // Any failure up to and including execve reaches the parent as an errno through the status
    // pipe. The child then leaves with _exit, so no atexit handlers run and no stdio buffers are
    // flushed a second time.
    int child_errno = 0;
    if (::chdir(dir.c_str()) != 0 || ::dup2(null_in.fd, STDIN_FILENO) < 0 ||
        ::dup2(out->write.fd, STDOUT_FILENO) < 0 || ::dup2(err->write.fd, STDERR_FILENO) < 0) {
      child_errno = errno;
    } else {
      ::execve(program->c_str(), argv.data(), environ);
      child_errno = errno;
    }
    [[maybe_unused]] const auto written = ::write(status_pipe->write.fd, &child_errno, sizeof child_errno);
    ::_exit(127);
  }

  // The parent's copies of the write ends must close first. Otherwise the pipes never reach end of
  // file, and both drain and the status read would wait forever.
  out->write.reset();
  err->write.reset();
  status_pipe->write.reset();
  std::string output;
  std::string errors;
  // Output is read to the end before waiting for the child, which could otherwise block on a full
  // pipe.
  drain(out->read.fd, err->read.fd, output, errors);
  int child_errno = 0;
  ssize_t got;
  // Zero bytes means execve succeeded and closed the write end; a full int is the child's errno.
  do {
    got = ::read(status_pipe->read.fd, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  int status = 0;
  // Reaps the child, retrying whenever a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exec failure is reported as a start failure, ahead of the exit status, which is then 127.
  if (got == static_cast<ssize_t>(sizeof child_errno)) return cannot_start(std::strerror(child_errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("openssl failed to " + std::string(step) + ":\n" +
                           std::string(trim(decode_lossy(errors))) + "\n\n" + std::string(instructions));
  }
  return {};
}

std::expected<std::array<std::filesystem::path, 3>, std::string> init_identity(
    const std::filesystem::path& directory, std::string_view host_name) {
  std::string host(trim(host_name));
  // A blank host becomes localhost, so the subject is never "/CN=" alone.
  if (host.empty()) host = "localhost";
  const std::array<std::filesystem::path, 3> paths{directory / "identity.p12", directory / "key.pem",
                                                   directory / "cert.pem"};

  std::string existing;
  for (const auto& path : paths) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a symlink counts as existing even when it
    // dangles.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
    if (!existing.empty()) existing += ", ";
    existing += path.string();
  }
  // All three paths are checked and listed together before anything is created.
  if (!existing.empty()) {
    return std::unexpected("Refusing to overwrite existing TLS files: " + existing +
                           "\nRemove them first if you really want a new identity.");
  }

  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected("Could not create " + directory.string() + ": " + ec.message());

  // -subj takes the slash-separated form, here /CN= followed by the host.
  const std::string subject = "/CN=" + host;
  const std::string instructions =
      "Install openssl, or run these commands manually:\n"
      "  openssl req -x509 -newkey rsa:2048 -keyout key.pem -out cert.pem \\\n"
      "    -days 3650 -nodes -subj \"" +
      subject +
      "\"\n"
      "  openssl pkcs12 -export -out identity.p12 -inkey key.pem -in cert.pem \\\n"
      "    -passout pass:";

  // The key and certificate come first, because the bundle step reads key.pem and cert.pem, which
  // exist only after this call succeeds.
  if (auto made = run_openssl(directory,
                              {"req", "-x509", "-newkey", "rsa:2048", "-keyout", "key.pem", "-out", "cert.pem",
                               "-days", "3650", "-nodes", "-subj", subject},
                              "generate the certificate", instructions);
      !made) {
    return std::unexpected(made.error());
  }
  // "-passout pass:" sets an empty password. The key, certificate and MAC algorithms are named
  // explicitly rather than left to openssl's defaults.
  if (auto bundled = run_openssl(directory,
                                 {"pkcs12", "-export", "-out", "identity.p12", "-inkey", "key.pem", "-in",
                                  "cert.pem", "-passout", "pass:", "-keypbe", "PBE-SHA1-3DES", "-certpbe",
                                  "PBE-SHA1-3DES", "-macalg", "sha1"},
                                 "build identity.p12", instructions);
      !bundled) {
    return std::unexpected(bundled.error());
  }
  return paths;
}

}  // namespace vantor_bet::server::setup
