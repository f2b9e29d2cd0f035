/*
 * Starts the built binary in a child by fork and execve, with an environment assembled from a map,
 * and passes the child's standard output through a pipe to a reader thread. The reader splits the
 * stream into lines and stores each with its arrival time under mu_, waking cv_, which the waitFor
 * family blocks on; eof_ tells them that no more lines will come. A second pipe, wakeFds_, lets
 * closeOutput stop the reader before the child ends. wait polls waitpid and joins the reader once
 * the child is reaped, and the destructor kills and reaps a child that is still there.
 */
#include "e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace e2e {

TempDir::TempDir() {
  char tmpl[] = "/tmp/quillfen-e2e-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl itself, so tmpl then holds the created directory's path.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream(file(name), std::ios::binary) << text;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0 from the value-initialization, so bind lets the kernel pick a port;
  // getsockname reads it back before the socket is closed.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::map<std::string, std::string> testEnv(const TempDir& dir) {
  return {{"QUILLFEN_LOCALDATA", dir.path()},
          {"API_PORT", std::to_string(freePort())},
          {"DEVICE_MAC", "AA:bb:cc:00:11:22"},
          {"QUILLFEN_SIM_MDB_SOCKET", dir.file("mdb.sock")}};
}

std::map<std::string, std::string> withFailingThread(std::map<std::string, std::string> env,
                                                     int nth) {
  env["LD_PRELOAD"] = THREAD_FAULTS_PRELOAD;
  env["QUILLFEN_TEST_FAIL_THREAD"] = std::to_string(nth);
  // A sanitized build wants its runtime first; the preloaded library comes before it.
  const char* asan = getenv("ASAN_OPTIONS");
  // The flag is appended to any existing options; with none set, the value starts with ":".
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  return env;
}

bool publish(const std::string& socketPath, const std::vector<std::string>& lines,
             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path; a{} zeroed it, so the copy stays
  // NUL-terminated.
  if (socketPath.size() >= sizeof a.sun_path) return false;
  std::copy(socketPath.begin(), socketPath.end(), a.sun_path);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Until the broker's socket exists, connect fails and the loop retries every 20 ms up to the
    // deadline.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      size_t off = 0;
      while (off < all.size()) {
        ssize_t n = write(fd, all.data() + off, all.size() - off);
        if (n <= 0) break;
        off += n;
      }
      close(fd);
      // True only when every byte of all the lines went out; a failed or zero write ends the loop
      // early and gives false.
      return off == all.size();
    }
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

Process::Process(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  // These four come from the test's own environment unless env names them; env's entries follow.
  for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = getenv(keep); v && !env.count(keep))
      entries.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into the strings of entries, which must stay unchanged until execve has copied
  // them.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  // fds has no O_CLOEXEC because the child must keep its write end as standard output; wakeFds_
  // has it, so the child never holds the wake pipe.
  if (pipe(fds) != 0 || pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    char* argv[] = {const_cast<char*>(QUILLFEN_BINARY), nullptr};
    execve(QUILLFEN_BINARY, argv, envp.data());
    // Reached only when execve failed; _exit keeps the child from running the test's code and
    // destructors.
    _exit(127);
  }
  // The parent drops its write end so that the reader sees end of file once the child's side
  // closes.
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
}

Process::~Process() {
  if (!reaped_) {
    // A child not yet reaped is killed and then reaped by wait, which also joins the reader when
    // it reaps.
    kill(pid_, SIGKILL);
    wait(5s);
  }
  if (reader_.joinable()) reader_.join();
  close(wakeFds_[0]);
  close(wakeFds_[1]);
}

void Process::closeOutput() {
  // One byte on the wake pipe makes poll in readLoop report it, so the loop ends and closes the
  // read end; the join waits for that.
  [[maybe_unused]] ssize_t n = write(wakeFds_[1], "x", 1);
  if (reader_.joinable()) reader_.join();
}

void Process::readLoop(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake pipe is checked before reading, so a wake ends the loop even with output still
    // waiting.
    if (fds[1].revents) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // Bytes after the last LF stay in pending until the rest of their line arrives.
    pending.append(buf, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(pending.substr(0, nl));
      arrivals_.push_back(std::chrono::steady_clock::now());
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> l(mu_);
  // Text that the child wrote without a final LF is kept as the last line.
  if (!pending.empty()) {
    lines_.push_back(pending);
    arrivals_.push_back(std::chrono::steady_clock::now());
  }
  eof_ = true;
  cv_.notify_all();
}

namespace {
// "2006/01/02 15:04:05.000 " is 24 characters.
std::string messageOf(const std::string& line) {
  // A line of at least 24 characters loses its time stamp and the blank after it; a shorter line
  // is returned whole.
  return line.size() >= 24 ? line.substr(24) : line;
}
}  // namespace

std::vector<std::string> Process::messages() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(messageOf(line));
  return out;
}

std::vector<std::string> Process::lines() const {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

std::chrono::steady_clock::time_point Process::arrival(size_t i) const {
  std::lock_guard<std::mutex> l(mu_);
  // at() throws std::out_of_range for an index past the lines received so far.
  return arrivals_.at(i);
}

std::optional<size_t> Process::waitFor(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // seen survives each wakeup, so every line is tested only once however often cv_ wakes.
  size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); seen++)
      if (pred(messageOf(lines_[seen]))) return seen;
    // Checked after the scan, so a line that arrived just before end of file is still found.
    if (eof_) return std::nullopt;
    if (cv_.wait_until(l, deadline) == std::cv_status::timeout) {
      // A last scan on timeout catches lines added between the final wakeup and the deadline.
      for (; seen < lines_.size(); seen++)
        if (pred(messageOf(lines_[seen]))) return seen;
      return std::nullopt;
    }
  }
}

std::optional<size_t> Process::waitForMessage(const std::string& exact,
                                              std::chrono::milliseconds timeout) const {
  return waitFor([&](const std::string& m) { return m == exact; }, timeout);
}

std::optional<size_t> Process::waitForPrefix(const std::string& prefix,
                                             std::chrono::milliseconds timeout) const {
  return waitFor([&](const std::string& m) { return m.rfind(prefix, 0) == 0; }, timeout);
}

void Process::signal(int sig) const {
  kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds timeout) {
  // A call after reaping returns -1 at once, because the exit status is not kept.
  if (reaped_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll every 5 ms, so the deadline is kept even while the child runs.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Joining the reader here means lines_ is complete by the time the status is returned.
      if (reader_.joinable()) reader_.join();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Only a death by signal records the signal; any other status that is not a normal exit
      // leaves 0.
      termSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace e2e
