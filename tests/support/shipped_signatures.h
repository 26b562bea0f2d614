// The signatures the program ships: the plain source list
// (resources/signatures.txt) as "db encrypt" reads it, read once per test
// program.
#pragma once

#include "signatures/signatures.h"

namespace vestrel::test_support {

const SignatureList& ShippedSignatures();

}  // namespace vestrel::test_support
