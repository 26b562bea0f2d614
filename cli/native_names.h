// The exact bytes of a name the walk reported decoded. The walk's events
// carry display paths, in which bytes that are not UTF-8 read U+FFFD; a
// record of a file that was not checked still owes the reader its exact
// name (path_base64), so it is looked up again below its PATH.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel {

// What the name sought is: a candidate (anything but a folder), a folder, or
// a folder that cannot be read (one the walk reported as such; any folder
// shown alike when none of them is unreadable now).
enum class NativeKind { File, Folder, UnreadableFolder };

// The native path below nativeRoot (a folder, as the walk was given it)
// whose display form below it is displayRest and that is of the kind; nth
// picks among several that decode alike, in the order a walk meets them (0:
// the first). Only the folders along the way that hold a name with U+FFFD
// are listed. nullopt when no such name is there (any more).
std::optional<std::string> FindNativePath(const std::string& nativeRoot, std::u16string_view displayRest,
                                          std::size_t nth, NativeKind kind);

}  // namespace vestrel
