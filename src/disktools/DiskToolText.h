#pragma once
// Texts the long disk tools (imaging, cloning, surface scan) write to the run
// log in the same form.
#include <cstdint>
#include <string>

namespace morvane::disktools {

// The system's text for an errno value.
std::string ErrorText(int error);
// "12.50 MB" for a sector count.
std::string Megabytes(uint64_t sectors);
// The sector-read error text (string table) with the sector put where its number goes.
std::string SectorReadError(uint64_t sector);
// "%I:%M:%S %p" of the local time, English whatever the locale ("07:55:29 PM").
std::string ClockText();

}  // namespace morvane::disktools
