// The source that carries the tests' precompiled header (see kestova_test_pch in Kestova.cmake);
// it has no code of its own.
