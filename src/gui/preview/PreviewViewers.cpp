/*
 * Registers the picture, text, document and media viewers by calling their registration functions.
 */
#include "gui/preview/PreviewViewers.h"

namespace morvane {

void RegisterPreviewViewers() {
    RegisterPictureViewer();
    RegisterTextViewers();
    RegisterDocumentViewers();
    RegisterMediaViewer();
}

}  // namespace morvane
