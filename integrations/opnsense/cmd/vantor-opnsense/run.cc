/*
 * Starts a program without a shell and collects its output. posix_spawnp duplicates one pipe onto
 * both standard output and standard error, so the two streams interleave in the order written, and
 * standard input comes from /dev/null. The parent reads the pipe to end of file, reaps the child,
 * and turns the wait status or spawn failure into the error text through runError.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "integrations/opnsense/cmd/vantor-opnsense/main.h"
#include "lib/base/strings.h"

extern char** environ;

namespace vantor::opnsense {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string startFailure(const std::string& program, int errnum) {
  // ENOENT for a bare name means the PATH lookup failed, giving for example exec:
  // "no-such-program-vantor": executable file not found in $PATH.
  if (errnum == ENOENT && program.find('/') == std::string::npos) {
    return "exec: " + Quote(program) + ": executable file not found in $PATH";
  }
  return "fork/exec " + program + ": " + ErrnoText(errnum);
}

Error runError(const std::string& program, const std::vector<std::string>& args,
               const std::string& failure, const std::string& output) {
  std::string cmd = program;
  for (const std::string& a : args) cmd += " " + a;
  // Arguments are joined with single blanks and no quoting; only the copy in the error is trimmed,
  // so " bad news \n" after exit 3 ends in ": exit status 3: bad news".
  return Error(cmd + ": " + failure + ": " + std::string(TrimSpace(output)));
}

// The lower-case name of the signal that ended a program; strsignal's text may be overwritten by
// a call on another thread.
std::string signalName(int sig) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGXCPU, "cpu time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
  };
  for (const auto& [number, name] : kNames) {
    if (number == sig) return name;
  }
  // Signals missing from the table read as "signal N".
  return "signal " + std::to_string(sig);
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child after exec; the dup2 onto descriptors 1 and 2
  // leaves those copies open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {"", runError(program, args, "pipe: " + ErrnoText(errno), "")};
  }
  Fd readEnd{fds[0]}, writeEnd{fds[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {"", runError(program, args, startFailure(program, rc), "")};
  ::close(writeEnd.fd);
  writeEnd.fd = -1;

  std::string output;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every writer has closed; any other read error also stops the loop and keeps what
    // was read.
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return {output, std::nullopt};
  std::string failure;
  if (WIFEXITED(wstatus)) {
    failure = "exit status " + std::to_string(WEXITSTATUS(wstatus));
  } else if (WIFSIGNALED(wstatus)) {
    failure = "signal: " + signalName(WTERMSIG(wstatus));
  } else {
    // Neither a normal exit nor a signal: the raw status number is reported.
    failure = "wait status " + std::to_string(wstatus);
  }
  return {output, runError(program, args, failure, output)};
}

}  // namespace vantor::opnsense
