/*
 * Logs a start line, then blocks SIGTERM and SIGINT and waits for either one before returning 0.
 */
#include <csignal>

#include "core/log_buffer.h"

int main() {
  quillfen::appLog.Log("quillfen-acap starting");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
