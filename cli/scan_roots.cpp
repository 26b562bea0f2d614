#include "cli/scan_roots.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "scanner/scanner.h"

namespace vestrel {
namespace {

// The real path (links resolved) of an existing path, or "".
std::string RealPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// A folder's path with one "/" at its end, as the walk writes folders.
template <typename String>
String WithSlash(String path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

bool Inside(const std::u16string& inner, const std::u16string& outerFolder) {
  const std::u16string prefix = WithSlash(outerFolder);
  return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return {};
  std::string clean = path.front() == '/' ? "/" : "";
  const std::size_t start = clean.size();
  while (!path.empty()) {
    const std::size_t end = std::min(path.find('/'), path.size());
    const std::string_view part = path.substr(0, end);
    path.remove_prefix(std::min(end + 1, path.size()));
    if (part.empty() || part == ".") continue;
    if (clean.size() > start) clean += '/';
    clean += part;
  }
  return clean.empty() ? "." : clean;
}

std::vector<ScanRoot> ScanRootsOf(const std::vector<std::string>& paths) {
  std::vector<ScanRoot> roots;
  for (const std::string& given : paths) {
    ScanRoot root;
    struct stat st {};
    root.isFolder = stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    root.path = CleanPath(given);
    if (root.isFolder) {
      root.realPath = RealPath(root.path);
    } else {
      // The name itself stays: a link named as PATH is that link, as the
      // walk would show it.
      const std::size_t slash = root.path.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : root.path.substr(0, slash);
      const std::string realFolder = RealPath(folder);
      if (!realFolder.empty()) {
        root.realPath = WithSlash(realFolder) + root.path.substr(slash == std::string::npos ? 0 : slash + 1);
      }
    }
    bool repeated = false;
    for (const ScanRoot& earlier : roots) {
      repeated = repeated || earlier.path == root.path || (!root.realPath.empty() && earlier.realPath == root.realPath);
    }
    if (!repeated) roots.push_back(std::move(root));
  }
  return roots;
}

OverlapFilter::OverlapFilter(const std::vector<ScanRoot>& roots) {
  for (const ScanRoot& root : roots) {
    Root entry;
    entry.shown = DisplayPath(root.path);
    entry.real = root.realPath.empty() ? entry.shown : DisplayPath(root.realPath);
    if (root.isFolder) {
      entry.shown = WithSlash(entry.shown);
      entry.real = WithSlash(entry.real);
    }
    roots_.push_back(std::move(entry));
  }
  // Where root i meets root j: all of i when i lies inside j, and j when j
  // lies inside i.
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    for (std::size_t j = 0; j < roots_.size(); ++j) {
      if (i == j) continue;
      const bool folder = !roots_[j].real.empty() && roots_[j].real.back() == '/';
      if (roots_[i].real == roots_[j].real || (folder && Inside(roots_[i].real, roots_[j].real))) {
        roots_[i].shared.push_back(roots_[i].real);
        roots_[j].shared.push_back(roots_[i].real);
      }
    }
  }
}

bool OverlapFilter::Shared(std::u16string_view realPath) const {
  for (const std::u16string& region : current_->shared) {
    const bool folder = region.back() == u'/';
    if (folder ? realPath.substr(0, region.size()) == region : realPath == region) return true;
  }
  return false;
}

void OverlapFilter::BeginRoot(std::size_t index) {
  current_ = index < roots_.size() ? &roots_[index] : nullptr;
  occurrences_.clear();
}

bool OverlapFilter::FirstTime(Event event, std::u16string_view displayPath) {
  if (current_ == nullptr || current_->shared.empty()) return true;
  std::u16string real;
  const std::u16string& shown = current_->shown;
  if (displayPath.substr(0, shown.size()) == shown) {
    real = current_->real + std::u16string(displayPath.substr(shown.size()));
  } else if (WithSlash(std::u16string(displayPath)) == shown) {
    real = current_->real;  // the PATH's own folder, written without its "/"
  } else {
    real = displayPath;
  }
  // Only what another PATH also reaches is kept.
  if (!Shared(real)) return true;
  std::u16string key = static_cast<char16_t>(u'0' + static_cast<int>(event)) + real;
  if (key.find(u'\uFFFD') != std::u16string::npos) {
    // Several names may decode alike; each walk meets them in the same order.
    const std::size_t nth = occurrences_[key]++;
    key += u'\0';
    for (const char digit : std::to_string(nth)) key += static_cast<char16_t>(digit);
  }
  return seen_.insert(std::move(key)).second;
}

}  // namespace vestrel
