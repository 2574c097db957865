// libFuzzer target: qelavi's MJPEG splitter cuts a camera's stream into
// images (see MjpegSplitCase for the input layout and the checks).
#include "mjpeg_split_case.h"
#include "support/function_target.h"

QELFUZZ_FUNCTION_TARGET(qelfuzz::MjpegSplitCase, "mjpeg_split_fuzz")
