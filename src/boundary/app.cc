/*
 * Holds the one application object and lends it out by reference.
 */
#include "boundary/app.h"

CQelEditAVIDllApp::CQelEditAVIDllApp() : CWinApp(nullptr) {}
CQelEditAVIDllApp::~CQelEditAVIDllApp() = default;

namespace {
// Static initialisers in other files may run before this.
CQelEditAVIDllApp theApp;
}  // namespace

CQelEditAVIDllApp& TheQelEditAVIDllApp() { return theApp; }
