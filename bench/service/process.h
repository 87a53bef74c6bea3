// A child process for the figures: started with posix_spawn, its standard output on a pipe that
// is read line by line with a time limit, its standard error in a file; its CPU time (all its
// threads, those that ended included) and resident memory read while it runs. The destructor
// sends SIGTERM to this child only, by pid, and reaps it. One thread uses a Child at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vantor::bench {

class Child {
 public:
  // Starts argv[0] with argv; standard error goes to errFile (created or truncated).
  // Errors: "spawn <program>: <reason>".
  static Result<Child> Spawn(const std::vector<std::string>& argv, const std::string& errFile);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // The next line of standard output without its newline; nothing when the child closed it or
  // the limit passed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // CPU time, user and system, of every thread the child has run so far.
  // Errors: "cpu clock of <pid>: <reason>".
  Result<std::chrono::nanoseconds> CPUTime() const;
  // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
  long MemoryKiB(const std::string& field) const;

 private:
  Child(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace vantor::bench
