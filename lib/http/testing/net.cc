/*
 * Test helpers that talk to a server from outside. RunCurl spawns the curl command-line client
 * with the given arguments, collects its stdout and stderr through two pipes and waits for its
 * exit code. RawConn is a blocking TCP socket for sending hand-made bytes and reading the answer
 * up to a marker or up to the peer's close. Every RawConn read is bounded by a 10-second receive
 * timeout set in Dial, so a server that never answers or never closes cannot hang a test.
 */
#include "lib/http/testing/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vantor::http::testing {
namespace {

// Reads both pipes until they close, without letting one fill up while waiting on the other.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  // poll ignores an entry whose fd is -1, which is how a finished pipe drops out.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure gives up, keeping whatever was read so far.
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file, or a read error other than EINTR, retires the pipe; EINTR leaves it for the
        // next poll.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

Result<CurlRun> RunCurl(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  // The pipes are close-on-exec, so the child keeps only the dup2 copies on 1 and 2, and its
  // output ends when it exits.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return SysErr("pipe", "", errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outPipe[0]), ::close(outPipe[1]);
    return SysErr("pipe", "", e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // -q must come first to make curl skip any configuration file; --noproxy * keeps proxy settings
  // in the environment away from loopback.
  std::vector<std::string> argv = {"curl", "-q", "--noproxy", "*"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno.
  int rc = posix_spawnp(&pid, "curl", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends were closed above; otherwise drain would never see end of file.
  CurlRun run;
  if (rc == 0) drain(outPipe[0], errPipe[0], run.out, run.err);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  // Checked only after the read ends are closed, so a failed spawn leaves no descriptor open.
  if (rc != 0) return SysErr("spawn", "curl", rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // -1 when curl did not exit normally, for example when a signal killed it.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

Result<RawConn> RawConn::Dial(std::string_view host, uint16_t port) {
  // A colon marks an IPv6 literal such as "::1" without brackets; anything else is parsed as IPv4.
  bool v6 = host.find(':') != std::string_view::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysErr("socket", "", errno);
  // Owning the descriptor at once means every early return below closes it.
  RawConn c(fd);
  timeval tv{10, 0};
  // Bounds every recv on this socket at 10 seconds.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string h(host);
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) != 1) return vantor::Error("bad address");
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, h.c_str(), &a->sin_addr) != 1) return vantor::Error("bad address");
    len = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return SysErr("connect", h + ":" + std::to_string(port), errno);
  }
  return c;
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a signal.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("send", "", errno);
    // A partial send resumes from where it stopped.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

RawConn::Received RawConn::ReadUntilClose() {
  Received r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // 0: closed; ECONNRESET: closed hard; EAGAIN: the 10 seconds ran out.
    r.closed = n == 0 || errno == ECONNRESET;
    return r;
  }
}

std::string RawConn::ReadUntil(std::string_view marker) {
  std::string out;
  char buf[4096];
  while (out.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Stops at close, at an error or at the receive timeout, returning what was read; the result
    // may run past the marker.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vantor::http::testing
