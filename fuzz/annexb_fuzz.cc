// libFuzzer target: camera frames in Annex B and the parameter sets put in
// front of key frames (see AnnexBCase).
#include "annexb_case.h"
#include "support/function_target.h"

QELFUZZ_FUNCTION_TARGET(qelfuzz::AnnexBCase, "annexb_fuzz")
