// libFuzzer target: qelavi's MJPEG splitter cuts a camera's stream into
// images (see MjpegSplitCase for the input layout and the checks).
#include "tool_cases.h"

QELFUZZ_FUNCTION_TARGET(qelfuzz::MjpegSplitCase, "mjpeg_split_fuzz")
