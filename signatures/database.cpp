// Placeholder bodies; the real ones follow shortly.
#include "signatures/database.h"

namespace vestrel {

DesKey DeriveDesKey(std::string_view) { return {}; }
std::string DecryptHexLine(std::string_view, std::string_view) { return {}; }
std::u16string DecryptDatabaseText(std::string_view, std::string_view) { return {}; }
SignatureList SplitSignatureText(std::u16string_view) { return {}; }
std::string_view EmbeddedDatabase() { return {}; }
// The trailing slash lets a caller append a file name directly.
std::string ProgramFolder() { return "./"; }
bool ProvisionDatabase(const std::string&) { return false; }
// The value-initialised result has an empty list, source File and both line counts at zero, as the
// struct's defaults set them.
LoadedSignatures LoadSignatures(const std::string&, std::string_view) { return {}; }

}  // namespace vestrel
