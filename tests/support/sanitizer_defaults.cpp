// Sanitizer settings built into the sanitized zipcgi: the tests start it with
// an exact environment, so ASAN_OPTIONS and UBSAN_OPTIONS never reach it.
// A variable that does reach it still wins over these.

// Any report ends the run with a failure, and leaks are reports too. A
// malloc of over 1 GiB fails as it would for want of memory (the plain
// build's tests set RLIMIT_AS for that, which AddressSanitizer's own
// reservations rule out).
extern "C" const char* __asan_default_options() {
    return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:"
           "strict_string_checks=1:allocator_may_return_null=1:max_allocation_size_mb=1024";
}

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
