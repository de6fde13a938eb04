// The images, compiled into the executable as PNG bytes so nothing is loaded from disk.
#pragma once

#include <cstddef>

namespace zorvan::resources {

struct Image {
  const unsigned char* png;
  std::size_t size;
};

Image WindowIcon();    // 96 x 89
Image ServerImage();   // 32 x 30, BitBtn1
Image BinImage();      // 32 x 30, BitBtn2 and BitBtn4
Image ClientImage();   // 32 x 30, BitBtn3
Image AddImage();      // 24 x 24, BitBtn5
Image InfoIcon();      // 10 x 10, MenuItem1
Image HelpIcon();      // 10 x 10, MenuItem2
Image TerminalIcon();  // 10 x 10, MenuItem3
Image CheckIcon();     // 10 x 10, MenuItem4

}  // namespace zorvan::resources
