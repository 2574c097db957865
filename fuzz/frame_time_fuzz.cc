// libFuzzer target: the per-frame time record read from any private-data
// payload (see FrameTimeCase).
#include "tool_cases.h"

QELFUZZ_FUNCTION_TARGET(qelfuzz::FrameTimeCase, "frame_time_fuzz")
