#pragma once
// The pointer buttons held down anywhere on the desktop, not only over our own windows: on
// X11 from the server (a click into another application is seen while its button is held);
// elsewhere what Qt knows.

#include <Qt>

namespace PointerButtons {
Qt::MouseButtons pressed();
}
