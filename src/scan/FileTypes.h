// File-type groups of the File Type view and the icon keys of the views.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// The group of an extension (without '.', lower case, or "NoExt"): 0 or
// 2..11 (TYPE_GROUP_*). Exact, case-sensitive.
unsigned GetFileTypeGroup(std::u16string_view extension);
unsigned GetFileTypeGroup(std::string_view extension);

// The File Type view node of a group (2..11): its text and its id.
const char16_t* FileTypeGroupText(unsigned group);
int32_t FileTypeGroupId(unsigned group);

// The extension text the File Type view files a name under: the part after
// the last '.', lower-cased; "NoExt" for a name without '.'.
std::u16string FileTypeExtension(std::u16string_view name);

}  // namespace morvane
