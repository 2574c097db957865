// libFuzzer target: the live reader opens a file whose writer published an
// empty live index, so every query builds the index by scanning the file.
#include "reader_scan_case.h"
#include "support/case_target.h"

QELFUZZ_CASE_TARGET(qelfuzz::ReaderScanCase, "scan", "reader_scan_fuzz")
