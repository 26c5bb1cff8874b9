#pragma once
// A program this process started, held by one record at a time until its end is collected:
// killed and collected when the record lets it go, so none is left behind; handed on by a
// move and never copied. Only end() waits, and only for the kernel to take a killed program
// down.
#include <cstdint>
#include <optional>
#include <utility>

#include "encoding/error.h"

namespace ntcp2_net {

// How a collected program ended.
struct ChildEnd {
  enum class Kind { Exited, Signalled };
  Kind kind = Kind::Exited;
  std::int32_t code = 0;  // its exit status, or the signal that ended it
};

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(std::int32_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      end();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { end(); }

  // The process id; -1 once its end is collected (or when none was held).
  std::int32_t pid() const { return pid_; }
  bool held() const { return pid_ > 0; }

  // Looks for the program's end without waiting: none while it runs, else how it ended. Once
  // it answers anything but none, the program is no longer held. NetError::Io "waitpid failed:
  // " and the OS text (a process that is no child of this one any more).
  [[nodiscard]] Result<std::optional<ChildEnd>> reap();
  // Sends the program SIGKILL; its end is still to be collected, by reap or end.
  void kill();
  // Kills the program and collects its end at once; harmless when none is held.
  void end();

 private:
  std::int32_t pid_ = -1;
};

}  // namespace ntcp2_net
