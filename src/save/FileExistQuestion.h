#pragma once
// A richer "File Already Exists" question than IQuestionSink::Ask: the
// screens' question sink implements it too, so that the saving thread can
// hand over the proposed free name and get back the name the user typed
// after "Rename" (found with dynamic_cast on its IQuestionSink). No Qt here.
#include <cstdint>
#include <string>

namespace morvane {

class IFileExistQuestion {
public:
    virtual ~IFileExistQuestion() = default;
    // name: the clashing name; proposal: the first free "Copy<N>_" name.
    // Returns the button pressed (FILE_EXIST_* of save/SaveCodes.h, 2 for
    // Esc). After FILE_EXIST_RENAME, newName holds the name as typed
    // (untrimmed; the caller makes it safe); otherwise the proposal.
    virtual int AskFileExists(const std::string& name, uint64_t existingSize, uint64_t currentSize,
                              const std::string& proposal, std::string& newName) = 0;
};

}  // namespace morvane
