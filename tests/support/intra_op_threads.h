#pragma once
// Sets the tensor library's intra-op thread count for one scope and restores
// the previous count on the way out, also when an assertion leaves early.

#include <ATen/Parallel.h>

namespace test_support {

class IntraOpThreads {
 public:
  explicit IntraOpThreads(int threads) : previous_(at::get_num_threads()) {
    at::set_num_threads(threads);
  }
  ~IntraOpThreads() { at::set_num_threads(previous_); }
  IntraOpThreads(const IntraOpThreads&) = delete;
  IntraOpThreads& operator=(const IntraOpThreads&) = delete;

 private:
  int previous_;
};

}  // namespace test_support
