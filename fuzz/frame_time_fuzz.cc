// libFuzzer target: the per-frame time record read from any private-data
// payload (see FrameTimeCase).
#include "frame_time_case.h"
#include "support/function_target.h"

QELFUZZ_FUNCTION_TARGET(qelfuzz::FrameTimeCase, "frame_time_fuzz")
