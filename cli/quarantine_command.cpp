/*
 * Runs the list, restore and delete subcommands and turns their results into the exit status. Each
 * run first opens and checks the folder, then hands the open descriptor to every later step.
 * Listing reads the folder once and pairs kept files with records by name; restore and delete go
 * through the given entries one by one. A problem with one entry is said on stderr and sets the
 * failed status, but the remaining entries are still handled. Only the listing itself goes to
 * standard output.
 */
#include "cli/quarantine_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/output_format.h"
#include "cli/quarantine_folder.h"
#include "cli/quarantine_record.h"
#include "cli/quarantine_restore.h"
#include "cli/record_output.h"

namespace vestrel {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 2;

constexpr char kExitCodes[] =
    "Exit status: 0 done, 2 the folder is refused (a link, another user's, open to group or others) or an entry "
    "could not be read, restored or deleted.";

void Fail(const std::string& message) { std::fprintf(stderr, "vestrel-cli: %s\n", message.c_str()); }

// The false keeps a missing folder from being made, so a mistyped DIR is reported instead of
// listed as empty. The message is printed here; callers only return the failed status.
std::optional<QuarantineFolder> OpenFolder(const std::string& path) {
  std::string problem;
  std::optional<QuarantineFolder> folder = OpenQuarantineFolder(path, false, problem);
  if (!folder) Fail("quarantine folder '" + EscapeForText(path) + "': " + EscapeForText(problem));
  return folder;
}

// The names in the folder (a copy of its descriptor is read, so the
// folder's own stays open).
std::vector<std::string> EntryNames(const QuarantineFolder& folder, bool& ok) {
  // ok tells a folder that could not be opened for reading from one that is merely empty, since
  // both give no names.
  std::vector<std::string> names;
  // Opening "." gives a new open file with its own read position, which a dup would share with the
  // folder's descriptor. fdopendir then takes it over, and closedir closes it.
  const int copy = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct CloseListing {
    void operator()(DIR* listing) const { ::closedir(listing); }
  };
  const std::unique_ptr<DIR, CloseListing> listing(copy >= 0 ? ::fdopendir(copy) : nullptr);
  if (!listing) {
    // A failed fdopendir does not take the descriptor over, so it has to be closed here.
    if (copy >= 0) ::close(copy);
    ok = false;
    return names;
  }
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // RunList's binary searches depend on this order.
  std::sort(names.begin(), names.end());
  ok = true;
  return names;
}

int RunList(const std::string& path, bool json) {
  const std::optional<QuarantineFolder> folder = OpenFolder(path);
  if (!folder) return kFailed;
  bool ok = false;
  const std::vector<std::string> names = EntryNames(*folder, ok);
  if (!ok) {
    Fail("cannot read the quarantine folder '" + EscapeForText(path) + "'");
    return kFailed;
  }
  int status = kDone;
  std::vector<QuarantineRecord> records;
  for (const std::string& name : names) {
    // The size test comes first because a name shorter than the suffix would make the subtraction
    // wrap. A record of a plain entry has 64 + 5 = 69 characters, one of an entry ending in "-2"
    // has 71.
    const bool isRecord = name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 &&
                          IsQuarantineId(name.substr(0, name.size() - 5));
    if (IsQuarantineId(name)) {
      // Without a record there is no path or signature to show, so such a file is reported but not
      // listed. When the record exists, the entry is listed once the loop reaches the record's own
      // name.
      if (!std::binary_search(names.begin(), names.end(), RecordName(name))) {
        Fail("entry " + name + " has no record");
        status = kFailed;
      }
      continue;
    }
    if (!isRecord) {
      // Left by a quarantine that was cut short: kept, never lost, but no entry.
      Fail("'" + EscapeForText(name) + "' in the quarantine folder is no entry (left by an interrupted move?)");
      status = kFailed;
      continue;
    }
    const std::string id = name.substr(0, name.size() - 5);
    std::string problem;
    std::optional<QuarantineRecord> record = ReadQuarantineRecord(*folder, id, problem);
    if (!record) {
      Fail("entry " + id + ": " + EscapeForText(problem));
      status = kFailed;
      continue;
    }
    // The record is still listed below, as it is all that tells where the missing file came from,
    // but the exit status becomes 2.
    if (!std::binary_search(names.begin(), names.end(), id)) {
      Fail("entry " + id + ": its file is missing");
      status = kFailed;
    }
    records.push_back(std::move(*record));
  }
  // Oldest first. Entries of the same second keep their name order because the sort is stable, and
  // a record without a time counts as 0 and comes first.
  std::stable_sort(records.begin(), records.end(), [](const QuarantineRecord& a, const QuarantineRecord& b) {
    return a.quarantinedAt < b.quarantinedAt;
  });
  RecordOutput out(STDOUT_FILENO, "standard output");
  for (const QuarantineRecord& record : records) {
    // QuarantineRecordJson already ends its line, so only the text form adds a newline.
    out.Write(json ? QuarantineRecordJson(record)
                   : record.id + "\t" + IsoTime(record.quarantinedAt) + "\t" + EscapeForText(record.path) + "\t" +
                         EscapeForText(record.signature) + "\n");
  }
  // A listing that could not be written out fails the command even when every entry was good.
  if (!out.Close()) {
    Fail(out.Problem());
    return kFailed;
  }
  return status;
}

int RunEach(const std::string& path, const std::vector<std::string>& ids, bool restore) {
  const std::optional<QuarantineFolder> folder = OpenFolder(path);
  if (!folder) return kFailed;
  int status = kDone;
  for (const std::string& id : ids) {
    std::string where;
    // The path is read ahead because a successful restore removes the record, and the message
    // needs it afterwards. A failure here is passed over: RestoreFromQuarantine reads the record
    // again and returns the reason.
    if (restore) {
      std::string problem;
      if (const auto record = ReadQuarantineRecord(*folder, id, problem)) where = record->path;
    }
    const std::string problem = restore ? RestoreFromQuarantine(*folder, id) : DeleteFromQuarantine(*folder, id);
    if (!problem.empty()) {
      Fail(std::string(restore ? "cannot restore " : "cannot delete ") + EscapeForText(id) +
           (where.empty() ? "" : " to '" + EscapeForText(where) + "'") + ": " + EscapeForText(problem));
      status = kFailed;
    } else if (restore) {
      // The id is printed unescaped here and below because both calls refuse any name that is not
      // hexadecimal digits with an optional "-N".
      std::fprintf(stderr, "vestrel-cli: restored %s to '%s'\n", id.c_str(), EscapeForText(where).c_str());
    } else {
      std::fprintf(stderr, "vestrel-cli: deleted %s\n", id.c_str());
    }
  }
  return status;
}

}  // namespace

void AddQuarantineCommand(CLI::App& app, int* exitStatus) {
  CLI::App* quarantine =
      app.add_subcommand("quarantine", "List, restore or delete the files that 'scan --quarantine DIR' kept");
  // Exactly one of the three subcommands must be given, which is why they can share the variables
  // below.
  quarantine->require_subcommand(1);
  quarantine->footer(kExitCodes);

  // The callbacks run while the command line is parsed, after this function has returned. Their
  // lambdas hold copies of these pointers, which keeps alive the values the options are bound to.
  // exitStatus is captured as a plain pointer, so what it points to must outlive the parsing.
  auto folder = std::make_shared<std::string>();
  auto ids = std::make_shared<std::vector<std::string>>();
  auto json = std::make_shared<bool>(false);

  CLI::App* list = quarantine->add_subcommand(
      "list", "List the kept files: entry, when, original path and signature, tab-separated (one a line)");
  list->add_option("DIR", *folder, "The quarantine folder")->required();
  list->add_flag("--json", *json, "Write each entry's record as one JSON object a line");
  list->callback([=] { *exitStatus = RunList(*folder, *json); });

  CLI::App* restore = quarantine->add_subcommand(
      "restore", "Put kept files back where they were, with their owner, mode and times (never over a file)");
  restore->add_option("DIR", *folder, "The quarantine folder")->required();
  restore->add_option("ID", *ids, "Entries to restore (as 'list' shows them)")->required();
  restore->callback([=] { *exitStatus = RunEach(*folder, *ids, true); });

  CLI::App* remove = quarantine->add_subcommand("delete", "Delete kept files and their records for good");
  remove->add_option("DIR", *folder, "The quarantine folder")->required();
  remove->add_option("ID", *ids, "Entries to delete (as 'list' shows them)")->required();
  remove->callback([=] { *exitStatus = RunEach(*folder, *ids, false); });
  for (CLI::App* command : {list, restore, remove}) command->footer(kExitCodes);
}

}  // namespace vestrel
