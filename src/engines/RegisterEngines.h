#pragma once
// Registers the factory of every recovery engine built into the program with
// the scan worker's dispatch. Called once at start by the program and by the
// headless tools, so both reach the engines the same way.

namespace morvane {

void RegisterBuiltInEngines();

}  // namespace morvane
