// The application object of a loaded library. Linux has no message loop or
// module state to set up: construction and destruction are all there is.
#ifndef QEL_PLATFORM_APP_H_
#define QEL_PLATFORM_APP_H_

class CWinApp {
 public:
  explicit CWinApp(const char* appName = nullptr) : m_pszAppName(appName) {}
  virtual ~CWinApp() = default;
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  const char* m_pszAppName;
};

#endif  // QEL_PLATFORM_APP_H_
