// The public key that "varnel" archive signatures are checked against.
#pragma once

#include <string>

namespace kelt::vask::v_http {

// PEM SubjectPublicKeyInfo of a 2048-bit RSA key; the built-in one unless replaced.
std::string VerificationKey();
// Replaces the key for the whole process (tests swap in a key they made).
void SetVerificationKey(std::string pem);

}  // namespace kelt::vask::v_http
