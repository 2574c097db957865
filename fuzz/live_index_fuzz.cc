// libFuzzer target: the live reader copies KEYLIST and DATAINDEX segments of
// arbitrary sizes and contents (see LiveIndexCase for the input layout) and
// reads a real recording through them.
#include "live_index_case.h"
#include "support/case_target.h"

QELFUZZ_CASE_TARGET(qelfuzz::LiveIndexCase, "live", "live_index_fuzz")
