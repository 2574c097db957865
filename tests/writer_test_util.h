// The writer tests' helpers live in support/writer_test_util.h; this name
// stays for the tests that still include it by its old path.
#ifndef QEL_TESTS_WRITER_TEST_UTIL_FORWARD_H_
#define QEL_TESTS_WRITER_TEST_UTIL_FORWARD_H_
#include "support/writer_test_util.h"
#endif  // QEL_TESTS_WRITER_TEST_UTIL_FORWARD_H_
