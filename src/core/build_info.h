#pragma once

namespace zantho {

// Filled in by the build (see cmake/build_info.cpp.in).
extern const char* const VERSION_INFO;   // source revision and date, configuration
extern const char* const CVERSION_INFO;  // compiler identification
extern const char* const COPTIONS_INFO;  // compile command
extern const char* const LOPTIONS_INFO;  // link command
extern const char* const LICENSE_INFO;   // licence text

}  // namespace zantho
