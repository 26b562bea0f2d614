/*
 * Runs the db subcommands that encrypt, decrypt, check and install signature databases.
 * AddDbCommands declares them and their callbacks; a callback loads the password, calls its Run
 * function and passes the status to the finish lambda. The Run functions write results to the out
 * stream and errors to err, and each return goes through Finish, so lost output turns into a
 * failure. Encrypting and decrypting make their checks before the first result is written, so
 * refused input yields no partial result.
 */
#include "cli/db_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "cli/installed_signatures.h"
#include "cli/output_format.h"
#include "scanner/scanner.h"
#include "signatures/signatures.h"

namespace vestrel {
namespace {

constexpr int kDone = 0;
constexpr int kProblemsFound = 1;  // db verify only
constexpr int kFailed = 2;

constexpr char kDbExitCodes[] =
    "Exit status: 0 done (verify: no problems found), 1 verify found problems, 2 the command could not do its "
    "work (an input that cannot be read or is refused, an output that cannot be written, a usage error; install: "
    "a database that failed a check or could not be written).";

// db verify reads files beyond the size a scan reads, so it can say what
// else is wrong with them; this much at most.
constexpr std::size_t kMaxVerifiedFileBytes = std::size_t{256} * 1024 * 1024;

std::string Quoted(const std::string& path) { return "'" + EscapeForText(path) + "'"; }

// Ends a subcommand: everything it printed must have reached its output (a
// full disk, a closed pipe, /dev/full), else the output is not what it seems
// and the command fails.
int Finish(const char* command, int status, std::ostream& out, std::ostream& err) {
  // Cleared first, so that a reason given below belongs to this flush; a stream that failed
  // earlier may leave errno at 0, and the message then names no reason.
  errno = 0;
  out.flush();
  bool failed = !out;
  int error = failed ? errno : 0;
  if (&out == &std::cout) {
    // std::cout hands its bytes to stdio's stdout, whose buffer may fail
    // only when it is flushed.
    if (std::fflush(stdout) != 0 && error == 0) error = errno;
    // ferror also sees a write that failed before this flush, which fflush itself may no longer
    // report.
    failed = failed || std::ferror(stdout) != 0;
  }
  // A status that was already a failure passes through here unchanged; lost output turns even 0 or
  // 1 into 2.
  if (!failed) return status;
  err << "vestrel-cli db " << command << ": cannot write the output" << (error != 0 ? ": " : "")
      << (error != 0 ? std::strerror(error) : "") << "\n";
  return kFailed;
}

// Compares device and inode rather than names, so ./list and a link to it count as one file. If
// stat fails for either, as for an output that does not exist yet, the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {
  }, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

int RunDbEncrypt(const std::string& inputPath, const std::string& outputPath, std::string_view password,
                 std::ostream& out, std::ostream& err) {
  std::string input;
  std::string problem;
  if (!ReadDatabaseFile(inputPath, input, &problem)) {
    err << "vestrel-cli db encrypt: cannot read " << Quoted(inputPath) << ": " << problem << "\n";
    return Finish("encrypt", kFailed, out, err);
  }
  const EncodedDatabase encoded = EncodeSignatureList(input, password);
  for (const EncodeProblem& line : encoded.problems) {
    err << EscapeForText(inputPath) << ":" << line.lineNumber << ": " << line.message << "\n";
  }
  // The loop above has listed the encoding problems line by line; a single one is enough to refuse
  // the list.
  if (!encoded.problems.empty()) {
    err << "vestrel-cli db encrypt: nothing written\n";
    return Finish("encrypt", kFailed, out, err);
  }
  if (encoded.signatureCount == 0) {
    // A database of no signatures makes every scan report a clean site.
    err << "vestrel-cli db encrypt: no signatures in " << Quoted(inputPath) << ": nothing written\n";
    return Finish("encrypt", kFailed, out, err);
  }
  // The count first: the list of a long one is not worth making.
  problem = SignatureCountProblem(encoded.signatureCount);
  if (problem.empty()) problem = SignatureLimitProblem(ReadPlainSignatureList(input));
  if (!problem.empty()) {
    err << "vestrel-cli db encrypt: " << Quoted(inputPath) << ": " << problem << ": nothing written\n";
    return Finish("encrypt", kFailed, out, err);
  }
  // Without this test the database could take the place of the plain list it was made from.
  if (SameFile(inputPath, outputPath)) {
    err << "vestrel-cli db encrypt: " << Quoted(outputPath) << " is the input list itself: nothing written\n";
    return Finish("encrypt", kFailed, out, err);
  }
  if (const FileWrite written = WriteFileSafely(outputPath, encoded.fileBytes); !written.ok()) {
    err << "vestrel-cli db encrypt: cannot write " << Quoted(outputPath) << ": " << written.Problem() << "\n";
    return Finish("encrypt", kFailed, out, err);
  }
  out << encoded.signatureCount << " signatures written to " << EscapeForText(outputPath) << "\n";
  return Finish("encrypt", kDone, out, err);
}

// Decodes the database twice: once to count the lines that do not decrypt, then again to print.
// The counts decide first, so a wrong password that spoils most lines puts no junk on out.
int RunDbDecrypt(const std::string& databasePath, std::string_view password, std::ostream& out, std::ostream& err) {
  std::string bytes;
  std::string problem;
  if (!ReadDatabaseFile(databasePath, bytes, &problem)) {
    err << "vestrel-cli db decrypt: cannot read " << Quoted(databasePath) << ": " << problem << "\n";
    return Finish("decrypt", kFailed, out, err);
  }
  // The rule a scan applies: mostly lines that do not decrypt to text is a
  // wrong password or no database at all, and its "signatures" are junk.
  const CheckedSignatures checked = *DecryptCheckedSignaturesUpTo(bytes, password, SIZE_MAX);
  LoadedSignatures counts;
  counts.lines = checked.lines;
  counts.undecodableLines = checked.undecodableLines;
  counts.firstUndecodableLines = checked.firstUndecodableLines;
  const std::string name = "the database " + Quoted(databasePath);
  if (MostLinesUndecodable(counts)) {
    err << "vestrel-cli db decrypt: " << counts.undecodableLines << " of " << counts.lines << " lines of " << name
        << " are empty or do not decrypt to text: a wrong password (database_password in the settings, or "
           "VESTREL_DATABASE_PASSWORD), or a damaged or foreign file? Nothing printed\n";
    return Finish("decrypt", kFailed, out, err);
  }
  // Bad lines short of that rule are no failure: the warning goes to err, the list is still
  // printed and the status stays 0.
  if (const std::string warning = UndecodableLinesWarning(counts, name); !warning.empty()) {
    err << "vestrel-cli db decrypt: warning: " << warning << "\n";
  }
  // Line by line, so a database of many lines needs no list of them.
  SignatureList items;
  ForEachDatabaseLine(bytes, password, [&](const DatabaseLine& line) {
    // AppendLineItems adds to the list, so without clearing it the signatures of earlier lines
    // would be printed again.
    items.clear();
    AppendLineItems(AnsiDecode(line.plain), items);
    for (const std::u16string& signature : items) out << ShowSignature(signature) << "\n";
  });
  return Finish("decrypt", kDone, out, err);
}

// Problems found in the database are results, not errors: they go to out and give status 1, while
// 2 is kept for a file that cannot be read or output that is lost.
int RunDbVerify(const std::string& databasePath, std::string_view password, std::ostream& out, std::ostream& err) {
  const WholeFile file = ReadWholeFile(databasePath, kMaxVerifiedFileBytes);
  if (!file.ok()) {
    // The size case gets its own wording, so that the message names this command's limit: more
    // than 268435456 bytes.
    err << "vestrel-cli db verify: cannot read " << Quoted(databasePath) << ": "
        << (file.status == WholeFile::Status::TooLarge ? "more than " + std::to_string(kMaxVerifiedFileBytes) + " bytes"
                                                       : file.Problem())
        << "\n";
    return Finish("verify", kFailed, out, err);
  }
  const DatabaseReport report = CheckDatabase(file.bytes, password);
  for (const std::string& finding : report.findings) out << finding << "\n";
  out << "lines: " << report.lines << "\n"
      << "signatures: " << report.signatures << "\n"
      << "with wildcards: " << report.wildcards << "\n"
      << "problems: " << report.problems << "\n";
  return Finish("verify", report.problems == 0 ? kDone : kProblemsFound, out, err);
}

// InstallDatabase does the checking and writing; this function words its outcome. A refusal is
// told apart from other failures in the message alone, as both give status 2.
int RunDbInstall(const std::string& databasePath, const SignatureLocations& locations, std::string_view password,
                 bool force, std::ostream& out, std::ostream& err) {
  const DatabaseInstall install = InstallDatabase(databasePath, locations, password, force);
  if (!install.ok()) {
    err << "vestrel-cli db install: " << Quoted(databasePath)
        << (install.status == DatabaseInstall::Status::Refused ? " refused: " : " not installed: ")
        << EscapeForText(install.problem) << "; the database in use is unchanged\n";
    return Finish("install", kFailed, out, err);
  }
  if (!install.warning.empty()) err << "vestrel-cli db install: warning: " << EscapeForText(install.warning) << "\n";
  out << install.signatures << " signatures installed as " << EscapeForText(install.target)
      << " (before: " << install.previousSignatures << " from " << DatabaseOriginName(install.previousOrigin) << ")\n";
  return Finish("install", kDone, out, err);
}

// exitStatus is written when the callbacks run, during parsing, so it must stay valid until then.
// With a null exitStatus a status other than 0 leaves as CLI::RuntimeError, and 0 simply returns.
void AddDbCommands(CLI::App& app, int* exitStatus) {
  CLI::App* db = app.add_subcommand("db", "Tools for signature database maintainers");
  db->require_subcommand(1);
  db->footer(kDbExitCodes);

  auto finish = [exitStatus](int status) {
    if (exitStatus != nullptr) {
      *exitStatus = status;
    } else if (status != 0) {
      throw CLI::RuntimeError(status);
    }
  };
  // A lambda rather than a value, so the settings are loaded when a subcommand runs and not while
  // the options are declared. Warnings about them are therefore printed before the subcommand's
  // own output.
  auto password = [] {
    const Settings settings = LoadSettings(true);
    for (const std::string& warning : settings.warnings) {
      std::cerr << "vestrel-cli: warning: " << EscapeForText(warning) << "\n";
    }
    return settings.databasePassword;
  };

  // CLI11 stores parsed values through references after this function has returned, so plain
  // locals would dangle. The shared pointers are copied into the callbacks, which keep the strings
  // alive as long as the subcommand.
  auto input = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  CLI::App* encrypt = db->add_subcommand(
      "encrypt",
      "Encrypt a plain UTF-8 signature list (one signature a line; lines starting with \"#\" and blank lines "
      "are skipped) into a database file");
  encrypt->add_option("INPUT", *input, "Plain signature list")->required();
  encrypt->add_option("OUTPUT", *output, "Database file to write")->required();
  encrypt->callback([=] { finish(RunDbEncrypt(*input, *output, password(), std::cout, std::cerr)); });

  auto decryptPath = std::make_shared<std::string>();
  CLI::App* decrypt =
      db->add_subcommand("decrypt", "Print a database as a plain UTF-8 list, control characters shown as \\xHH");
  decrypt->add_option("DATABASE", *decryptPath, "Database file")->required();
  decrypt->callback([=] { finish(RunDbDecrypt(*decryptPath, password(), std::cout, std::cerr)); });

  auto verifyPath = std::make_shared<std::string>();
  CLI::App* verify = db->add_subcommand(
      "verify", "Check a database: counts, empty or undecodable lines, signatures that cannot match");
  verify->add_option("DATABASE", *verifyPath, "Database file")->required();
  verify->callback([=] { finish(RunDbVerify(*verifyPath, password(), std::cout, std::cerr)); });

  auto installPath = std::make_shared<std::string>();
  auto force = std::make_shared<bool>(false);
  CLI::App* install = db->add_subcommand(
      "install",
      "Check a database and install it as /var/lib/vestrel/Database_Official_Dic.dll, where scans look first and "
      "package upgrades do not overwrite it");
  install->add_option("DATABASE", *installPath, "Database file to install")->required();
  install->add_flag("--force", *force, "Install a database of fewer than half the signatures of the one in use");
  install->callback([=] {
    finish(RunDbInstall(*installPath, CommandSignatureLocations(), password(), *force, std::cout, std::cerr));
  });
  // The footer is set on each subcommand too, so that db verify --help shows the exit codes as db
  // --help does.
  for (CLI::App* command : {encrypt, decrypt, verify, install}) command->footer(kDbExitCodes);
}

}  // namespace vestrel
