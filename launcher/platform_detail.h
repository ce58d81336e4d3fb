// What the shared part of the platform layer needs from each platform's own part.
#pragma once

#include <string>

namespace ondrel::detail {

#ifdef _WIN32
using Marker = void*;
inline Marker const kNoMarker = nullptr;
#else
using Marker = int;
inline constexpr Marker kNoMarker = -1;
#endif

// Removes everything in `dir` but the entry named `keep` at its top, never following a link out
// of it. True when nothing else is left.
bool removeAllBut(const std::string& dir, const char* keep);

// Closes the open marker (which releases the directory), then removes it and the directory,
// which should hold nothing else. When the directory cannot go (a process still running put
// something new in it), writes the marker again, unheld, so that a later launcher still knows
// the directory for its own, and returns false.
bool removeMarkedDirectory(const std::string& dir, Marker marker);

void closeMarker(Marker marker);

}  // namespace ondrel::detail
