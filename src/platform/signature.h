// Code signatures: WinVerifyTrust on Windows, osslsigncode on POSIX.
#pragma once

#include <string>
#include <system_error>

namespace trovalen::platform {

// Checks a downloaded installer's code signature and that its signer's name is expected_signer.
std::error_code verify_code_signature(const std::string& file, const std::string& expected_signer,
                                      std::string& detail);

}  // namespace trovalen::platform
