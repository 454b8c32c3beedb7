// Defaults of the sanitizer runtimes for every executable of a sanitizer build.
// ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS in the environment still take
// precedence, option by option.
//
// allocator_may_return_null=1 and max_allocation_size_mb: a tensor whose sizes
// ask for more memory than the machine gives (zero strides let a few bytes
// describe terabytes) fails in an ordinary build as a refused allocation, which
// libtorch turns into an error. ASan would instead end the process with
// "allocation-size-too-big", so it is told to refuse the way the system
// allocator does, and to refuse any single block above 1 GiB, so that such an
// input costs a fuzz run an error rather than the machine's memory (no test
// needs a block nearly that large). A refused operator new still throws
// std::bad_alloc.

extern "C" {

const char* __asan_default_options() {
  return "abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:"
         "check_initialization_order=1:strict_init_order=1:"
         "allocator_may_return_null=1:max_allocation_size_mb=1024";
}

const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

}  // extern "C"
