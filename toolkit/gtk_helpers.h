// GTK pieces shared inside toolkit/ only.
#pragma once

#include <gtk/gtk.h>

#include "toolkit/toolkit.h"

namespace tk {

// A new pixbuf from PNG bytes, or nullptr when the bytes are no image.
GdkPixbuf* PixbufFromPng(const TImage& image);

}  // namespace tk
