/*
 * Holds the parts that don't depend on the platform's library: the text overload of
 * Sha256::Update, which passes the same bytes on, and the byte comparison.
 */
#include "shared/crypto/crypto.h"

namespace crypto {

void Sha256::Update(std::string_view data) {
  Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // The volatile accumulator keeps the loop from stopping early. The length is compared first, so
  // only the contents are compared in constant time.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace crypto
