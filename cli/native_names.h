// The exact bytes of a name the walk reported decoded. The walk's events
// carry display paths, in which bytes that are not UTF-8 read U+FFFD; a
// record of a file that was not checked still owes the reader its exact
// name (path_base64), so it is looked up again below its PATH.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

// What the name sought is: a candidate (anything but a folder), a folder, or
// a folder that cannot be read (one the walk reported as such; any folder
// shown alike when none of them is unreadable now).
enum class NativeKind { File, Folder, UnreadableFolder };

class NativeNames {
 public:
  // The native path below nativeRoot (a folder, as the walk was given it)
  // whose display form below it is displayPath and that is of the kind; nth
  // picks among several that decode alike, in the order a walk meets them
  // (0: the first). Only the folders along the way that hold a name with
  // U+FFFD are listed, and the last few listings are kept (a walk reports a
  // folder's files together). nullopt when no such name is there (any more),
  // or too many decode alike.
  std::optional<std::string> Find(const std::string& nativeRoot, std::u16string_view displayPath, std::size_t nth,
                                  NativeKind kind);

 private:
  struct Entry {
    std::u16string shown;
    std::string name;
    bool folder = false;
  };
  struct Listing {
    std::string folder;
    std::vector<Entry> entries;  // the names with U+FFFD, in the folder's order
  };
  // The names of folder that decode to shown and are of the kind wanted.
  std::vector<std::string> NamesShownAs(const std::string& folder, std::u16string_view shown, NativeKind want,
                                        bool last);
  const Listing& ListingOf(const std::string& folder);

  std::deque<Listing> listings_;  // the most recent last
};

}  // namespace vestrel
