#include "support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace test_support {

namespace {

// Flushes pending output, then points descriptor 1 at `fd`; returns a
// duplicate of the old descriptor 1 for restore_stdout.
int redirect_stdout(int fd) {
  std::cout.flush();
  std::fflush(stdout);
  const int saved = dup(1);
  if (saved < 0 || dup2(fd, 1) < 0) {
    if (saved >= 0) close(saved);
    throw std::runtime_error("cannot redirect file descriptor 1");
  }
  return saved;
}

void restore_stdout(int saved) {
  std::cout.flush();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
}

}  // namespace

StdoutCapture::StdoutCapture() {
  char path[] = "/tmp/stdout_capture_XXXXXX";
  capture_fd_ = mkstemp(path);
  if (capture_fd_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(path);  // the open descriptor keeps the file alive
  try {
    saved_fd_ = redirect_stdout(capture_fd_);
  } catch (...) {
    close(capture_fd_);
    throw;
  }
}

StdoutCapture::~StdoutCapture() {
  restore();
  if (capture_fd_ >= 0) close(capture_fd_);
}

void StdoutCapture::restore() {
  if (saved_fd_ < 0) return;
  restore_stdout(saved_fd_);
  saved_fd_ = -1;
}

std::string StdoutCapture::finish() {
  restore();
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t got = pread(capture_fd_, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return text;
}

QuietStdout::QuietStdout() {
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0) throw std::runtime_error("cannot open /dev/null");
  try {
    saved_fd_ = redirect_stdout(null_fd);
  } catch (...) {
    close(null_fd);
    throw;
  }
  close(null_fd);
}

QuietStdout::~QuietStdout() { restore_stdout(saved_fd_); }

}  // namespace test_support
