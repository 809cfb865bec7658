#pragma once

#include <QPixmap>

namespace benchory {

// The picture at the top of the dialog, drawn rather than shipped as a file.
QPixmap DrawBanner(int width = 368, int height = 116);

}  // namespace benchory
