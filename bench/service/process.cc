/*
 * Spawn starts the program with its standard output on a pipe whose read end Child keeps, and with
 * its standard error in a file. ReadLine splits that output into lines, keeping partial data in
 * buffered_ between calls. CPUTime and MemoryKiB query the kernel by pid while the child runs, and
 * the destructor terminates and reaps it.
 */
#include "bench/service/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vantor::bench {

Result<Child> Child::Spawn(const std::vector<std::string>& argv, const std::string& errFile) {
  int fds[2];
  // With O_CLOEXEC neither pipe end stays open in the child; the dup2 onto standard output makes a
  // copy without that flag, so only the copy survives the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return SysErr("spawn", argv[0], errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that, once the child exits, read sees end of file and
  // ReadLine returns rather than waiting for the limit.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return SysErr("spawn", argv[0], rc);
  }
  return Child(pid, fds[0]);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_(other.out_), buffered_(std::move(other.buffered_)) {
  // The moved-from object gets -1 for both, so its destructor neither signals a process nor closes
  // the pipe.
  other.pid_ = -1;
  other.out_ = -1;
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // waitpid is retried after a signal interrupts it, so the child is reaped and not left behind.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Lines already buffered are returned before any poll, because a single read can bring in
    // several of them.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // The time left is recomputed on each pass: with a 20 s limit and 5 s already spent, poll
    // waits at most 15000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the child closed its output; that or a read error returns nothing, and the
    // buffered partial line stays.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

Result<std::chrono::nanoseconds> Child::CPUTime() const {
  clockid_t clock;
  // clock_getcpuclockid returns its error number instead of setting errno.
  if (int rc = clock_getcpuclockid(pid_, &clock); rc != 0) {
    return SysErr("cpu clock of", std::to_string(pid_), rc);
  }
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) {
    return SysErr("cpu clock of", std::to_string(pid_), errno);
  }
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

long Child::MemoryKiB(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matches "<field>:" at the start of a line: "VmRSS:   12345 kB" gives 12345, with the unit
    // left unread.
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(field.size() + 1));
    long kib = 0;
    fields >> kib;
    return kib;
  }
  return 0;
}

}  // namespace vantor::bench
