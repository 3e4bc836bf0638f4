// A library that the shared_library tests load at run time. Its exports use C names so that the
// tests can look them up without knowing the compiler's mangling.

extern "C" {

__attribute__((visibility("default"))) int kestova_sample_answer() { return 42; }

}
