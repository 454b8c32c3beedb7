/*
 * Redirects file descriptor 1 to an unlinked temporary file for the object's lifetime. finish()
 * restores the original descriptor and returns everything written. The destructor restores the
 * descriptor if finish() was never called, then closes the capture file.
 */
#include "support/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace test_support {

StdoutCapture::StdoutCapture() {
  // Flushing both stream layers first keeps output buffered before construction out of the
  // capture.
  std::cout.flush();
  std::fflush(stdout);
  char path[] = "/tmp/stdout_capture_XXXXXX";
  capture_fd_ = mkstemp(path);
  if (capture_fd_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(path);  // the open descriptor keeps the file alive
  saved_fd_ = dup(1);
  if (saved_fd_ < 0 || dup2(capture_fd_, 1) < 0) {
    close(capture_fd_);
    throw std::runtime_error("cannot redirect file descriptor 1");
  }
}

StdoutCapture::~StdoutCapture() {
  restore();
  if (capture_fd_ >= 0) close(capture_fd_);
}

void StdoutCapture::restore() {
  // Setting saved_fd_ to -1 after restoring makes later calls return at once, so finish() followed
  // by the destructor restores only once.
  if (saved_fd_ < 0) return;
  std::cout.flush();
  std::fflush(stdout);
  dup2(saved_fd_, 1);
  close(saved_fd_);
  saved_fd_ = -1;
}

std::string StdoutCapture::finish() {
  restore();
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    // pread from explicit offsets reads the file from its start, regardless of where the
    // redirected writes left the file position.
    const ssize_t got = pread(capture_fd_, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return text;
}

}  // namespace test_support
