#pragma once
// Captures what the process writes to file descriptor 1 for one scope: the
// descriptor itself is redirected into a temporary file, so output that
// bypasses every stream object (or goes through one) is caught alike.

#include <string>

namespace test_support {

class StdoutCapture {
 public:
  // Flushes pending output, then points descriptor 1 at a temporary file.
  StdoutCapture();
  // Restores descriptor 1 if finish() was not called.
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores descriptor 1 and returns everything written to it meanwhile.
  std::string finish();

 private:
  void restore();
  int saved_fd_ = -1;
  int capture_fd_ = -1;
};

}  // namespace test_support
