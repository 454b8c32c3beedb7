// context_utils::Context loaded from arbitrary bytes (one argument), then used
// the way a request uses a context without a scheme: the permutation rows are
// taken, and the states are saved and loaded again, as a ciphertext carries a
// copy of one. Every big integer read from text must write back to text that
// reads as the same value.
#include <ATen/ATen.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>
#include <vector>

#include "context_utils/big_integer.h"
#include "context_utils/context.h"
#include "fuzz/fuzz_input.h"

namespace {

using context_utils::BigInteger;

void check_text_round_trip(const BigInteger& value) {
  const std::string text = BigInteger::to_string(value);
  fuzz::require(BigInteger::compare(BigInteger::parse(text.c_str()), value) == 0,
                "a big integer reads back from its decimal text");
}

void check_mod_state(const context_utils::ModState& state) {
  check_text_round_trip(state.active_q);
  for (const BigInteger& term : state.active_reconstruction_terms) check_text_round_trip(term);
}

// Saves `state`, loads the saved message into a fresh state and saves that.
void save_and_reload(context_utils::State state) {
  morvane_proto::State saved = state.to_proto();
  context_utils::State reloaded;
  reloaded.from_proto(saved);
  reloaded.to_proto();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // the runtime's parse complaints are noise here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> arguments = fuzz::split_arguments(data, size, 1);
  fuzz::expect_clean_errors([&] {
    const context_utils::Context context(arguments[0]);
    check_mod_state(context.init_state.mod_state);
    check_mod_state(context.init_state.crt_state.mod_state);
    check_mod_state(context.params.pt_mod_state);
    save_and_reload(context.init_state);
    context_utils::get_perm_idxs(context, true);
    context_utils::get_perm_idxs(context, false);
  });
  return 0;
}
