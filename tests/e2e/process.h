// Whole-process test support: runs the built quillfen with a temporary local data directory and
// a free port, collects its standard output line by line, sends signals, reaps its exit status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// The exit status that the sanitizer stages give a process with a report
// (TSAN_OPTIONS=exitcode=66): a child that ends with it, or from a crash signal, fails the test
// that ran it, since no test reads the child's standard error.
inline constexpr int kSanitizerExitCode = 66;

// Waits are stretched by the factor in QUILLFEN_E2E_TIME_SCALE; unset or invalid (below 1): 1,
// or 4 in a build whose tests run under an emulator.
std::chrono::milliseconds scaled(std::chrono::milliseconds timeout);

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A TCP port on the loopback that was free a moment ago.
int freePort();

// The environment of a test process: local data in dir, a free API port, a fixed device
// identifier and the broker socket in dir (as dir.file("mdb.sock")).
std::map<std::string, std::string> testEnv(const TempDir& dir);

// env with a library preloaded that makes the process's nth thread creation fail.
std::map<std::string, std::string> withFailingThread(std::map<std::string, std::string> env,
                                                     int nth);

// Sends each line (an LF is added) to the simulated broker's publisher socket, waiting up to
// timeout for the socket to appear. False when it could not connect.
bool publish(const std::string& socketPath, const std::vector<std::string>& lines,
             std::chrono::milliseconds timeout = 10s);

class Process {
 public:
  // Starts quillfen with exactly env as its environment (plus PATH, TZ and the sanitizers'
  // options of this process, unless env sets them). QUILLFEN_E2E_WRAPPER, when set, is a command
  // put in front of the binary, its words separated by blanks (an emulator: "qemu-aarch64 -L /").
  explicit Process(const std::map<std::string, std::string>& env);
  // Ends a process still running with SIGTERM, and SIGKILL when it does not end in time.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The message part of every line so far (the text after the time stamp and its blank).
  std::vector<std::string> messages() const;
  // Every raw line so far.
  std::vector<std::string> lines() const;
  // Waits until some message satisfies pred; returns its index, or nothing on timeout or exit.
  std::optional<size_t> waitFor(const std::function<bool(const std::string&)>& pred,
                                std::chrono::milliseconds timeout = 10s) const;
  std::optional<size_t> waitForMessage(const std::string& exact,
                                       std::chrono::milliseconds timeout = 10s) const;
  std::optional<size_t> waitForPrefix(const std::string& prefix,
                                      std::chrono::milliseconds timeout = 10s) const;
  void signal(int sig) const;
  // Stops reading standard output and closes the read end of its pipe, as a reader that goes
  // away would; lines logged afterwards meet a closed pipe.
  void closeOutput();
  // Waits for the process to end; its exit status, or -1 when it did not end in time or died
  // from a signal (then signaled() tells which). All timeouts here are scaled().
  int wait(std::chrono::milliseconds timeout = 10s);
  int signaled() const { return termSignal_; }
  pid_t pid() const { return pid_; }
  // Wall-clock time at which a line arrived (index as in lines()).
  std::chrono::steady_clock::time_point arrival(size_t i) const;

 private:
  void readLoop(int fd);
  int reap(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int wakeFds_[2] = {-1, -1};  // written once to end readLoop early
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  bool eof_ = false;
  bool reaped_ = false;
  int termSignal_ = 0;
};

}  // namespace e2e
