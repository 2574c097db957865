// The library's application object: one static instance, built when the
// library is loaded and destroyed when it is unloaded.
#ifndef QEL_BOUNDARY_APP_H_
#define QEL_BOUNDARY_APP_H_

#include "platform/app.h"

class CQelEditAVIDllApp : public CWinApp {
 public:
  CQelEditAVIDllApp();
  ~CQelEditAVIDllApp() override;
};

// The one instance.
CQelEditAVIDllApp& TheQelEditAVIDllApp();

#endif  // QEL_BOUNDARY_APP_H_
