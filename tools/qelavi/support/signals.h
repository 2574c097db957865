// The signals the tool answers.
#ifndef QELAVI_SUPPORT_SIGNALS_H_
#define QELAVI_SUPPORT_SIGNALS_H_

namespace qelavi::os {

// SIGINT and SIGTERM set a flag instead of ending the process, so a recording
// interrupted by Ctrl-C is still closed properly. SIGPIPE is ignored, so a
// closed pipe shows up as a failed write.
void InstallStopHandlers();
bool StopRequested();
// SIGHUP sets a flag that TakeReloadRequest() reads and clears.
void InstallReloadHandler();
bool TakeReloadRequest();

}  // namespace qelavi::os

#endif  // QELAVI_SUPPORT_SIGNALS_H_
