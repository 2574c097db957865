// libFuzzer target: the recorder's config loader reads any text (see
// RecorderConfigCase).
#include "recorder_cases.h"
#include "support/function_target.h"

QELFUZZ_FUNCTION_TARGET(qelfuzz::RecorderConfigCase, "recorder_config_fuzz")
