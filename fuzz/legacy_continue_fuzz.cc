// libFuzzer target: the older writer continues whatever file it is given,
// appends frames and closes it.
#include "legacy_continue_case.h"
#include "support/case_target.h"

QELFUZZ_CASE_TARGET(qelfuzz::LegacyContinueCase, "continue", "legacy_continue_fuzz")
