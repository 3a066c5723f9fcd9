// The one name the window module offers the program: the program finds it
// with dlsym after loading the module, and everything else the module needs
// from the core it takes from the program itself.
#include "desktop/window/run_desktop.h"

extern "C" __attribute__((visibility("default"))) int rz_window_module_run(
    rz::Runtime* runtime, rz::WindowOptions* options) {
  return rz::run_desktop(*runtime, std::move(*options));
}
