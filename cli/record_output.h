// Where the command's records go (hits, skipped files, the summary, the
// progress line): whole records written straight to a descriptor, so a
// failed write is known at once and never lost in a buffer. A scan whose
// output failed must not end as if its hits had been read.
#pragma once

#include <string>
#include <string_view>

namespace vestrel {

class RecordOutput {
 public:
  // name: how messages call the stream ("standard output").
  RecordOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  // Writes text whole (a record ends with its own '\n'). A write cut short
  // by a signal goes on: a stop keeps every record whole, and the second
  // stop signal ends the process from its handler. A descriptor that would
  // block is waited for. False when this or an earlier write failed; nothing
  // more is written after a failure.
  bool Write(std::string_view text);

  // Closes the descriptor and reports an error that the system kept for the
  // close (a file system that writes late). False when any write failed.
  bool Close();

  bool failed() const { return error_ != 0; }
  // The errno of the first failure, 0 when none.
  int error() const { return error_; }
  // "cannot write to standard output: No space left on device".
  std::string Problem() const;

 private:
  int fd_;
  std::string name_;
  int error_ = 0;
};

}  // namespace vestrel
