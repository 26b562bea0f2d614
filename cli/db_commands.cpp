#include "cli/db_commands.h"

#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "cli/output_format.h"
#include "scanner/scanner.h"
#include "signatures/signatures.h"

namespace vestrel {

int RunDbEncrypt(const std::string& inputPath, const std::string& outputPath, std::string_view password,
                 std::ostream& out, std::ostream& err) {
  const WholeFile input = ReadWholeFile(inputPath);
  if (!input.ok()) {
    err << "vestrel-cli db encrypt: cannot read " << EscapeForText(inputPath) << "\n";
    return 1;
  }
  const EncodedDatabase encoded = EncodeSignatureList(input.bytes, password);
  for (const EncodeProblem& problem : encoded.problems) {
    err << EscapeForText(inputPath) << ":" << problem.lineNumber << ": " << problem.message << "\n";
  }
  if (!encoded.problems.empty()) {
    err << "vestrel-cli db encrypt: nothing written\n";
    return 1;
  }
  if (const FileWrite written = WriteFileSafely(outputPath, encoded.fileBytes); !written.ok()) {
    err << "vestrel-cli db encrypt: cannot write " << EscapeForText(outputPath) << ": " << written.Problem() << "\n";
    return 1;
  }
  out << encoded.signatureCount << " signatures written to " << EscapeForText(outputPath) << "\n";
  return 0;
}

int RunDbDecrypt(const std::string& databasePath, std::string_view password, std::ostream& out,
                 std::ostream& err) {
  std::string bytes;
  if (!ReadDatabaseFile(databasePath, bytes)) {
    err << "vestrel-cli db decrypt: cannot read " << EscapeForText(databasePath) << "\n";
    return 1;
  }
  // Line by line, so a database of millions of lines needs no list of them.
  SignatureList items;
  ForEachDatabaseLine(bytes, password, [&](const DatabaseLine& line) {
    items.clear();
    AppendLineItems(AnsiDecode(line.plain), items);
    for (const std::u16string& signature : items) out << ShowSignature(signature) << "\n";
  });
  return 0;
}

int RunDbVerify(const std::string& databasePath, std::string_view password, std::ostream& out,
                std::ostream& err) {
  std::string bytes;
  if (!ReadDatabaseFile(databasePath, bytes)) {
    err << "vestrel-cli db verify: cannot read " << EscapeForText(databasePath) << "\n";
    return 1;
  }
  const DatabaseReport report = CheckDatabase(bytes, password);
  for (const std::string& finding : report.findings) out << finding << "\n";
  out << "lines: " << report.lines << "\n"
      << "signatures: " << report.signatures << "\n"
      << "with wildcards: " << report.wildcards << "\n"
      << "problems: " << report.problems << "\n";
  return report.problems == 0 ? 0 : 1;
}

void AddDbCommands(CLI::App& app, int* exitStatus) {
  CLI::App* db = app.add_subcommand("db", "Tools for signature database maintainers");
  db->require_subcommand(1);

  auto finish = [exitStatus](int status) {
    if (exitStatus != nullptr) {
      *exitStatus = status;
    } else if (status != 0) {
      throw CLI::RuntimeError(status);
    }
  };
  auto password = [] {
    const Settings settings = LoadSettings(true);
    for (const std::string& warning : settings.warnings) {
      std::cerr << "vestrel-cli: warning: " << EscapeForText(warning) << "\n";
    }
    return settings.databasePassword;
  };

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
  CLI::App* decrypt = db->add_subcommand(
      "decrypt", "Print a database as a plain UTF-8 list, control characters shown as \\xHH");
  decrypt->add_option("DATABASE", *decryptPath, "Database file")->required();
  decrypt->callback([=] { finish(RunDbDecrypt(*decryptPath, password(), std::cout, std::cerr)); });

  auto verifyPath = std::make_shared<std::string>();
  CLI::App* verify = db->add_subcommand(
      "verify", "Check a database: counts, empty or undecodable lines, signatures that cannot match");
  verify->add_option("DATABASE", *verifyPath, "Database file")->required();
  verify->callback([=] { finish(RunDbVerify(*verifyPath, password(), std::cout, std::cerr)); });
}

}  // namespace vestrel
