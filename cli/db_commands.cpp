#include "cli/db_commands.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "cli/output_format.h"
#include "scanner/posix_file.h"
#include "scanner/text_codec.h"
#include "signatures/database_encoder.h"
#include "signatures/database_lines.h"
#include "signatures/loading.h"
#include "signatures/settings.h"

namespace vestrel {
namespace {

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string Quoted(std::u16string_view signature) { return "\"" + ShowSignature(signature) + "\""; }

}  // namespace

std::string ShowSignature(std::u16string_view signature) {
  std::string shown;
  std::u16string run;
  for (char16_t c : signature) {
    if (!IsControl(c)) {
      run.push_back(c);
      continue;
    }
    shown += Utf8Encode(run);
    run.clear();
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
    shown += escape;
  }
  return shown + Utf8Encode(run);
}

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
  if (!WriteFileReplacing(outputPath, encoded.fileBytes)) {
    err << "vestrel-cli db encrypt: cannot write " << EscapeForText(outputPath) << "\n";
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
  std::size_t lines = 0, signatures = 0, problems = 0, wildcards = 0;
  std::set<std::u16string> seen;
  auto problem = [&](std::size_t line, const std::string& text) {
    out << "line " << line << ": " << text << "\n";
    ++problems;
  };

  const bool utf16 = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  const std::size_t nul = utf16 ? std::string::npos : bytes.find('\0');

  ForEachDatabaseLine(bytes, password, [&](const DatabaseLine& line) {
    ++lines;
    switch (line.status) {
      case LineStatus::Empty:
        problem(line.number, "empty line: scans leave it out");
        break;
      case LineStatus::NotHex:
        problem(line.number, "not hexadecimal digits: scans leave it out");
        break;
      case LineStatus::Decrypted:
        if (line.hex.size() % 16 != 0) problem(line.number, "not a whole number of 8-byte blocks");
        if (line.plain.empty()) problem(line.number, "decrypts to an empty signature: scans leave it out");
        break;
    }
    if (line.status != LineStatus::Decrypted || line.plain.empty()) {
      signatures += 1;
      return;
    }
    const std::u16string text = AnsiDecode(line.plain);
    if (AnsiEncode(text) != line.plain) {
      problem(line.number, "not valid code page 936 text (wrong password?), scans leave it out: " + Quoted(text));
    }
    SignatureList items;
    AppendLineItems(text, items);
    signatures += items.size();
    if (items.size() > 1) {
      problem(line.number, "holds a line break and makes " + std::to_string(items.size()) + " signatures: " +
                               Quoted(text));
    }
    for (const std::u16string& item : items) {
      if (item.empty()) continue;  // reported with the line break above
      if (std::any_of(item.begin(), item.end(), IsControl)) {
        problem(line.number, "holds control characters (wrong password?), scans leave its line out: " + Quoted(item));
      }
      if (item.find_first_of(u"\"&") != std::u16string::npos) {
        problem(line.number, "holds a double quote or an ampersand, which only the GIF89 second pass can match: " +
                                 Quoted(item));
      }
      if (item.find_first_of(u"*?") != std::u16string::npos) {
        out << "line " << line.number << ": note: wildcards in " << Quoted(item) << "\n";
        ++wildcards;
      }
      if (!seen.insert(item).second) {
        out << "line " << line.number << ": note: repeats an earlier signature " << Quoted(item) << "\n";
      }
    }
  });

  if (nul != std::string::npos) {
    problem(lines, "a NUL byte at offset " + std::to_string(nul) + " ends the text; nothing after it is read");
  }
  if (signatures > kMaxSignatures) {
    out << "more than " << kMaxSignatures << " signatures: the program does not load this database\n";
    ++problems;
  }
  if (signatures == 0) {
    out << "no signatures: a scan with this database flags nothing\n";
    ++problems;
  }
  out << "lines: " << lines << "\n"
      << "signatures: " << signatures << "\n"
      << "with wildcards: " << wildcards << "\n"
      << "problems: " << problems << "\n";
  return problems == 0 ? 0 : 1;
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
  auto password = [] { return LoadSettings(true).databasePassword; };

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
