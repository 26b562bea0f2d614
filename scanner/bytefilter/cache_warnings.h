// Warnings of the compiled-matcher cache (compiled_database_cache.h): a
// cache folder or file that another user owns, or a symbolic link where the
// cache expected a folder. The cache then neither loads nor stores there and
// the scan compiles its matchers itself, so nothing is lost but time; the
// engine prints nothing, so a front end that wants them shown sets a sink.
#pragma once

#include <functional>
#include <string>

namespace vestrel {

// Receives each distinct warning once per process, on whichever thread
// built a matcher. An empty function drops them (the default).
void SetCacheWarningSink(std::function<void(const std::string& warning)> sink);

}  // namespace vestrel
