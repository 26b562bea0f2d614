// Placeholder body; the real one follows shortly.
#include "signatures/settings.h"

namespace vestrel {

Settings LoadSettings(bool) {
  return {"plumbrowerz", "vestrel.example.org", "support@vestrel.example.org"};
}

}  // namespace vestrel
