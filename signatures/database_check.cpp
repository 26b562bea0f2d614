/*
 * Reads a database's bytes line by line and turns what a scan would refuse, skip or fail to match
 * into findings and counts. Each line is judged by its status, then as decoded text, then item by
 * item. The items add to running totals, which are compared with the scan's limits once every line
 * has been read, so whole-file findings come last.
 */
#include "signatures/database_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "scanner/scanner.h"
#include "signatures/database_lines.h"
#include "signatures/list_limits.h"

namespace vestrel {
namespace {

// Covers 0x00 to 0x1F and 0x7F to 0x9F, so every control character fits the two hex digits that
// ShowSignature writes.
bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string Quoted(std::u16string_view signature) {
  std::string quoted(1, '"');  // appended, not "x" + string: GCC 12 misreads that as overlapping copies
  quoted.append(ShowSignature(signature)).append(1, '"');
  return quoted;
}

}  // namespace

// Ordinary characters gather in a run that is encoded in one go, so a surrogate pair is not split.
// A control character flushes the run first, which keeps the order: "a", tab, "b" becomes a\x09b.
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

DatabaseReport CheckDatabase(std::string_view bytes, std::string_view password) {
  DatabaseReport report;
  std::set<std::u16string> seen;
  std::size_t characters = 0, usable = 0;  // of the signatures a scan keeps
  // Both lambdas add a finding, but only this one raises the count: a database with nothing but
  // notes ends with problems at zero.
  auto problem = [&](std::size_t line, const std::string& text) {
    report.findings.push_back("line " + std::to_string(line) + ": " + text);
    ++report.problems;
  };
  auto note = [&](std::size_t line, const std::string& text) {
    report.findings.push_back("line " + std::to_string(line) + ": note: " + text);
  };

  // UTF-16 text has zero bytes inside ordinary characters, so a zero byte is looked for only when
  // no byte order mark is present.
  const bool utf16 = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  const std::size_t nul = utf16 ? std::string::npos : bytes.find('\0');

  ForEachDatabaseLine(bytes, password, [&](const DatabaseLine& line) {
    ++report.lines;
    switch (line.status) {
      case LineStatus::Empty: problem(line.number, "empty line: scans leave it out"); break;
      case LineStatus::NotHex: problem(line.number, "not hexadecimal digits: scans leave it out"); break;
      case LineStatus::Decrypted:
        // Sixteen hex digits make one 8-byte block; 24 digits are 12 bytes and are reported.
        if (line.hex.size() % 16 != 0) problem(line.number, "not a whole number of 8-byte blocks");
        if (line.plain.empty()) problem(line.number, "decrypts to an empty signature: scans leave it out");
        break;
    }
    // Such a line still adds one to the report's signatures, but nothing to usable or characters,
    // and there is no text to check further.
    if (line.status != LineStatus::Decrypted || line.plain.empty()) {
      report.signatures += 1;
      return;
    }
    const std::u16string text = AnsiDecode(line.plain);
    // Bytes that are not valid in the code page do not survive decoding and encoding again, so a
    // difference shows them. The line's items are checked all the same, and one line can give
    // several findings.
    if (AnsiEncode(text) != line.plain) {
      problem(line.number, "not valid code page 936 text (wrong password?), scans leave it out: " + Quoted(text));
    }
    SignatureList items;
    AppendLineItems(text, items);
    report.signatures += items.size();
    if (items.size() > 1) {
      problem(line.number,
              "holds a line break and makes " + std::to_string(items.size()) + " signatures: " + Quoted(text));
    }
    for (const std::u16string& item : items) {
      if (item.empty()) continue;  // reported with the line break above
      if (std::any_of(item.begin(), item.end(), IsControl)) {
        problem(line.number, "holds control characters (wrong password?), scans leave its line out: " + Quoted(item));
      }
      if (item.find_first_of(u"\"&") != std::u16string::npos) {
        problem(line.number,
                "holds a double quote or an ampersand, which only the GIF89 second pass can match: " + Quoted(item));
      }
      characters += item.size();
      ++usable;
      if (MatchesEveryFile(item)) {
        problem(line.number, "matches every file (nothing but wildcards), scans refuse the database: " + Quoted(item));
      }
      // Lengths here count UTF-16 units, so a character outside the basic plane counts as two.
      if (item.size() > kMaxSignatureLength) {
        problem(line.number, "a signature of " + std::to_string(item.size()) + " characters; scans take at most " +
                                 std::to_string(kMaxSignatureLength));
      }
      if (item.find_first_of(u"*?") != std::u16string::npos) {
        note(line.number, "wildcards in " + Quoted(item));
        ++report.wildcards;
      }
      // insert reports false when the item is already in the set. A repeat is only a note and
      // still counts towards usable.
      if (!seen.insert(item).second) {
        note(line.number, "repeats an earlier signature " + Quoted(item));
      }
    }
  });

  // Reported after the loop, when report.lines holds the number of lines read before the text
  // ended.
  if (nul != std::string::npos) {
    problem(report.lines, "a NUL byte at offset " + std::to_string(nul) + " ends the text; nothing after it is read");
  }
  const auto wholeFile = [&](const std::string& text) {
    report.findings.push_back(text);
    ++report.problems;
  };
  if (bytes.size() > static_cast<std::uint64_t>(kMaxDatabaseFileBytes)) {
    wholeFile(std::to_string(bytes.size()) + " bytes, more than the " + std::to_string(kMaxDatabaseFileBytes) +
              " a scan reads: the program does not load this database");
  }
  // The comparison is strict: a list exactly at the limit passes. The same goes for the file size
  // and the character total.
  if (usable > kMaxSignatures) {
    wholeFile(std::to_string(usable) + " signatures, more than the " + std::to_string(kMaxSignatures) +
              " a scan takes: the program does not load this database");
  }
  if (characters > kMaxSignatureCharacters) {
    wholeFile(std::to_string(characters) + " characters of signatures, more than the " +
              std::to_string(kMaxSignatureCharacters) + " a scan takes: the program does not load this database");
  }
  if (report.signatures == 0) wholeFile("no signatures: a scan with this database flags nothing");
  return report;
}

}  // namespace vestrel
