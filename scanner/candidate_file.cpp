#include "scanner/candidate_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "scanner/long_path.h"
#include "scanner/text_load.h"

namespace vestrel {
namespace {

// Reads at most limit bytes; false on a read error.
bool ReadUpTo(int fd, std::size_t limit, std::string& out) {
  out.clear();
  char buffer[65536];
  while (out.size() < limit) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

CandidateCheck CheckCandidateFile(const std::string& nativePath, const SignatureIndex& index) {
  using Outcome = CandidateCheck::Outcome;
  CandidateCheck result;
  try {
    // Only regular files are opened: a FIFO or device named like a page
    // must neither block the walk nor be read.
    struct stat st {};
    if (StatLongPath(nativePath, &st, true) != 0) return {Outcome::Unreadable, std::nullopt};
    if (!S_ISREG(st.st_mode)) return {Outcome::NotRegular, std::nullopt};
    if (static_cast<std::int64_t>(st.st_size) >= kSizeLimit) return {Outcome::TooLarge, std::nullopt};

    const FileDescriptor fd(OpenLongPath(nativePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return {Outcome::Unreadable, std::nullopt};
    // It may have been replaced between the look-up and the open.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {Outcome::NotRegular, std::nullopt};

    thread_local std::string bytes;
    if (!ReadUpTo(fd.get(), static_cast<std::size_t>(kSizeLimit), bytes)) return {Outcome::Unreadable, std::nullopt};
    const std::u16string text = LoadFirstPassText(bytes);
    result.outcome = Outcome::Checked;
    result.match = CheckLoadedText(text, index);
  } catch (const std::exception&) {
    return {Outcome::Unreadable, std::nullopt};
  }
  return result;
}

}  // namespace vestrel
