#pragma once
// Writes one message as an Outlook message file (MS-OXMSG: an OLE compound
// file with the property stream, one stream per variable-size property, the
// named-property map, a storage per recipient and per attachment, and an
// embedded message as a nested storage), Unicode throughout.
#include <filesystem>
#include <string>

#include "email/MapiModel.h"

namespace morvane::mapi {

// Writes message to path, which must not exist yet (the file is created
// exclusively). names maps the message's named ids (0x8000 and up) to their
// names. False, with a reason in error, when the file cannot be made or
// written; a file left half-written is removed.
bool WriteMsgFile(const MessageModel& message, const NameMap& names, const std::filesystem::path& path,
                  std::string& error);

}  // namespace morvane::mapi
