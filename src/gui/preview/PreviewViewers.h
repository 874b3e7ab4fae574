#pragma once
// The viewers of the preview pane beyond its own lists and hex viewer:
// pictures, plain text, RTF, web pages, PDF and Office documents, audio and
// video. Each registers with the pane for its preview class.
namespace morvane {

// Registers every viewer below (the program calls it once at start).
void RegisterPreviewViewers();

void RegisterPictureViewer();    // PictureViewer.cpp
void RegisterTextViewers();      // TextViewers.cpp: plain text and RTF
void RegisterDocumentViewers();  // DocumentViewer.cpp: web pages, PDF, Office documents
void RegisterMediaViewer();      // MediaViewer.cpp

}  // namespace morvane
