#pragma once
// Registers every recovery engine built into the program with the scan
// worker's dispatch table. Called once at start by the program and by the
// headless tools, so both reach the engines through the same table.

namespace morvane {

void RegisterBuiltInEngines();

}  // namespace morvane
