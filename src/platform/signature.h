// Code signatures: WinVerifyTrust on Windows, osslsigncode on POSIX.
#pragma once

#include <string>
#include <system_error>

namespace trovalen::platform {

struct SignatureOptions {
    // POSIX: the PEM file of certificate authorities a signature must lead to, and the
    // osslsigncode program, by absolute path; empty means the build's own (see
    // TROVALEN_CODE_SIGNING_CA_FILE and TROVALEN_OSSLSIGNCODE). Windows trusts the system's
    // store and ignores both.
    std::string ca_file;
    std::string verifier;
};
// Checks a downloaded installer's code signature (valid, leading to a trusted root, on Windows
// with revocation checked along the whole chain) and that its signer's name is expected_signer.
std::error_code verify_code_signature(const std::string& file, const std::string& expected_signer,
                                      std::string& detail, const SignatureOptions& options = {});

}  // namespace trovalen::platform
