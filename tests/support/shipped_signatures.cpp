/*
 * Reads the signature source on the first call; later calls share that list.
 */
#include "tests/support/shipped_signatures.h"

namespace vestrel::test_support {

const SignatureList& ShippedSignatures() {
  static const SignatureList list = ReadPlainSignatureFile(VESTREL_SIGNATURE_SOURCE);
  return list;
}

}  // namespace vestrel::test_support
