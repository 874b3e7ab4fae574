#pragma once
// Which preview a found file gets, from the extension of its name. One table
// gives both numberings: the preview class that picks the loader and the
// console's viewer kind that picks the viewer it prepares.
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// Preview classes (GetPreviewClass).
inline constexpr int PREVIEW_HEX = -1;
inline constexpr int PREVIEW_IMAGE = 0;
inline constexpr int PREVIEW_ARCHIVE = 2;
inline constexpr int PREVIEW_TABLE = 3;
inline constexpr int PREVIEW_RTF = 4;
inline constexpr int PREVIEW_DOCUMENT = 5;  // HTML, Office documents and PDF
inline constexpr int PREVIEW_BACKUP = 6;
inline constexpr int PREVIEW_MEDIA = 7;
inline constexpr int PREVIEW_TEXT = 8;

// The console's viewer kinds (GetConsoleViewerKind).
inline constexpr int VIEWER_HEX = 0;
inline constexpr int VIEWER_ARCHIVE = 1;
inline constexpr int VIEWER_PICTURE = 2;
inline constexpr int VIEWER_DOCUMENT = 3;
inline constexpr int VIEWER_MEDIA = 4;
inline constexpr int VIEWER_TABLE = 5;
inline constexpr int VIEWER_BACKUP = 6;
inline constexpr int VIEWER_RTF = 7;
inline constexpr int VIEWER_TEXT = 8;
inline constexpr int VIEWER_PDF = 9;

// Pictures of this size and more are not read (20 MiB).
inline constexpr uint64_t kPicturePreviewLimit = 20971520;
// Files above this size are shown in hex only (1 GiB).
inline constexpr uint64_t kHexOnlyAbove = 0x40000000;

// The extension a preview looks at: the last non-empty part of the name
// between dots (trailing dots are skipped: "photo.jpg." gives "jpg"). A name
// without a dot is its own extension, and noDot is set: such a file is shown
// in hex. Case is kept.
std::u16string PreviewExtensionOf(std::u16string_view name, bool* noDot = nullptr);

// The preview class of an extension (without the dot, any case); PREVIEW_HEX
// for any other extension and for every file while asHex is set.
int GetPreviewClass(std::u16string_view extension, bool asHex = false);

// The console's viewer kind of an extension (without the dot, any case);
// VIEWER_HEX for any other.
int GetConsoleViewerKind(std::u16string_view extension);

}  // namespace morvane
