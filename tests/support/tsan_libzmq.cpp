// ThreadSanitizer cannot see libzmq's hand-over of message buffers between
// its I/O thread and the socket's user (libzmq is not instrumented): reports
// made of libzmq's own memcpy/malloc/free of those buffers are suppressed.
// Only third-party frames are named; races in our code still report.
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libzmq.so.5\n";
}
#endif
